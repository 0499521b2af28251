#include "autostart.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zavo::ui {

namespace {

// An Exec argument: quoted when it holds anything but plain path characters.
QString execArgument(const QString& argument) {
    bool plain = !argument.isEmpty();
    for (QChar c : argument)
        if (!(c.isLetterOrNumber() || QStringLiteral("/._-+").contains(c))) plain = false;
    if (plain) return argument;
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (QStringLiteral("\"`$\\").contains(c)) quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

}  // namespace

Autostart::Autostart(QString directory, QString program) : directory_(std::move(directory)), program_(std::move(program)) {
    if (directory_.isEmpty())
        directory_ = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    if (program_.isEmpty()) program_ = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString Autostart::entryPath() const { return directory_ + QLatin1Char('/') + QLatin1String(entryName); }

bool Autostart::enabled() const { return QFileInfo::exists(entryPath()); }

QString Autostart::entry(const QString& program) {
    // The string escape applies before the quoting rule, so every backslash
    // of the quoted argument is written twice; %-sequences are field codes,
    // so a literal percent is doubled.
    QString exec = execArgument(program);
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    exec.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Velkora Connect\nExec=") + exec +
           QStringLiteral(" --tray\nIcon=com.zavovpn.ZavoMac\nTerminal=false\nNoDisplay=true\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

bool Autostart::setEnabled(bool on) {
    if (!on) return !enabled() || QFile::remove(entryPath());
    if (!QDir().mkpath(directory_)) return false;
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(entry(program_).toUtf8());
    return file.commit();
}

}  // namespace zavo::ui
