// The Connection interface over each kind of connection a flow uses: the
// user-space stacks' stream and datagram adapters, and direct sockets on the
// physical network. All on the engine's loop.
#pragma once

#include <memory>

#include "zavo/engine/connection.hpp"
#include "zavo/engine/direct_dial.hpp"
#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::engine {

std::shared_ptr<Connection> wrapStream(std::shared_ptr<netstack::StreamConnection> connection);
std::shared_ptr<Connection> wrapDatagram(std::shared_ptr<netstack::DatagramConnection> connection);
std::shared_ptr<Connection> wrapDirect(std::shared_ptr<DirectConnection> connection);

}  // namespace zavo::engine
