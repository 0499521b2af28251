// The desktop app's main executor: work runs on the Qt main thread, and the
// platform clients' asio loop runs on a thread of its own (their completions
// reach the manager through MainThreadTunnelControl and the vault client,
// which post back here).
#pragma once

#include <memory>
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
    QObject* receiver_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace zavo::ui
