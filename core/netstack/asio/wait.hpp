// Waiting on the loop for an endpoint event or a deadline. A waiter sleeps on
// an asio timer set to its deadline; the endpoint's observer cancels that
// timer to wake it, and the woken coroutine re-checks the endpoint, so a
// wake-up that finds nothing new simply waits again.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::netstack::detail {

inline bool deadlinePassed(const std::optional<SteadyTime>& deadline) {
    return deadline && *deadline <= std::chrono::steady_clock::now();
}

// Returns when `timer` is cancelled (an event) or the deadline passes; the
// caller tells the two apart by re-checking state and the deadline.
inline asio::awaitable<void> waitForEvent(asio::steady_timer& timer, const std::optional<SteadyTime>& deadline) {
    timer.expires_at(deadline ? *deadline : SteadyTime::max());
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled = woken by an event; either way the caller looks again
}

}  // namespace zavo::netstack::detail
