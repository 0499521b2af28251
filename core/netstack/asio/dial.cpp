// Active opens. dialTCP waits for the handshake on the connection's own
// wake-ups; its deadline is a separate timer that aborts the attempt (a RST
// to the peer, the endpoint released) so the waiting side wakes at once.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::netstack {

asio::awaitable<std::pair<std::error_code, std::shared_ptr<StreamConnection>>> dialTCP(
    asio::any_io_executor executor, Stack& stack, FullAddress remote, std::optional<SteadyTime> deadline) {
    using Result = std::pair<std::error_code, std::shared_ptr<StreamConnection>>;
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
        co_return Result{make_error_code(Errc::deadlineExceeded), nullptr};
    }
    auto endpoint = stack.connectTCP(remote);
    if (!endpoint) co_return Result{make_error_code(Errc::noRoute), nullptr};
    auto connection = std::make_shared<StreamConnection>(executor, endpoint);

    // The guard's handler may already be queued when the handshake completes;
    // `done` keeps it from aborting a connection we are handing out.
    struct Attempt {
        bool done = false;
        bool expired = false;
    };
    auto attempt = std::make_shared<Attempt>();
    asio::steady_timer guard(executor);
    if (deadline) {
        guard.expires_at(*deadline);
        guard.async_wait([attempt, weak = std::weak_ptr<StreamConnection>(connection)](std::error_code ec) {
            if (ec || attempt->done) return;
            attempt->expired = true;
            if (auto c = weak.lock()) c->endpoint().abort();
        });
    }
    const std::error_code ec = co_await connection->waitConnected();
    attempt->done = true;
    guard.cancel();
    if (attempt->expired) {
        connection->close();
        co_return Result{make_error_code(Errc::deadlineExceeded), nullptr};
    }
    if (ec) {
        connection->close();
        co_return Result{ec, nullptr};
    }
    co_return Result{std::error_code{}, std::move(connection)};
}

std::pair<std::error_code, std::shared_ptr<DatagramConnection>> dialUDP(asio::any_io_executor executor,
                                                                         Stack& stack, FullAddress remote) {
    auto endpoint = stack.connectUDP(remote);
    if (!endpoint) return {make_error_code(Errc::noRoute), nullptr};
    return {std::error_code{}, std::make_shared<DatagramConnection>(std::move(executor), std::move(endpoint))};
}

}  // namespace zavo::netstack
