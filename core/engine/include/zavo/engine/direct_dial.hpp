// Direct connections: dialled through the physical network, bound to it
// before they connect, and tied to the physical generation they were made
// under so that a network change cuts them.
//
// Everything runs on the engine's loop; close() may be called from any
// thread (a network update) and is carried out on the loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <variant>

#include "zavo/engine/connection.hpp"
#include "zavo/engine/physical.hpp"

namespace zavo::engine {

inline constexpr const char* kErrorDirectProtection = "Android refused direct socket protection";
inline constexpr const char* kErrorPhysicalUnavailable = "physical network is unavailable";
inline constexpr const char* kErrorPhysicalChanged = "physical network changed during connection";

class DirectConnection final : public PhysicalConnection, public std::enable_shared_from_this<DirectConnection> {
public:
    using Socket = std::variant<asio::ip::tcp::socket, asio::ip::udp::socket>;
    DirectConnection(Socket socket, PhysicalState& state) : socket_(std::move(socket)), state_(state) {}
    ~DirectConnection() override;

    // Closes the socket (on its loop) and leaves the engine's set.
    void close() override;
    // Half-closes a TCP connection; a no-op that succeeds for UDP.
    bool closeWrite();

    asio::ip::tcp::socket* tcp() { return std::get_if<asio::ip::tcp::socket>(&socket_); }
    asio::ip::udp::socket* udp() { return std::get_if<asio::ip::udp::socket>(&socket_); }
    bool isOpen() const;

private:
    Socket socket_;
    PhysicalState& state_;
};

struct DialResult {
    std::shared_ptr<DirectConnection> connection;
    std::string error;
};

// Dials `to` through the physical network: 15 s to connect, TCP keep-alive
// every 30 s, the socket protected before it connects.
asio::awaitable<DialResult> dialPhysical(PhysicalState& state, ProtectFunction protect, Network network,
                                         asio::ip::address to, uint16_t port);

}  // namespace zavo::engine
