// The main window's and the tray menu's controller: every text, flag and
// action they show comes from here, derived from one connection snapshot of
// the VPN manager per change. QML reads it as the singleton App.
#pragma once

#include <optional>

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QString>
#include <QTimer>

#include "autostart.hpp"
#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/vpn_manager.hpp"
#include "zavo/bundle/bundle_info.hpp"

namespace zavo::ui {

// The QObject that QML binds to. A property is read again only when its NOTIFY signal fires, so a
// new property must name a signal that is emitted whenever its source changes; those marked
// CONSTANT are read once and must not change afterwards. Getters that use state_ or presentation_
// answer as of the last refresh or tick, and those that use manager_ answer as of the call.
class AppController : public QObject {
    Q_OBJECT
    // Window state.
    Q_PROPERTY(int screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString screenTitle READ screenTitle NOTIFY screenChanged)
    Q_PROPERTY(QString screenSubtitle READ screenSubtitle NOTIFY screenChanged)
    Q_PROPERTY(QVariantList screens READ screens CONSTANT)
    Q_PROPERTY(bool showImport READ showImport WRITE setShowImport NOTIFY showImportChanged)
    Q_PROPERTY(bool showDelete READ showDelete WRITE setShowDelete NOTIFY showDeleteChanged)

    // Manager state.
    Q_PROPERTY(int status READ status NOTIFY stateChanged)
    Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY stateChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY stateChanged)
    Q_PROPERTY(bool isActive READ isActive NOTIFY stateChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY stateChanged)
    Q_PROPERTY(bool statusOk READ statusOk NOTIFY stateChanged)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY stateChanged)
    Q_PROPERTY(QString trayToolTip READ trayToolTip NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY stateChanged)

    // Commands.
    Q_PROPERTY(QString connectCommandTitle READ connectCommandTitle NOTIFY stateChanged)
    Q_PROPERTY(bool connectCommandEnabled READ connectCommandEnabled NOTIFY stateChanged)
    Q_PROPERTY(QString menuConnectTitle READ menuConnectTitle NOTIFY stateChanged)
    Q_PROPERTY(bool menuConnectEnabled READ menuConnectEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool importEnabled READ importEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool deleteEnabled READ deleteEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool tunnelBusy READ tunnelBusy NOTIFY stateChanged)

    // The connection control.
    Q_PROPERTY(QString controlTitle READ controlTitle NOTIFY stateChanged)
    Q_PROPERTY(QString controlDetail READ controlDetail NOTIFY stateChanged)
    Q_PROPERTY(QString controlActionLabel READ controlActionLabel NOTIFY stateChanged)
    Q_PROPERTY(QString controlIcon READ controlIcon NOTIFY stateChanged)
    Q_PROPERTY(bool controlConnected READ controlConnected NOTIFY stateChanged)
    Q_PROPERTY(bool controlBusy READ controlBusy NOTIFY stateChanged)
    Q_PROPERTY(bool controlCanCancel READ controlCanCancel NOTIFY stateChanged)

    // Metrics and cards.
    Q_PROPERTY(bool hasConnectedDate READ hasConnectedDate NOTIFY stateChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY clockChanged)
    Q_PROPERTY(QString receivedText READ receivedText NOTIFY stateChanged)
    Q_PROPERTY(QString sentText READ sentText NOTIFY stateChanged)
    Q_PROPERTY(QString profileStatusLine READ profileStatusLine NOTIFY stateChanged)
    Q_PROPERTY(QString profileButtonTitle READ profileButtonTitle NOTIFY stateChanged)
    Q_PROPERTY(QString modeTitle READ modeTitle NOTIFY stateChanged)
    Q_PROPERTY(QString routeDetail READ routeDetail NOTIFY stateChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    // Start in the tray at login (off until the user turns it on).
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)

