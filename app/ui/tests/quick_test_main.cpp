// Qt Quick Test runner for the screens: the app's singletons over the
// in-memory service stand-ins, plus World, which lets a test move the
// service (status, approval) and run the manager's queued work.
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest>

#include <fstream>

#include "src/ui_context.hpp"
#include "zavo/app/testing/app_fakes.hpp"

using namespace zavo;

namespace {

// Runs the QML screen tests against in-memory fakes. Once the engine is available, Setup builds
// the fake app, lays a UiContext over it and registers World, through which the tests drive the
// fakes. Importing, removing, approving and status changes go to a fake first and then pump the
// manager's executor, so QML sees the outcome when the call returns. QuickDesktop answers the
// context's desktop calls from fields that World fills in beforehand.
class QuickDesktop : public ui::Desktop {
public:
    QString pick;
    std::string clipboard;
    bool prefersDarkScheme() const override { return false; }
    bool prefersReducedMotion() const override { return true; }  // no transitions to wait for
    bool hasSystemSettings() const override { return false; }
    OpenResult openSystemSettings() override { return OpenResult::notFound; }
    app::ClipboardContents readClipboard() override { return {clipboard, std::nullopt, std::nullopt}; }
    void chooseProfileFile(std::function<void(QString)> chosen) override { chosen(pick); }
};

}  // namespace

class World : public QObject {
    Q_OBJECT
public:
    app::testing::FakeApp fake;
    QuickDesktop desktop;
    QTemporaryDir scratch;

    // Runs the manager's queued work, and lets workers (file reading) post theirs.
    Q_INVOKABLE void run() {
        // A result that a worker posts during one 2 ms wait is picked up by the next round's
        // runUntilIdle(). Work posted during the third wait stays queued until the next run().
        for (int i = 0; i < 3; ++i) {
            fake.executor.runUntilIdle();
            QTest::qWait(2);
        }
    }
    Q_INVOKABLE bool importProfile() {
        bool ok = false;
        // ok stays false both when the import fails and when its callback has not come by the end
        // of run().
        fake.vpn->importProfile(app::testing::profileText(), [&ok](bool result) { ok = result; });
        run();
        return ok;
    }
    Q_INVOKABLE void removeProfile() {
        fake.vpn->removeProfile();
        run();
    }
    Q_INVOKABLE void setStatus(int status) {
        // Without a stored configuration there is no tunnel to move, so the call does nothing; a
        // test has to import a profile first.
        if (fake.control.configurations().empty()) return;
        fake.control.setStatus(fake.identifier(), static_cast<netext::VPNStatus>(status));
        run();
    }
    Q_INVOKABLE void holdActivation(bool hold) { fake.autoApprove = !hold; }
    Q_INVOKABLE int pendingActivations() const { return static_cast<int>(fake.requests.size()); }
    Q_INVOKABLE void approve() {
        // Finishes the newest request. The list must not be empty, which a test can check with
        // pendingActivations().
        fake.requests.back()->didFinish(app::ActivationResult::completed);
        run();
    }
    Q_INVOKABLE void setClipboard(const QString& text) { desktop.clipboard = text.toStdString(); }
    Q_INVOKABLE QString profileText() const { return QString::fromStdString(app::testing::profileText()); }
    // Must be set before the screen asks for a file, because chooseProfileFile() answers at once
    // with the current value.
    Q_INVOKABLE void pickFile(const QString& path) { desktop.pick = path; }
    // Nothing here creates this file, so the path serves for testing a failed read.
    Q_INVOKABLE QString missingFile() const { return scratch.filePath("missing.conf"); }
    // The saved split-tunnel mode and whether routing settings are stored.
    Q_INVOKABLE QString savedPolicyMode() const { return QString::fromStdString(std::string(rawValue(fake.vpn->policy().mode))); }
    Q_INVOKABLE bool hasSavedRouting() const { return fake.vpn->routing().has_value(); }
};

class Setup : public QObject {
    Q_OBJECT
    World world;
    std::unique_ptr<QSettings> settings;
    // Declared after world and settings because it is built on references to both: members are
    // destroyed in reverse order, so the context goes first.
    std::unique_ptr<ui::UiContext> context;

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        world.fake.make();
        settings = std::make_unique<QSettings>(world.scratch.filePath("settings.ini"), QSettings::IniFormat);
        context = std::make_unique<ui::UiContext>(
            *world.fake.vpn, world.fake.executor, world.desktop, *settings,
            BundleInfo(std::map<std::string, BundleInfo::Value, std::less<>>{}),
            [] { return RoutingCatalog::serviceInfos(ZAVO_QUICK_CATALOG); });
        context->install(*engine);
        // Registers the existing member rather than a copy, so QML calls act on the same fakes the
        // context uses.
        qmlRegisterSingletonInstance("Velkora.Testing", 1, 0, "World", &world);
    }
    void cleanupTestCase() {
        context.reset();
    }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_quick_tests, Setup)
#include "quick_test_main.moc"
