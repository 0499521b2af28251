/*
 * Feeds the window and tray menu from the VPN manager and sends the user's commands back to it.
 * When the manager reports a change, refresh() stores a snapshot, derives the control's
 * presentation from it and then signals; many getters read these stored values, while some ask the
 * manager directly. Between changes a one-second timer recomputes the presentation from the stored
 * snapshot, so text that depends on time keeps moving. A command that alters the connection goes
 * to the manager, and its effect comes back through the same change callback.
 */
#include "app_controller.hpp"

#include <QVariantMap>

#include "dashboard_text.hpp"
#include "zavo/app/routing_choice.hpp"
#include "zavo/common/linux_wording.hpp"
#include "icon_provider.hpp"

namespace zavo::ui {

using netext::VPNStatus;

AppController::AppController(app::VPNManager& manager, app::MainExecutor& executor, const BundleInfo& appBundle,
                             QObject* parent)
    : QObject(parent), manager_(manager), executor_(executor), versionText_(versionText(appBundle)) {
    // The callback captures this, which is why the destructor has to clear it. Assignment also
    // replaces whatever handler was set before.
    manager_.onChange = [this] { refresh(); };
    // The connection time and the handshake's freshness move with the clock.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, [this] {
        const auto next = state_.presentation(executor_.now());
        // The comparison keeps bindings on stateChanged from being evaluated again every second
        // when nothing visible differs. clockChanged is emitted regardless, because the elapsed
        // time differs on each tick.
        if (!(next == presentation_)) {
            presentation_ = next;
            emit stateChanged();
        }
        emit clockChanged();
    });
    clock_.start();
    // Fills the snapshot and presentation before construction ends, so the first reader doesn't
    // get default values.
    refresh();
}

// The manager is held by reference and can outlive this object; without the reset its next change
// would call into a destroyed controller.
AppController::~AppController() { manager_.onChange = nullptr; }

// Passing nullopt drops the preview, and the refresh then takes a live snapshot again.
void AppController::setPreviewState(std::optional<app::MacConnectionState> state) {
    preview_ = std::move(state);
    refresh();
}

// The order matters: the presentation is computed from the new snapshot, and both are in place
// before a signal makes QML read them.
void AppController::refresh() {
    state_ = preview_ ? *preview_ : app::MacConnectionState::of(manager_);
    presentation_ = state_.presentation(executor_.now());
    emit stateChanged();
    emit clockChanged();
}

void AppController::setScreen(int screen) {
    // The range test relies on the enumerators being contiguous, 0 to 2, so a 3 from QML is
    // ignored. Choosing the current screen again emits nothing.
    if (screen < Connection || screen > Settings || screen == screen_) return;
    screen_ = screen;
    emit screenChanged();
}

QString AppController::screenTitle() const {
    switch (screen_) {
    case Routing: return QStringLiteral("Маршруты");
    case Settings: return QStringLiteral("Настройки");
    default: return QStringLiteral("Подключение");
    }
}

QString AppController::screenSubtitle() const {
    switch (screen_) {
    case Routing: return QStringLiteral("Выберите, какой трафик направлять через VPN");
    case Settings: return QStringLiteral("Оформление и управление профилем");
    default: return QStringLiteral("Ваш профиль и состояние VPN");
    }
}

QVariantList AppController::screens() const {
    return {QVariantMap{{"screen", Connection}, {"title", QStringLiteral("Подключение")}, {"icon", "connect"}},
            QVariantMap{{"screen", Routing}, {"title", QStringLiteral("Маршруты")}, {"icon", "routes"}},
            QVariantMap{{"screen", Settings}, {"title", QStringLiteral("Настройки")}, {"icon", "settings"}}};
}

void AppController::setShowImport(bool show) {
    if (show == showImport_) return;
    showImport_ = show;
    emit showImportChanged();
}

void AppController::setShowDelete(bool show) {
    if (show == showDelete_) return;
    showDelete_ = show;
    emit showDeleteChanged();
}

bool AppController::isActive() const { return manager_.isActive(); }

QString AppController::statusTitle() const { return qs(manager_.statusTitle()); }

QString AppController::badgeText() const { return qs(statusBadge(state_)); }

