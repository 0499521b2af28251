// The real main window in a real display (run under Xvfb): a profile file
// imported through the import sheet (the file picker answers with a prepared
// file), a connection through the tunnel control with counters that move,
// the connected window at its minimum size with large text (every line
// breaks between words, no text runs out of its place), and a disconnect.
// Leaves a screenshot of the connected window in
// ZAVO_UI_SCREENSHOT (default: ui-window-connected.png in the working
// directory).
#include <QApplication>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fstream>

#include "src/qt_main_executor.hpp"
#include "src/ui_context.hpp"
#include "zavo/app/main_thread_tunnel_control.hpp"
#include "zavo/app/testing/app_fakes.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

using namespace zavo;

namespace {

class PickingDesktop : public ui::Desktop {
public:
    QString pick;
    int picked = 0;
    bool prefersDarkScheme() const override { return false; }
    bool prefersReducedMotion() const override { return false; }
    bool hasSystemSettings() const override { return false; }
    OpenResult openSystemSettings() override { return OpenResult::notFound; }
    app::ClipboardContents readClipboard() override { return {}; }
    void chooseProfileFile(std::function<void(QString)> chosen) override {
        ++picked;
        chosen(pick);
    }
};

QQuickItem* find(QQuickWindow* window, const char* name) {
    // Popups and the window's own items hang off the window, not its content.
    return window->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// Every text shown under an item.
QStringList texts(QQuickItem* item) {
    QStringList all;
    if (item == nullptr) return all;
    const QVariant text = item->property("text");
    if (text.isValid() && item->isVisible()) all << text.toString();
    for (QQuickItem* child : item->childItems()) all << texts(child);
    return all;
}

// The visible texts under `item` wider than their place: a word longer than
// its line, or a one-line text squeezed without eliding.
QStringList overflowing(QQuickItem* item) {
    QStringList found;
    if (item == nullptr || !item->isVisible()) return found;
    if (item->inherits("QQuickText") && item->width() > 0 &&
        item->property("contentWidth").toReal() > item->width() + 1)
        found << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) found << overflowing(child);
    return found;
}

bool click(QQuickWindow* window, QQuickItem* item) {
    if (item == nullptr || !item->isVisible() || !item->isEnabled()) return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void importConnectWatchDisconnect() {
        QTemporaryDir scratch;
        ui::QtMainExecutor executor(qApp);
        netext::FakeTunnelControl control(executor.context().get_executor());
        control.connectedDate =
            std::chrono::duration_cast<std::chrono::milliseconds>(app::Clock::now().time_since_epoch()).count();
        // The tunnel's counters grow with every statistics request.
        auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
        control.providerMessages = [received](const netext::Bytes&) {
            TunnelStatistics stats;
            stats.receivedBytes = received->fetch_add(3'500'000) + 3'500'000;
            stats.sentBytes = stats.receivedBytes / 9;
            stats.lastHandshake = std::chrono::duration<double>(app::Clock::now().time_since_epoch()).count() - 5;
            const auto json = stats.encodeJSON();
            return std::optional<netext::Bytes>(netext::Bytes(json.begin(), json.end()));
        };
        app::MainThreadTunnelControl onMain(executor, control);
        app::testing::FakeVault vault;
        app::testing::FakeLegacy legacy;
        app::VPNManager::Collaborators c;
        c.control = &onMain;
        c.vault = &vault;
        c.legacy = &legacy;
        c.systemExtension = std::make_unique<app::SystemExtensionController>(
            executor, app::SystemExtensionController::Collaborators{
                          [] { return std::filesystem::path("/opt/app/velkora-connect"); }, "/opt/app",
                          [&executor](std::shared_ptr<app::ActivationRequest> request) {
                              executor.post([request] { request->didFinish(app::ActivationResult::completed); });
                          },
                          [&vault](app::Completion done) { vault.checkVersion(std::move(done)); }});
        c.compileCheck = [](const RoutingSettings&) {};
        app::VPNManager manager(executor, std::move(c), true);

        PickingDesktop desktop;
        desktop.pick = scratch.filePath("office.conf");
        std::ofstream(desktop.pick.toStdString()) << app::testing::profileText();
        QSettings settings(scratch.filePath("settings.ini"), QSettings::IniFormat);
        ui::UiContext context(manager, executor, desktop, settings,
                              BundleInfo(std::map<std::string, BundleInfo::Value, std::less<>>{}));
        QQmlApplicationEngine engine;
        context.install(engine);
        engine.load(ui::UiContext::qmlUrl(QStringLiteral("Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QVERIFY(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(texts(find(window, "statusBadge")).contains("Нет профиля"));

        // Import through the sheet.
        QVERIFY(click(window, find(window, "toolbarImport")));
        QTRY_VERIFY(find(window, "chooseFileButton") && find(window, "chooseFileButton")->isVisible());
        QTest::qWait(300);  // the sheet's opening transition
        QVERIFY(click(window, find(window, "chooseFileButton")));
        QCOMPARE(desktop.picked, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!context.app().showImport(), 10000);
        QTRY_VERIFY(texts(find(window, "statusBadge")).contains("Отключено"));
        QCOMPARE(vault.stored.size(), std::size_t(1));

        // Connect, see the counters move.
        QTest::qWait(300);
        QVERIFY(click(window, find(window, "connectionControl")));
        QTRY_VERIFY_WITH_TIMEOUT(texts(find(window, "statusBadge")).contains("Подключено"), 10000);
        auto value = [&] {
            const auto shown = texts(find(window, "receivedValue"));
            return shown.isEmpty() ? QString() : shown.first();
        };
        QTRY_VERIFY_WITH_TIMEOUT(value() != QString("—") && !value().isEmpty(), 10000);
        const QString first = value();
        QTRY_VERIFY_WITH_TIMEOUT(value() != first, 10000);
        QTRY_VERIFY(!texts(find(window, "elapsedValue")).isEmpty());
        const QString shot = qEnvironmentVariable("ZAVO_UI_SCREENSHOT", "ui-window-connected.png");
        QVERIFY(window->grabWindow().save(shot));

        // The minimum size grows with the text scale; there, each screen's
        // texts fit and the header scrolls away with the body.
        const int narrowest = window->minimumWidth();
        context.theme().setTextScale(2.0);
        QTRY_VERIFY(window->minimumWidth() > narrowest + 200);
        window->resize(window->minimumSize());
        for (int screen : {0, 1, 2}) {
            context.app().setScreen(screen);
            QTest::qWait(400);  // layouts, and the fade of a new screen
            const QStringList wide = overflowing(window->contentItem());
            QVERIFY2(wide.isEmpty(), qPrintable(QString("screen %1: %2").arg(screen).arg(wide.join(" | "))));
            QVERIFY(find(window, "header")->property("scrolls").toBool());
        }
        context.app().setScreen(0);
        context.theme().setTextScale(1.0);
        window->resize(1100, 780);
        QTRY_VERIFY(!find(window, "header")->property("scrolls").toBool());

        // Disconnect.
        QVERIFY(click(window, find(window, "connectionControl")));
        QTRY_VERIFY_WITH_TIMEOUT(texts(find(window, "statusBadge")).contains("Отключено"), 10000);
        QCOMPARE(texts(find(window, "receivedValue")).value(0), QString("—"));

        // With large text at the minimum size the import command scrolls
        // out of view with the header, and comes back into view when it
        // takes the keyboard focus.
        context.theme().setTextScale(2.0);
        QTRY_VERIFY(window->minimumWidth() > narrowest + 200);
        window->resize(window->minimumSize());
        QQuickItem* body = find(window, "body");
        QTRY_VERIFY(find(window, "header")->property("scrolls").toBool());
        QTest::qWait(200);
        body->setProperty("contentY", body->property("contentHeight").toReal() - body->height());
        QVERIFY(body->property("contentY").toReal() > find(window, "header")->height());
        QTRY_VERIFY(find(window, "toolbarImport")->isEnabled());
        QQuickItem* import = find(window, "toolbarImport");
        auto inView = [&] {
            const qreal top = import->mapToItem(body, QPointF(0, 0)).y();
            return top >= 0 && top + import->height() <= body->height();
        };
        QVERIFY(!inView());
        import->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(inView());
        context.theme().setTextScale(1.0);

        engine.clearComponentCache();
        executor.stopClientLoop();
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
