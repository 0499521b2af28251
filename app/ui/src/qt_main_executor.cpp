#include "qt_main_executor.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace zavo::ui {

QtMainExecutor::QtMainExecutor(QObject* receiver) : receiver_(receiver) {
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
}

QtMainExecutor::~QtMainExecutor() { stopClientLoop(); }

void QtMainExecutor::stopClientLoop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
}

void QtMainExecutor::post(std::function<void()> work) {
    QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
}

namespace {

class QtTimer : public app::MainExecutor::Timer {
public:
    QtTimer(QObject* receiver, app::Clock::duration delay, std::function<void()> work) : timer_(new QTimer(receiver)) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [timer = timer_, work = std::move(work)] {
            // The work may destroy this timer's owner; keep the callable alive.
            auto run = work;
            timer->deleteLater();
            run();
        });
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        timer_->start(static_cast<int>(std::clamp<long long>(ms, 0, INT32_MAX)));
    }
    ~QtTimer() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }

private:
    QPointer<QTimer> timer_;
};

}  // namespace

std::unique_ptr<app::MainExecutor::Timer> QtMainExecutor::schedule(app::Clock::duration delay,
                                                                   std::function<void()> work) {
    return std::make_unique<QtTimer>(receiver_, delay, std::move(work));
}

}  // namespace zavo::ui
