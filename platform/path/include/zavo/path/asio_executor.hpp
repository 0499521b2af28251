// A PathExecutor over an asio executor (io_context, strand).
#pragma once

#include <asio/post.hpp>

#include "zavo/path/path_monitor.hpp"

namespace zavo::path {

// asio::post queues the work and returns, so the handler does not run inside the monitor's own
// call. With several threads running one io_context, pass a strand to keep updates serial.
template <typename Executor>
class AsioPathExecutor final : public PathExecutor {
public:
    explicit AsioPathExecutor(Executor executor) : executor_(std::move(executor)) {}
    void post(std::function<void()> work) override { asio::post(executor_, std::move(work)); }

private:
    Executor executor_;
};

template <typename Executor>
std::shared_ptr<PathExecutor> makeAsioPathExecutor(Executor executor) {
    return std::make_shared<AsioPathExecutor<Executor>>(std::move(executor));
}

}  // namespace zavo::path
