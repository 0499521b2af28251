/*
 * Runs one self-check at a time and turns its outcome into texts and rows for QML. run() marks the
 * check as running and asks gather_ for a snapshot; app::runProtectionChecks turns the answer into
 * results_, and `changed` makes QML read the properties again. The texts are worked out from
 * running_ and results_ on each read, so both must be set before the signal goes out.
 */
#include "protection_controller.hpp"

#include <algorithm>

namespace zavo::ui {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

ProtectionController::ProtectionController(Gatherer gather, QObject* parent)
    : QObject(parent), gather_(std::move(gather)) {}

ProtectionController::ProtectionController(app::VPNManager& manager, app::MainExecutor& executor, QObject* parent)
    : QObject(parent), probe_(std::make_unique<app::ProtectionProbe>(manager, executor)) {
    // Assigned in the body because gather_ is declared before probe_ and would be initialized
    // while probe_ is still empty. The raw pointer holds as long as the controller owns the probe.
    gather_ = [probe = probe_.get()](std::function<void(app::ProtectionSnapshot)> done) {
        probe->gather({}, [done = std::move(done)](app::ProtectionProbe::Result result) {
            done(std::move(result.snapshot));
        });
    };
}

ProtectionController::~ProtectionController() { *alive_ = false; }

QVariantList ProtectionController::results() const {
    QVariantList list;
    for (const auto& r : results_) {
        const char* icon = r.verdict == app::CheckVerdict::pass ? "check"
                           : r.verdict == app::CheckVerdict::fail ? "warning"
                                                                  : "minimize";
        list.push_back(QVariantMap{{"id", qs(r.id)},
                                   {"title", qs(r.title)},
                                   {"detail", qs(r.detail)},
                                   {"verdict", qs(app::verdictName(r.verdict))},
                                   {"verdictTitle", qs(app::verdictTitle(r.verdict))},
                                   {"icon", QString::fromLatin1(icon)}});
    }
    return list;
}

QString ProtectionController::summary() const {
    // Asked first: a repeated run keeps the old results_ until the new snapshot comes, and their
    // verdict must not show meanwhile.
    if (running_) return QStringLiteral("Проверяем DNS, IPv6, маршруты и защиту от утечек…");
    if (results_.empty())
        return QStringLiteral("Проверка сравнит DNS, IPv6, маршруты, защиту от утечек и связь с сервером с вашим "
                              "выбором маршрутов.");
    if (passed()) return QStringLiteral("Защита в порядке: все проверки пройдены.");
    const auto failed = std::count_if(results_.begin(), results_.end(),
                                      [](const auto& r) { return r.verdict == app::CheckVerdict::fail; });
    if (failed == 0) return QStringLiteral("VPN не подключён: часть проверок пропущена.");
    return QStringLiteral("Защита не полная: не пройдено проверок — %1.").arg(failed);
}

QString ProtectionController::buttonTitle() const {
    return running_ ? QStringLiteral("Проверяем…") : QStringLiteral("Проверить защиту");
}

void ProtectionController::run() {
    if (running_ || !gather_) return;
    // Set before gather_ is called: a gatherer that answers at once clears it inside that call,
    // and setting it afterwards would leave the card running.
    running_ = true;
    emit changed();
    std::weak_ptr<bool> alive = alive_;
    gather_([this, alive](app::ProtectionSnapshot snapshot) {
        // alive_ goes with the controller, so a late answer finds the pointer expired and returns
        // before it touches `this`.
        if (alive.expired()) return;
        running_ = false;
        results_ = app::runProtectionChecks(snapshot);
        emit changed();
    });
}

void ProtectionController::show(std::vector<app::ProtectionCheckResult> results) {
    running_ = false;
    results_ = std::move(results);
    emit changed();
}

}  // namespace zavo::ui
