// The settings card "Проверка защиты": runs the self-check on request and
// lists its results, one row per check. QML reads it as the singleton
// Protection.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "zavo/app/protection_check.hpp"
#include "zavo/app/protection_probe.hpp"

namespace zavo::ui {

class ProtectionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)
    // [{id, title, detail, verdict ("pass", "fail", "skipped"), verdictTitle, icon}] in check order.
    Q_PROPERTY(QVariantList results READ results NOTIFY changed)
    Q_PROPERTY(bool hasResults READ hasResults NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(bool passed READ passed NOTIFY changed)
    Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY changed)

public:
    // Hands a snapshot of the system to its callback on the main thread.
    using Gatherer = std::function<void(std::function<void(app::ProtectionSnapshot)>)>;

    explicit ProtectionController(Gatherer gather, QObject* parent = nullptr);
    // The real system's snapshot through the manager's service control.
    ProtectionController(app::VPNManager& manager, app::MainExecutor& executor, QObject* parent = nullptr);
    ~ProtectionController() override;

    bool running() const { return running_; }
    QVariantList results() const;
    bool hasResults() const { return !results_.empty(); }
    QString summary() const;
    bool passed() const { return app::allPassed(results_); }
    QString buttonTitle() const;

    Q_INVOKABLE void run();
    // Shows given results as if a run had produced them (the picture gallery).
    void show(std::vector<app::ProtectionCheckResult> results);

signals:
    void changed();

private:
    Gatherer gather_;
    std::unique_ptr<app::ProtectionProbe> probe_;
    bool running_ = false;
    std::vector<app::ProtectionCheckResult> results_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::ui