public:
    // The values travel through QML as plain integers and setScreen() checks them as a range, so a
    // new screen must continue the numbering, and the upper bound there must follow it.
    enum Screen { Connection = 0, Routing = 1, Settings = 2 };
    // Registers the enumerators with the meta-object system, which lets QML use their names once
    // the type is exposed.
    Q_ENUM(Screen)

    AppController(app::VPNManager& manager, app::MainExecutor& executor, const BundleInfo& appBundle,
                  QObject* parent = nullptr);
    // Detaches the manager's change callback, so the manager must still exist when the controller
    // is destroyed.
    ~AppController() override;

    // Fixed state for previews: replaces the live snapshot everywhere.
    void setPreviewState(std::optional<app::MacConnectionState> state);
    // Refers to the member that refresh() overwrites; copy it if the values must survive the next
    // change.
    const app::MacConnectionState& state() const { return state_; }
    app::VPNManager& manager() { return manager_; }

    // Holds one of the Screen values, because setScreen() refuses others.
    int screen() const { return screen_; }
    void setScreen(int screen);
    QString screenTitle() const;
    QString screenSubtitle() const;
    QVariantList screens() const;
    bool showImport() const { return showImport_; }
    void setShowImport(bool show);
    bool showDelete() const { return showDelete_; }
    void setShowDelete(bool show);

    // Converted to int for QML; comparisons there depend on the numeric values of
    // netext::VPNStatus.
    int status() const { return static_cast<int>(state_.status); }
    bool isConfigured() const { return state_.isConfigured; }
    bool isWorking() const { return state_.isWorking; }
    bool isActive() const;
    QString statusTitle() const;
    // True for connected alone: while the tunnel is reasserting this is false, although the
    // connection may come back.
    bool statusOk() const { return state_.status == netext::VPNStatus::connected; }
    QString badgeText() const;
    // Built from the manager's own status title, so it shares the wording of statusTitle rather
    // than that of badgeText.
    QString trayToolTip() const { return QStringLiteral("Velkora Connect: ") + statusTitle(); }
    QString message() const;
    // Tells a missing message from an empty one, which message() cannot, as it returns an empty
    // string for both.
    bool hasMessage() const { return manager_.message().has_value(); }

    QString connectCommandTitle() const;
    bool connectCommandEnabled() const;
    QString menuConnectTitle() const;
    bool menuConnectEnabled() const;
    bool importEnabled() const;
    bool deleteEnabled() const;
    bool tunnelBusy() const;

    // The control getters read the cached presentation, which the timer may replace between two
    // manager changes; title, detail and label therefore always belong to the same computation.
    QString controlTitle() const { return qs(presentation_.title); }
    QString controlDetail() const { return qs(presentation_.detail); }
    QString controlActionLabel() const { return qs(presentation_.actionLabel); }
    QString controlIcon() const;
    bool controlConnected() const { return presentation_.isConnected; }
    bool controlBusy() const { return presentation_.isBusy; }
    bool controlCanCancel() const { return presentation_.canCancel; }

    // Lets QML decide whether to show the elapsed time; elapsedText is empty exactly when this is
    // false.
    bool hasConnectedDate() const { return state_.connectedDate.has_value(); }
    QString elapsedText() const;
    QString receivedText() const;
    QString sentText() const;
    QString profileStatusLine() const;
    QString profileButtonTitle() const;
    QString modeTitle() const;
    QString routeDetail() const;
    QString versionText() const { return versionText_; }
    // Looks for the entry file on every call. If something else creates or deletes that file, no
    // signal follows, and QML keeps the old value until its next read.
    bool startAtLogin() const { return autostart_.enabled(); }
    void setStartAtLogin(bool on);
    // Replaces the default entry location or program. It emits no signal, so call it before QML
    // reads startAtLogin.
    void setAutostart(Autostart autostart) { autostart_ = std::move(autostart); }
    // "<display version> · <machine architecture>" ("1.4 · x86-64"), "—" for
    // the version when the description has no version text.
    static QString versionText(const BundleInfo& bundle);

    // Connect or disconnect. From the tray menu an approval prompt brings the
    // main window to the front (showMainWindowRequested).
    Q_INVOKABLE void toggleConnection(bool fromMenu = false);
    // The round control: connect/disconnect when configured, else import.
    Q_INVOKABLE void controlAction();
    // Cancelling is the same toggle as connecting, without the request to show the main window.
    Q_INVOKABLE void controlCancel();
    Q_INVOKABLE void openImport();
    Q_INVOKABLE void openRoutes();
    // Only opens the confirmation; the profile stays until confirmDelete() runs.
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void confirmDelete();
    // The message alert was closed, by its button or otherwise.
    Q_INVOKABLE void dismissMessage();
    // Merely emits a request: the controller holds no window, so whoever owns it must be connected
    // to the signal. quit() works the same way.
    Q_INVOKABLE void showMainWindow() { emit showMainWindowRequested(); }
    Q_INVOKABLE void quit() { emit quitRequested(); }

signals:
    void screenChanged();
    void showImportChanged();
    void showDeleteChanged();
    // Shared by the manager, command and control properties. It comes from refresh(), and from a
    // timer tick only when the presentation differs.
    void stateChanged();
    // Fires each second and on every refresh; elapsedText is the one property bound to it, which
    // keeps the per-second work small.
    void clockChanged();
    void startAtLoginChanged();
    void showMainWindowRequested();
    void quitRequested();

private:
    // Reads the standard string as UTF-8, which the Cyrillic texts need to arrive intact.
    static QString qs(const std::string& text) { return QString::fromStdString(text); }
    void refresh();

    // Both references are borrowed, so the manager and the executor must outlive the controller.
    app::VPNManager& manager_;
    app::MainExecutor& executor_;
    // While set, it takes the place of the manager's snapshot in refresh(), so manager changes
    // leave state_ at the preview.
    std::optional<app::MacConnectionState> preview_;
    app::MacConnectionState state_;
    // Always derived from state_ and the executor's clock; change it only together with them, or
    // the control would disagree with the rest of the window.
    app::VelkoraConnectionPresentation presentation_;
    int screen_ = Connection;
    bool showImport_ = false;
    bool showDelete_ = false;
    // Computed once in the constructor, which is what allows the property to be CONSTANT.
    QString versionText_;
    Autostart autostart_;
    // Runs from construction on and, being a member, stops when the controller is destroyed.
    QTimer clock_;
};

}  // namespace zavo::ui