QString AppController::message() const { return qs(manager_.message().value_or(std::string())); }

QString AppController::connectCommandTitle() const {
    return manager_.isActive() ? QStringLiteral("Отключить VPN") : QStringLiteral("Подключить VPN");
}

// Unlike menuConnectEnabled(), this also needs a configured profile; the tray entry stays enabled
// without one.
bool AppController::connectCommandEnabled() const {
    return manager_.isConfigured() && !manager_.isWorking() && manager_.status() != VPNStatus::disconnecting;
}

QString AppController::menuConnectTitle() const {
    return manager_.isActive() ? QStringLiteral("Отключить") : QStringLiteral("Подключить");
}

bool AppController::menuConnectEnabled() const {
    return !manager_.isWorking() && manager_.status() != VPNStatus::disconnecting;
}

// Judges the snapshot's status, whereas isActive() asks the manager at the time of the call.
bool AppController::tunnelBusy() const { return app::isActive(state_.status); }

bool AppController::importEnabled() const { return !state_.isWorking && !tunnelBusy(); }

// Builds on importEnabled(), so deletion is likewise blocked while work is running or the tunnel
// is busy.
bool AppController::deleteEnabled() const { return importEnabled() && state_.isConfigured; }

QString AppController::controlIcon() const { return IconProvider::controlIcon(qs(presentation_.systemImage)); }

QString AppController::elapsedText() const {
    if (!state_.connectedDate) return {};
    // The cast drops fractions: 61.9 seconds become 61 and show as "1:01".
    return qs(elapsed(std::chrono::duration_cast<std::chrono::seconds>(executor_.now() - *state_.connectedDate)));
}

QString AppController::receivedText() const {
    return state_.statistics ? qs(byteCount(state_.statistics->receivedBytes)) : QStringLiteral("—");
}

QString AppController::sentText() const {
    return state_.statistics ? qs(byteCount(state_.statistics->sentBytes)) : QStringLiteral("—");
}

QString AppController::profileStatusLine() const {
    return state_.isConfigured ? QStringLiteral("Сохранён на устройстве") : QStringLiteral("Пока не добавлен");
}

QString AppController::profileButtonTitle() const {
    return state_.isConfigured ? QStringLiteral("Заменить профиль…") : QStringLiteral("Добавить профиль…");
}

QString AppController::modeTitle() const { return qs(app::savedModeTitle(state_)); }

QString AppController::routeDetail() const { return qs(state_.routeDetail()); }

QString AppController::versionText(const BundleInfo& bundle) {
    auto version = bundle.string("ZavoDisplayVersion");
    if (!version) version = bundle.string("CFBundleShortVersionString");
    return QString::fromStdString(version.value_or("—")) + QString::fromStdString(wording::versionSuffixText());
}

void AppController::setStartAtLogin(bool on) {
    // The current setting is read from the entry file, so an unchanged value causes no write.
    if (on == startAtLogin()) return;
    autostart_.setEnabled(on);
    // Emitted whether or not the write succeeded, so a bound switch reads the real state again and
    // falls back if the entry could not be changed.
    emit startAtLoginChanged();
}

void AppController::toggleConnection(bool fromMenu) {
    // A lambda that does nothing rather than an empty std::function, since calling an empty one
    // throws.
    std::function<void()> onApproval = [] {};
    if (fromMenu) onApproval = [this] { emit showMainWindowRequested(); };
    manager_.toggleConnection(std::move(onApproval));
}

void AppController::controlAction() {
    // Decides by the stored snapshot, the same one the control's texts come from.
    if (state_.isConfigured) toggleConnection(false);
    else setShowImport(true);
}

void AppController::controlCancel() { toggleConnection(false); }

void AppController::openImport() { setShowImport(true); }

void AppController::openRoutes() { setScreen(Routing); }

void AppController::requestDelete() { setShowDelete(true); }

void AppController::confirmDelete() {
    // Closes the confirmation first, so it is already gone when the removal triggers a refresh.
    setShowDelete(false);
    manager_.removeProfile();
}

void AppController::dismissMessage() { manager_.setMessage(std::nullopt); }

}  // namespace zavo::ui
