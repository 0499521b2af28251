// velkora-connect: the desktop app. One main window and a tray icon whose
// small window shows the state and the connect button; closing the window
// keeps the app (and the tunnel, which belongs to the service) running.
//
// Threads: all app state on the Qt main thread; the service clients' asio
// loop on the executor's own thread, their completions posted back here.
#include <QApplication>
#include <QCommandLineParser>
#include <QCursor>
#include <QEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>

#include "src/icon_provider.hpp"
#include "src/qt_main_executor.hpp"
#include "src/ui_context.hpp"
#include "zavo/app/system_app.hpp"

using namespace zavo;

namespace {

// The mark in one ink, as panels show status icons: light on a dark panel
// (GNOME's is always dark), dark on a light one.
QIcon trayIcon(const ui::Desktop& desktop) {
    QIcon icon;
    const bool gnome = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"), Qt::CaseInsensitive);
    const QColor ink = gnome || desktop.prefersDarkScheme() ? QColor(0xE9, 0xF5, 0xFA) : QColor(0x27, 0x3D, 0x48);
    for (int side : {16, 22, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(ui::IconProvider::render("velkora-mark", ink, side)));
    return icon;
}

// Puts the tray window next to the pointer, inside the screen it is on.
void placeNearPointer(QQuickWindow& window) {
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QPoint at(pointer.x() - window.width() / 2, pointer.y() + 8);
    if (at.y() + window.height() > area.bottom()) at.setY(pointer.y() - window.height() - 8);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - window.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - window.height())));
    window.setPosition(at);
}

class PaletteWatcher : public QObject {
public:
    explicit PaletteWatcher(ui::Theme& theme) : theme_(theme) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) theme_.refreshDesktop();
        return false;
    }

private:
    ui::Theme& theme_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velkora Connect"));
    QApplication::setOrganizationName(QStringLiteral("zavovpn"));
    QApplication::setDesktopFileName(QStringLiteral("com.zavovpn.ZavoMac"));

    QCommandLineParser options;
    options.addHelpOption();
    const QCommandLineOption trayOnly(QStringLiteral("tray"), QStringLiteral("Start in the tray without the window."));
    options.addOption(trayOnly);
    options.process(application);

    ui::QtMainExecutor executor(&application);
    app::SystemApp::Options systemOptions;
    // Active: the main window or the tray window has the focus.
    systemOptions.observeActivation = [&application](std::function<void()> callback) {
        QObject::connect(&application, &QGuiApplication::applicationStateChanged, &application,
                         [callback = std::move(callback)](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) callback();
                         });
    };
    app::SystemApp system(executor, std::move(systemOptions));
    ui::SystemDesktop desktop;
    QSettings settings(QStringLiteral("zavovpn"), QStringLiteral("velkora-connect"));
    ui::UiContext context(system.manager(), executor, desktop, settings,
                          BundleInfo::forIdentifier("com.zavovpn.ZavoMac"));

    // A desktop that switches between light and dark repaints the app palette.
    PaletteWatcher paletteWatcher(context.theme());
    application.installEventFilter(&paletteWatcher);

    QQmlApplicationEngine engine;
    context.install(engine);
    engine.load(ui::UiContext::qmlUrl(QStringLiteral("Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    auto* mainWindow = qobject_cast<QQuickWindow*>(engine.rootObjects().first());

    QQmlComponent menuComponent(&engine, ui::UiContext::qmlUrl(QStringLiteral("MenuWindow.qml")));
    auto* menuWindow = qobject_cast<QQuickWindow*>(menuComponent.create());
    if (menuWindow == nullptr) {
        qWarning("%s", qPrintable(menuComponent.errorString()));
        return 1;
    }

    auto& controller = context.app();
    QObject::connect(&controller, &ui::AppController::showMainWindowRequested, mainWindow, [mainWindow, menuWindow] {
        menuWindow->hide();
        mainWindow->show();
        mainWindow->raise();
        mainWindow->requestActivate();
    });
    QObject::connect(&controller, &ui::AppController::quitRequested, &application, &QApplication::quit);

    QApplication::setWindowIcon(QIcon(QStringLiteral(":/velkora/icons/velkora-app.svg")));
    QSystemTrayIcon tray(trayIcon(desktop));
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QApplication::setQuitOnLastWindowClosed(false);
        tray.setToolTip(controller.trayToolTip());
        QObject::connect(&controller, &ui::AppController::stateChanged, &tray,
                         [&tray, &controller] { tray.setToolTip(controller.trayToolTip()); });
        QObject::connect(&context.theme(), &ui::Theme::changed, &tray,
                         [&tray, &desktop] { tray.setIcon(trayIcon(desktop)); });
        QObject::connect(&tray, &QSystemTrayIcon::activated, menuWindow, [menuWindow](QSystemTrayIcon::ActivationReason) {
            if (menuWindow->isVisible()) return menuWindow->hide();
            placeNearPointer(*menuWindow);
            menuWindow->show();
            menuWindow->requestActivate();
        });
        tray.show();
    } else if (options.isSet(trayOnly)) {
        qWarning("no system tray on this desktop: showing the window");
    }
    // Without a tray the window is the only way back to the app, so closing
    // it ends the app (the tunnel still runs in the service).
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !options.isSet(trayOnly)) mainWindow->show();

    const int result = application.exec();
    executor.stopClientLoop();
    return result;
}
