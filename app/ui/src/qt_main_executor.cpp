#include "qt_main_executor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace zavo::ui {

// Any event it gets drains the queue; the event itself is never looked at,
// so nothing the posting thread wrote is read here without the queue's lock.
class QtMainExecutor::Drainer : public QObject {
public:
    explicit Drainer(QtMainExecutor* owner) : owner_(owner) {}
    bool event(QEvent* e) override {
        owner_->drain();
        return QObject::event(e);
    }

private:
    QtMainExecutor* owner_;
};

QtMainExecutor::QtMainExecutor(QObject* receiver) : receiver_(receiver) {
    drainer_ = std::make_unique<Drainer>(this);
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
}

QtMainExecutor::~QtMainExecutor() {
    stopClientLoop();
    // With it go the drain events still on their way (Qt drops the events
    // of an object it deletes) and the work still queued; under the lock, so
    // a thread posting meanwhile finds either the drainer or none.
    std::lock_guard lock(queue_.mutex);
    drainer_.reset();
}

void QtMainExecutor::stopClientLoop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
}

void QtMainExecutor::post(std::function<void()> work) {
    std::lock_guard lock(queue_.mutex);
    if (!drainer_) return;  // the app is going away
    queue_.work.push_back(std::move(work));
    // Qt's own lock is taken inside ours, never the other way round: drain()
    // calls nothing of Qt's while it holds the queue.
    if (!std::exchange(queue_.wakePending, true)) QCoreApplication::postEvent(drainer_.get(), new QEvent(QEvent::User));
}

void QtMainExecutor::drain() {
    // A batch at a time: work that posts more work runs on the next event,
    // after whatever else the main thread has to do.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_.mutex);
        batch.swap(queue_.work);
        queue_.wakePending = false;
    }
    for (auto& work : batch) work();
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
