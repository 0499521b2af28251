// The service preferences on the settings screen: connecting by itself and
// blocking the internet without the VPN. QML reads it as the singleton
// Preferences; the state line under the dashboard's control reads
// `blockingNote` while the internet is blocked.
#pragma once

#include <QObject>
#include <QString>

#include "app_controller.hpp"
#include "zavo/app/service_preferences.hpp"

namespace zavo::ui {

class PreferencesController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool autoconnect READ autoconnect NOTIFY changed)
    Q_PROPERTY(bool blockWithoutVPN READ blockWithoutVPN NOTIFY changed)
    // The switches work once a profile is there and the service answered.
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString blockingNote READ blockingNote NOTIFY changed)

public:
    PreferencesController(app::VPNManager& manager, AppController& app, QObject* parent = nullptr);

    bool autoconnect() const { return preferences_.values().autoconnect; }
    bool blockWithoutVPN() const { return preferences_.values().blockWithoutVPN; }
    bool enabled() const;
    bool working() const { return preferences_.isWorking(); }
    QString message() const;
    QString blockingNote() const;

    Q_INVOKABLE void setAutoconnect(bool on);
    Q_INVOKABLE void setBlockWithoutVPN(bool on);
    // Reads them again (the window came to the front, a profile appeared).
    Q_INVOKABLE void reload();

    app::ServicePreferencesController& preferences() { return preferences_; }

signals:
    void changed();

private:
    app::VPNManager& manager_;
    app::ServicePreferencesController preferences_;
    bool hadConfiguration_ = false;
};

}  // namespace zavo::ui
