/*
 * Opens TCP or UDP sockets straight to an address and ties each to the physical network generation
 * it was dialled under. dialPhysical takes one settings snapshot, protects and connects a socket,
 * wraps it in a DirectConnection and registers that with PhysicalState::adopt. PhysicalState can
 * then close it when the network changes, and close() takes it off the registry.
 */
#include "zavo/engine/direct_dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zavo::engine {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveSeconds = 30;

}  // namespace

// Does not touch the registry: the weak_ptr held there expires and is pruned by a later forget or
// update.
DirectConnection::~DirectConnection() {
    std::error_code ignored;
    std::visit([&](auto& s) { s.close(ignored); }, socket_);
}

void DirectConnection::close() {
    state_.forget(this);
    auto self = weak_from_this();
    auto executor = std::visit([](auto& s) { return s.get_executor(); }, socket_);
    // The caller may be on another thread, so the socket is closed on its own executor and
    // isOpen() can still be true when close() returns. The weak pointer keeps this handler from
    // prolonging the object's life; if the object is gone, its destructor has closed the socket.
    asio::post(executor, [self] {
        if (auto me = self.lock()) {
            std::error_code ignored;
            std::visit([&](auto& s) { s.close(ignored); }, me->socket_);
        }
    });
}

bool DirectConnection::closeWrite() {
    if (auto* s = tcp()) {
        std::error_code ec;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        return !ec;
    }
    // UDP has no half-close, so this counts as success.
    return true;
}

bool DirectConnection::isOpen() const {
    return std::visit([](const auto& s) { return s.is_open(); }, socket_);
}

asio::awaitable<DialResult> dialPhysical(PhysicalState& state, ProtectFunction protect, Network network,
                                         asio::ip::address to, uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    // Read before connecting: if the network changes during the dial, this generation is outdated
    // and adopt refuses the connection.
    const auto settings = state.current();
    if (!settings->available) co_return DialResult{nullptr, kErrorPhysicalUnavailable};
    auto executor = co_await asio::this_coro::executor;

    DialResult result;
    std::shared_ptr<DirectConnection> connection;
    if (network == Network::tcp) {
        asio::ip::tcp::socket socket(executor);
        const asio::ip::tcp::endpoint target(to, port);
        std::error_code ec;
        socket.open(target.protocol(), ec);
        if (ec) co_return DialResult{nullptr, ec.message()};
        // Must come before the connect, or the first handshake packet could leave by the tunnel's
        // routes.
        if (!protect(socket.native_handle())) co_return DialResult{nullptr, kErrorDirectProtection};
        socket.set_option(asio::socket_base::keep_alive(true), ec);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
        asio::steady_timer timer(executor, kConnectTimeout);
        // The first to finish cancels the other. as_tuple returns errors as values, so a refused
        // connect ends the wait at once; if it threw, || would go on waiting for the timer.
        auto outcome = co_await (socket.async_connect(target, asio::experimental::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) co_return DialResult{nullptr, "i/o timeout"};
        if (const auto [connectError] = std::get<0>(outcome); connectError) {
            co_return DialResult{nullptr, connectError.message()};
        }
        connection = std::make_shared<DirectConnection>(std::move(socket), state);
    } else {
        asio::ip::udp::socket socket(executor);
        const asio::ip::udp::endpoint target(to, port);
        std::error_code ec;
        socket.open(target.protocol(), ec);
        if (ec) co_return DialResult{nullptr, ec.message()};
        if (!protect(socket.native_handle())) co_return DialResult{nullptr, kErrorDirectProtection};
        // Connecting UDP only fixes the peer and sends nothing, so no timer is needed.
        socket.connect(target, ec);
        if (ec) co_return DialResult{nullptr, ec.message()};
        connection = std::make_shared<DirectConnection>(std::move(socket), state);
    }
    // Registered first, re-checked after: no connection of an old
    // generation survives an update that raced with the dial.
    if (!state.adopt(connection, settings->generation)) co_return DialResult{nullptr, kErrorPhysicalChanged};
    result.connection = std::move(connection);
    co_return result;
}

}  // namespace zavo::engine
