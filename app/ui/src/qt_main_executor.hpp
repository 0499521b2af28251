// The desktop app's main executor: work runs on the Qt main thread, and the
// platform clients' asio loop runs on a thread of its own (their completions
// reach the manager through MainThreadTunnelControl and the vault client,
// which post back here).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QObject>

#include "zavo/app/main_executor.hpp"

namespace zavo::ui {

class QtMainExecutor : public app::MainExecutor {
public:
    // `receiver` lives on the main thread (the application object).
    explicit QtMainExecutor(QObject* receiver);
    ~QtMainExecutor() override;

    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> schedule(app::Clock::duration delay, std::function<void()> work) override;
    app::TimePoint now() const override { return app::Clock::now(); }
    asio::io_context& context() override { return io_; }

    // Stops the client loop and joins its thread; called before the clients
    // are destroyed.
    void stopClientLoop();

private:
    // Work from any thread waits in a queue of our own, under a mutex, and
    // one posted event at a time drains it on the main thread: wake-ups are
    // coalesced, and the handover is one that race detectors can see (Qt's
    // own queue synchronizes inside Qt, out of their sight).
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> work;
        bool wakePending = false;
    };
    class Drainer;
    void drain();

    QObject* receiver_;
    Queue queue_;
    std::unique_ptr<Drainer> drainer_;  // lives on the main thread
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace zavo::ui
