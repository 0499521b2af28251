/*
 * Answers the application's questions about a Linux desktop through environment variables, the
 * gsettings tool, Qt and, when built in, XCB. Each preference is looked up from the most specific
 * source to the most general, and a source that is missing or fails simply passes the question on.
 * Nothing is cached, so a repeated call sees current settings but may start a process again.
 */
#include "desktop.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>

#ifdef ZAVO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace zavo::ui {

namespace {

// One line from gsettings, or nothing when it is not there.
std::optional<QString> gsetting(const QString& schema, const QString& key) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty()) return std::nullopt;
    QProcess process;
    process.start(program, {QStringLiteral("get"), schema, key});
    // Waits at most one second, as the caller is blocked meanwhile. A program that failed to start
    // also makes waitForFinished() return false, and one still running is killed when the QProcess
    // goes out of scope.
    if (!process.waitForFinished(1000) || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::optional<bool> environmentFlag(const char* name) {
    const QByteArray value = qgetenv(name);
    // An empty variable counts as unset. Otherwise only "0" means false, so even "false" switches
    // the flag on.
    if (value.isEmpty()) return std::nullopt;
    return value != "0";
}

std::vector<std::uint8_t> bytes(const QByteArray& data) {
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

}  // namespace

bool SystemDesktop::prefersDarkScheme() const {
    if (auto forced = environmentFlag("ZAVO_PREFER_DARK")) return *forced;
    // gsettings prints strings in quotes, as in 'prefer-dark', hence the substring search. A value
    // without "dark" does not settle the matter: the palette below still decides.
    if (auto scheme = gsetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme")))
        if (scheme->contains(QLatin1String("dark"))) return true;
    // Other desktops paint the application palette after their scheme.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool SystemDesktop::prefersReducedMotion() const {
    if (auto forced = environmentFlag("ZAVO_REDUCE_MOTION")) return *forced;
    // Booleans are printed without quotes, so the trimmed output can be compared whole.
    if (auto animations = gsetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")))
        return *animations == QLatin1String("false");
    return false;
}

// The settings application of the common desktops, first found wins.
static QString settingsProgram() {
    for (const char* name : {"gnome-control-center", "systemsettings", "xfce4-settings-manager", "cinnamon-settings",
                             "mate-control-center", "lxqt-config"}) {
        // Searches PATH and yields a full path, or an empty string if the program is not
        // installed.
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!program.isEmpty()) return program;
    }
    return {};
}

bool SystemDesktop::hasSystemSettings() const { return !settingsProgram().isEmpty(); }

Desktop::OpenResult SystemDesktop::openSystemSettings() {
    const QString program = settingsProgram();
    // Looks the program up again instead of relying on an earlier hasSystemSettings(), since it
    // may have been removed in between.
    if (program.isEmpty()) return OpenResult::notFound;
    // The program runs on independently of this application. Success means that the process
    // started, not that its window appeared.
    return QProcess::startDetached(program, {}) ? OpenResult::opened : OpenResult::failed;
}

app::ClipboardContents SystemDesktop::readClipboard() {
    app::ClipboardContents contents;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr) return contents;
    // Text and pictures are collected independently, so one clipboard can fill several fields; a
    // format that is absent leaves its field unset.
    if (data->hasText()) contents.text = data->text().toStdString();
    if (data->hasFormat(QStringLiteral("image/png"))) contents.png = bytes(data->data(QStringLiteral("image/png")));
    if (data->hasFormat(QStringLiteral("image/tiff"))) contents.tiff = bytes(data->data(QStringLiteral("image/tiff")));
    // Encoding is the last resort: when PNG or TIFF data is offered, its bytes are passed on
    // unchanged.
    if (!contents.png && !contents.tiff && data->hasImage()) {
        // A picture offered only as an image object: hand it over as PNG.
        const auto image = qvariant_cast<QImage>(data->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        // A null image fails to save, and the field then stays unset instead of holding empty
        // data.
        if (buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG")) contents.png = bytes(png);
    }
    return contents;
}

bool SystemDesktop::composited() const {
    const QString platform = QGuiApplication::platformName();
    // Wayland always composites.
    if (platform.startsWith(QLatin1String("wayland"))) return true;
#ifdef ZAVO_HAVE_XCB
    // On X11 a compositing manager owns the selection _NET_WM_CM_S<screen>.
    if (platform == QLatin1String("xcb")) {
        // The connection belongs to Qt and must not be closed here. The interface is null when the
        // application doesn't run on X11.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (connection == nullptr) return false;
        const QByteArray name = "_NET_WM_CM_S0";
        // The argument 1 asks for the atom only if it already exists. If no client ever created
        // the name, the reply holds XCB_ATOM_NONE and there can be no owner.
        const auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.constData());
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
        if (atom == nullptr) return false;
        const xcb_atom_t selection = atom->atom;
        // XCB replies are allocated with malloc and belong to the caller, so the value is copied
        // out before the reply is freed.
        std::free(atom);
        if (selection == XCB_ATOM_NONE) return false;
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
        if (owner == nullptr) return false;
        const bool owned = owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        return owned;
    }
#endif
    return false;
}

QStringList SystemDesktop::fileFilters() {
    // The dialog preselects the first filter, so all files are visible at the start.
    return {QStringLiteral("Все файлы (*)"), QStringLiteral("Текст (*.conf *.txt)"), QStringLiteral("PNG (*.png)"),
            QStringLiteral("JPEG (*.jpg *.jpeg)"), QStringLiteral("HEIC (*.heic)"), QStringLiteral("TIFF (*.tiff)")};
}

void SystemDesktop::chooseProfileFile(std::function<void(QString path)> chosen) {
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Выбрать .conf или изображение QR-кода"));
    // The dialog has no parent to delete it, so it deletes itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(fileFilters());
    // Cancelling doesn't emit fileSelected, so the callback then never runs. It is stored in the
    // connection and released along with the dialog.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen = std::move(chosen)](const QString& path) {
        if (!path.isEmpty()) chosen(path);
    });
    // Returns at once, whereas exec() would block the caller in a nested event loop.
    dialog->open();
}

}  // namespace zavo::ui
