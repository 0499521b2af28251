// Connections over plain asio sockets: a connected TCP socket as a stream, a
// connected UDP socket as datagrams. Deadlines are checked by racing each
// read or write against a timer; a deadline applies to the operations started
// after it was set. Everything runs on the socket's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "zavo/engine/connection.hpp"

namespace zavo::engine {

std::shared_ptr<Connection> makeStreamConnection(asio::ip::tcp::socket socket);
std::shared_ptr<Connection> makeDatagramConnection(asio::ip::udp::socket socket);

// Opens a socket on the current executor and connects it to address:port;
// TCP gives up at `deadline` with "i/o timeout". No interface binding: the
// engine binds its physical sockets itself before they connect.
asio::awaitable<DialOutcome> dialSocket(Network network, asio::ip::address address, uint16_t port,
                                        SteadyTime deadline);

}  // namespace zavo::engine
