// The setup card and the permission status: texts by the activation
// controller's phase, cancelling the wait, and opening the desktop's
// settings application. QML reads it as the singleton Setup.
#pragma once

#include <QObject>
#include <QString>

#include "desktop.hpp"
#include "zavo/app/system_extension_controller.hpp"

namespace zavo::ui {

class SetupController : public QObject {
    Q_OBJECT
    // The card in the main window shows only while an activation runs.
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool awaitingApproval READ awaitingApproval NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString instructions READ instructions NOTIFY changed)
    // The note under the settings button, for the main window and for the
    // import sheet's variant.
    Q_PROPERTY(QString approvalNote READ approvalNote NOTIFY changed)
    Q_PROPERTY(QString importApprovalNote READ importApprovalNote NOTIFY changed)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY changed)
    // The settings button shows only where the desktop has a settings
    // application; looked up once per card.
    Q_PROPERTY(bool canOpenSettings READ canOpenSettings NOTIFY changed)
    Q_PROPERTY(bool settingsUnavailable READ settingsUnavailable NOTIFY changed)
    Q_PROPERTY(QString permissionText READ permissionText NOTIFY changed)

public:
    SetupController(app::SystemExtensionController& controller, Desktop& desktop, QObject* parent = nullptr);
    ~SetupController() override;

    bool running() const { return controller_.isRunning(); }
    bool awaitingApproval() const;
    QString title() const;
    QString instructions() const;
    QString approvalNote() const;
    QString importApprovalNote() const;
    bool canCancel() const { return controller_.isRunning() && controller_.isWaiting(); }
    bool settingsUnavailable() const { return settingsUnavailable_; }
    bool canOpenSettings() const { return canOpenSettings_; }
    QString permissionText() const;

    Q_INVOKABLE void cancel();
    Q_INVOKABLE void openSettings();
    // A new card starts without the manual hint.
    Q_INVOKABLE void resetCard();

signals:
    void changed();

private:
    app::SystemExtensionController& controller_;
    Desktop& desktop_;
    bool settingsUnavailable_ = false;
    bool canOpenSettings_ = false;
};

}  // namespace zavo::ui
