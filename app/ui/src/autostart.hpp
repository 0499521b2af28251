// Starting the app in the tray at login: an entry in the user's autostart
// folder (XDG), present exactly while the setting is on.
#pragma once

#include <QString>

namespace zavo::ui {

class Autostart {
public:
    static constexpr const char* entryName = "com.zavovpn.ZavoMac.desktop";

    // `directory` empty: the user's autostart folder ($XDG_CONFIG_HOME/autostart).
    explicit Autostart(QString directory = {}, QString program = {});

    bool enabled() const;
    // Writes or removes the entry; false when the file system refused.
    bool setEnabled(bool on);
    QString entryPath() const;
    // The entry's text for `program`, quoted as desktop entries require.
    static QString entry(const QString& program);

private:
    QString directory_;
    QString program_;
};

}  // namespace zavo::ui
