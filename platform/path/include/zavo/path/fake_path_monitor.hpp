// A path monitor for unit tests: the test decides which paths arrive.
#pragma once

#include <memory>

#include "zavo/path/path_monitor.hpp"

namespace zavo::path {

class FakePathMonitor final : public PathMonitor {
public:
    std::optional<std::string> start(std::shared_ptr<PathExecutor> executor, UpdateHandler handler) override {
        executor_ = std::move(executor);
        handler_ = std::make_shared<UpdateHandler>(std::move(handler));
        started = true;
        return std::nullopt;
    }
    void cancel() override {
        cancelled = true;
        handler_.reset();
    }
    // Posts `path` to the executor, as the real monitor does.
    void deliver(const Path& path) {
        if (!executor_ || !handler_) return;
        std::weak_ptr<UpdateHandler> handler = handler_;
        executor_->post([handler, path] {
            if (auto h = handler.lock()) (*h)(path);
        });
    }

    bool started = false;
    bool cancelled = false;

private:
    std::shared_ptr<PathExecutor> executor_;
    std::shared_ptr<UpdateHandler> handler_;
};

}  // namespace zavo::path
