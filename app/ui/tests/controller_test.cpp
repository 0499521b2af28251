// The desktop app's controllers without a window: every state-dependent
// rule of the main window, the tray menu, the routing screen, the import
// sheet and the setup card, driven through the real VPN manager over the
// in-memory service stand-ins.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "src/app_controller.hpp"
#include "src/dashboard_text.hpp"
#include "src/import_controller.hpp"
#include "src/preferences_controller.hpp"
#include "src/protection_controller.hpp"
#include "src/routing_controller.hpp"
#include "src/setup_controller.hpp"
#include "src/theme.hpp"
#include "zavo/app/testing/app_fakes.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

using namespace zavo;
using app::testing::FakeApp;
using netext::VPNStatus;

namespace {

// A desktop the tests script through its public fields: they set what it answers and read back in
// `opened` how often the settings application was asked for.
class TestDesktop : public ui::Desktop {
public:
    bool dark = false;
    bool reduce = false;
    bool settingsApp = false;
    // The default plays a desktop where opening the settings fails, which is the case
    // setupCardFollowsThePhase meets first.
    OpenResult openResult = OpenResult::notFound;
    int opened = 0;
    app::ClipboardContents clipboard;
    bool prefersDarkScheme() const override { return dark; }
    bool prefersReducedMotion() const override { return reduce; }
    bool hasSystemSettings() const override { return settingsApp; }
    OpenResult openSystemSettings() override {
        ++opened;
        return openResult;
    }
    app::ClipboardContents readClipboard() override { return clipboard; }
    // Never calls back, as if the user left the file dialog open; the tests hand their paths to
    // importFile() directly.
    void chooseProfileFile(std::function<void(QString)>) override {}
};

// A fixed catalog in place of the process's own, so the routing tests do not depend on an
// installed resource.
std::vector<RoutingService> twoServices() {
    RoutingService a;
    a.id = "youtube";
    a.title = "YouTube";
    RoutingService b;
    b.id = "telegram";
    b.title = "Telegram";
    return {a, b};
}

}  // namespace

// QTest calls init() before and cleanup() after each test function, and around each data row as
// well, so each starts with a new manager, a new service and new controllers. Nothing in that
// world moves by itself: posted work waits until a test calls run(), and that lets a test look at
// the state between a request and its answer.
class ControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeApp> world;
    // Not rebuilt by init(): a value one test sets stays for the tests after it.
    // themeReadsAndKeepsTheSettings, for example, leaves `dark` true. A test that depends on a
    // field should set it first.
    TestDesktop desktop;
    std::unique_ptr<ui::AppController> app;
    std::unique_ptr<ui::RoutingController> routing;
    std::unique_ptr<ui::ImportController> importer;
    std::unique_ptr<ui::SetupController> setup;
    // One directory for the whole run, shared by the tests, so each uses file names of its own.
    // Nothing may create missing.conf here: the unreadable-source test counts on its absence.
    QTemporaryDir scratch;

    void run() { world->executor.runUntilIdle(); }
    // For work done on worker threads (file reading) that posts back.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        // At most 500 rounds of 5 ms, so about 2.5 seconds of waiting. Each round runs what the
        // worker has posted and then gives it time to go on. On a timeout the last done() returns
        // false, and the caller's QVERIFY fails instead of the test hanging.
        for (int i = 0; i < 500 && !done(); ++i) {
            run();
            QTest::qWait(5);
        }
        return done();
    }
    // Gives the world a stored profile. A QVERIFY that fails here marks the test as failed but
    // returns only from this helper, so the caller still runs on.
    void importProfile() {
        bool ok = false;
        world->vpn->importProfile(app::testing::profileText(), [&](bool result) { ok = result; });
        // The callback writes to the local `ok` by reference, so it has to run before this
        // function returns.
        run();
        QVERIFY(ok);
    }
    // Changes the status on the service's side, and run() lets the manager and the controllers
    // hear of it. It needs an imported profile, since the status belongs to the identifier of a
    // configuration.
    void setStatus(VPNStatus status) {
        world->control.setStatus(world->identifier(), status);
        run();
    }
    // Sets the tunnel's answer to the manager's messages and lets the manager fetch it. The
    // counters travel as JSON, the way a tunnel sends them, so the decoding is covered too.
    void statistics(std::uint64_t received, std::uint64_t sent) {
        TunnelStatistics stats;
        stats.receivedBytes = received;
        stats.sentBytes = sent;
        const auto json = stats.encodeJSON();
        // The JSON is captured by value because the handler stays in the fake service after this
        // function has returned.
        world->control.providerMessages = [json](const netext::Bytes&) {
            return std::optional<netext::Bytes>(netext::Bytes(json.begin(), json.end()));
        };
        // Moves the executor's clock on by two seconds so that the manager asks for the counters.
        // The connection grows two seconds older with it, which
        // metricsShowCountersClampedAndTheTime has to count in.
        world->executor.advance(std::chrono::seconds(2));
    }

private slots:
    void init() {
        world = std::make_unique<FakeApp>();
        world->make();
        // Made before routing and importer, which are built on it. The bundle is empty, so no test
        // here depends on the version of the build.
        app = std::make_unique<ui::AppController>(*world->vpn, world->executor, BundleInfo(std::map<std::string, BundleInfo::Value, std::less<>>{}));
        routing = std::make_unique<ui::RoutingController>(*app, [] { return twoServices(); });
        importer = std::make_unique<ui::ImportController>(*app, world->executor, desktop);
        setup = std::make_unique<ui::SetupController>(world->vpn->systemExtension(), desktop);
    }
    void cleanup() {
        // The reverse of init(): the controllers refer to the app controller and to the manager
        // inside the world, so the world goes last.
        setup.reset();
        importer.reset();
        routing.reset();
        app.reset();
        world.reset();
    }

    // One row per manager state: the badge, the commands and the control.
    void windowRulesFollowTheState_data() {
        // The numbers from 0 up are cast straight to VPNStatus, so a row stands for the state with
        // that value and not for its place in the table.
        QTest::addColumn<int>("status");  // -1: no profile
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("commandEnabled");
        QTest::addColumn<bool>("menuEnabled");
        QTest::addColumn<bool>("importEnabled");
        QTest::addColumn<bool>("canCancel");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("title");
        // The one row where the window's command and the menu item differ: without a profile the
        // command is off, while the menu item stays on.
        QTest::newRow("no profile") << -1 << "Нет профиля" << "Подключить VPN" << false << true << true << false
                                    << false << "import" << "Начнём с профиля";
        QTest::newRow("disconnected") << 1 << "Отключено" << "Подключить VPN" << true << true << true << false << false
                                      << "connect" << "Готовы подключиться";
        QTest::newRow("connecting") << 2 << "Подключение…" << "Отключить VPN" << true << true << false << true << true
                                    << "connect" << "Подключаемся…";
        QTest::newRow("connected") << 3 << "Подключено" << "Отключить VPN" << true << true << false << false << false
                                   << "connect" << "Подключено";
        // Busy and cancellable are separate rules. Connecting and reasserting are both;
        // disconnecting is busy too but can no longer be cancelled.
        QTest::newRow("reasserting") << 4 << "Восстановление…" << "Отключить VPN" << true << true << false << true
                                     << true << "recovery" << "Восстанавливаем связь";
        QTest::newRow("disconnecting") << 5 << "Отключение…" << "Отключить VPN" << false << false << false << false
                                       << true << "timer" << "Отключаемся…";
        // A profile that is there but unavailable still allows a connection attempt and an import,
        // so the user can replace it.
        QTest::newRow("unavailable") << 0 << "Профиль недоступен" << "Подключить VPN" << true << true << true << false
                                     << false << "network-unavailable" << "Проверьте профиль";
    }
     void windowRulesFollowTheState() {
        QFETCH(int, status);
        QFETCH(QString, badge);
        QFETCH(QString, command);
        QFETCH(bool, commandEnabled);
        QFETCH(bool, menuEnabled);
        QFETCH(bool, importEnabled);
        QFETCH(bool, canCancel);
        QFETCH(bool, busy);
        QFETCH(QString, icon);
        QFETCH(QString, title);
        // Without a profile there is no identifier to set a status for, so the -1 row checks the
        // app as init() left it.
        if (status >= 0) {
            importProfile();
            setStatus(static_cast<VPNStatus>(status));
        }
        QCOMPARE(app->badgeText(), badge);
        QCOMPARE(app->statusOk(), status == 3);
        QCOMPARE(app->connectCommandTitle(), command);
        QCOMPARE(app->connectCommandEnabled(), commandEnabled);
        QCOMPARE(app->menuConnectEnabled(), menuEnabled);
        QCOMPARE(app->importEnabled(), importEnabled);
        // Deleting follows the rule for importing but also needs a profile: in the -1 row
        // importing is on and deleting is off.
        QCOMPARE(app->deleteEnabled(), importEnabled && status >= 0);
        QCOMPARE(app->controlCanCancel(), canCancel);
        QCOMPARE(app->controlBusy(), busy);
        QCOMPARE(app->controlIcon(), icon);
        QCOMPARE(app->controlTitle(), title);
        QCOMPARE(app->controlConnected(), status == 3);
        QCOMPARE(app->trayToolTip(), "Velkora Connect: " + app->statusTitle());
        // The routing screen is editable only with a profile and no tunnel.
        QCOMPARE(routing->editingEnabled(), status == 0 || status == 1);
        // The hint is empty exactly when editing is allowed, in states 0 and 1. In the others it
        // names what stands in the way: no profile for -1, a tunnel in use for 2 to 5.
        QCOMPARE(routing->hint(), status < 0                  ? QString("Сначала добавьте профиль подключения.")
                                  : status >= 2 && status <= 5 ? QString("Отключите VPN, чтобы изменить маршрут.")
                                                               : QString());
    }

    void aRunningOperationWinsOverTheStatus() {
        importProfile();
        setStatus(VPNStatus::connected);
        // Starts from the real connected state and changes one field, so whatever differs below
        // comes from isWorking alone.
        auto working = app->state();
        working.isWorking = true;
        QSignalSpy changed(app.get(), &ui::AppController::stateChanged);
        app->setPreviewState(working);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(app->badgeText(), QString("Обновление…"));
        QCOMPARE(app->controlTitle(), QString("Обновляем состояние…"));
        QVERIFY(app->controlBusy());
        QVERIFY(!app->controlCanCancel());
        // The tunnel underneath is still up: the operation takes over the texts and the commands,
        // not the connected look.
        QVERIFY(app->controlConnected());
        QVERIFY(!app->importEnabled());
        // Without a preview the controller shows the manager's state again, which never changed
        // meanwhile.
        app->setPreviewState(std::nullopt);
        QCOMPARE(app->badgeText(), QString("Подключено"));
    }

    void theControlImportsWithoutAProfileAndConnectsWithOne() {
        QSignalSpy sheet(app.get(), &ui::AppController::showImportChanged);
        app->controlAction();
        // Without a profile the same control opens the import sheet and starts nothing.
        QCOMPARE(sheet.count(), 1);
        QVERIFY(app->showImport());
        app->setShowImport(false);

        importProfile();
        // Holds the start halfway, so the status stays at 2 and there is something to cancel; the
        // cancel then brings it back to 1.
        world->control.holdStarts = true;
        app->controlAction();
        run();
        QCOMPARE(app->status(), 2);
        QVERIFY(app->controlCanCancel());
        app->controlCancel();  // stops the starting tunnel
        run();
        QCOMPARE(app->status(), 1);
    }

    void anApprovalFromTheTrayBringsTheWindowForward() {
        importProfile();
        QSignalSpy forward(app.get(), &ui::AppController::showMainWindowRequested);
        // The activation request now waits for the test, which answers it by hand with
        // needsUserApproval().
        world->autoApprove = false;
        app->toggleConnection(false);
        run();
        world->requests.back()->needsUserApproval();
        run();
        QCOMPARE(forward.count(), 0);  // from the window: nothing to bring forward
        // Ends the first activation, so that the second toggle makes a request of its own and
        // requests.back() is the one from the tray.
        setup->cancel();
        run();
        // `true` stands for a call from the tray, where the main window may be hidden and the
        // approval card with it.
        app->toggleConnection(true);
        run();
        world->requests.back()->needsUserApproval();
        run();
        QCOMPARE(forward.count(), 1);
    }

    void dismissingTheAlertClearsTheMessage() {
        world->vpn->setMessage("Отключите VPN перед заменой профиля.");
        QVERIFY(app->hasMessage());
        QCOMPARE(app->message(), QString("Отключите VPN перед заменой профиля."));
        QSignalSpy changed(app.get(), &ui::AppController::stateChanged);
        app->dismissMessage();
        QVERIFY(changed.count() >= 1);
        QVERIFY(!app->hasMessage());
        // Clearing only the controller's copy would not do: the manager still holding the text
        // would bring the alert back with its next change.
        QVERIFY(!world->vpn->message().has_value());
    }

    void deletingAsksFirstThenRemoves() {
        importProfile();
        QSignalSpy asked(app.get(), &ui::AppController::showDeleteChanged);
        // Only asks: the profile stays until confirmDelete(), which closes the question and
        // removes both the configuration and its entry in the vault.
        app->requestDelete();
        QCOMPARE(asked.count(), 1);
        QVERIFY(app->showDelete());
        app->confirmDelete();
        run();
        QVERIFY(!app->showDelete());
        QVERIFY(!app->isConfigured());
        QCOMPARE(world->vault.removed.size(), std::size_t(1));
    }

    void metricsShowCountersClampedAndTheTime() {
        importProfile();
        // Before any counters arrive the row shows a dash, not a zero that could pass for a
        // measurement.
        QCOMPARE(app->receivedText(), QString("—"));
        // In milliseconds, 3725 seconds before the executor's present time, which is 1:02:05.
        // statistics() then moves the clock on by two seconds, and so the elapsed text below reads
        // 1:02:07.
        world->control.connectedDate =
            std::chrono::duration_cast<std::chrono::milliseconds>(world->executor.now().time_since_epoch()).count() -
            3'725'000;
        setStatus(VPNStatus::connected);
        // The largest unsigned value is clamped to the largest signed one, about 8 ЭБ; unclamped
        // it would read as 16. The other counter is 1536 / 1024 = 1,5 КБ.
        statistics(std::numeric_limits<std::uint64_t>::max(), 1536);
        QVERIFY(app->hasConnectedDate());
        QCOMPARE(app->receivedText(), QString("8 ЭБ"));
        QCOMPARE(app->sentText(), QString("1,5 КБ"));
        QCOMPARE(app->elapsedText(), QString("1:02:07"));
    }

    void byteCountsAndTimes() {
        // Units step by 1024 and the decimal sign is a comma. 1048575 is one byte short of 1 МБ
        // and would round to 1024 КБ, so the text moves up a unit. 1288490189 / 1073741824 gives
        // 1,2 ГБ. Both last values end at the clamp.
        const std::pair<std::uint64_t, const char*> counts[] = {
            {0, "0 байт"},         {1023, "1023 байт"},   {1024, "1 КБ"},
            {1536, "1,5 КБ"},      {1048575, "1 МБ"},     {150 * 1048576ull, "150 МБ"},
            {1288490189, "1,2 ГБ"}, {9223372036854775807ull, "8 ЭБ"}, {~0ull, "8 ЭБ"}};
        for (const auto& [bytes, text] : counts) QCOMPARE(QString::fromStdString(ui::byteCount(bytes)), QString(text));
        // A connection date ahead of the clock gives a negative time, shown as zero. The hours
        // appear only once there is a full one: 59 seconds read 0:59, 3600 read 1:00:00.
        QCOMPARE(QString::fromStdString(ui::elapsed(std::chrono::seconds(-5))), QString("0:00"));
        QCOMPARE(QString::fromStdString(ui::elapsed(std::chrono::seconds(59))), QString("0:59"));
        QCOMPARE(QString::fromStdString(ui::elapsed(std::chrono::seconds(3600))), QString("1:00:00"));
    }

    void cardsFollowTheSavedChoice() {
        QCOMPARE(app->profileStatusLine(), QString("Пока не добавлен"));
        QCOMPARE(app->profileButtonTitle(), QString("Добавить профиль…"));
        // The mode card has a text before any profile exists: all traffic is the default choice.
        QCOMPARE(app->modeTitle(), QString("Весь трафик"));
        importProfile();
        QCOMPARE(app->profileStatusLine(), QString("Сохранён на устройстве"));
        QCOMPARE(app->profileButtonTitle(), QString("Заменить профиль…"));
        SplitTunnelPolicy policy;
        policy.mode = SplitTunnelMode::excludeSelected;
        policy.selectedRoutes = {CIDRRoute::parse("203.0.113.0/24")};
        // Saved through the manager and not through the routing screen, so the cards are seen to
        // follow the stored policy and not a draft.
        world->vpn->savePolicy(policy, std::nullopt, [](bool) {});
        run();
        QCOMPARE(app->modeTitle(), QString("Кроме выбранных IP-сетей"));
        QCOMPARE(app->routeDetail(), QString("Выбранные IP-сети напрямую, остальной трафик через VPN."));
    }

    void versionRow() {
        using Map = std::map<std::string, BundleInfo::Value, std::less<>>;
        // The row names the machine the app runs on, as this build's target
        // does (tests run natively).
#if defined(__x86_64__)
        const QString machine = QStringLiteral(" · x86-64");
#elif defined(__aarch64__)
        const QString machine = QStringLiteral(" · ARM64");
#else
        // On any other machine the expected suffix comes from the function under test, so there
        // only the version part is really checked.
        const QString machine = QString::fromStdString(wording::versionSuffixText());
#endif
        QCOMPARE(ui::AppController::versionText(BundleInfo(Map{{"ZavoDisplayVersion", std::string("2.0 beta")},
                                                                {"CFBundleShortVersionString", std::string("2.0")}})),
                 QString("2.0 beta") + machine);
        // A display version that is not a string is passed over, not converted: the row shows 2.0
        // from the next key, not 3. With neither key there it shows a dash.
        QCOMPARE(ui::AppController::versionText(BundleInfo(Map{{"ZavoDisplayVersion", std::int64_t(3)},
                                                                {"CFBundleShortVersionString", std::string("2.0")}})),
                 QString("2.0") + machine);
        QCOMPARE(ui::AppController::versionText(BundleInfo(Map{})), QString("—") + machine);
    }

    void themeReadsAndKeepsTheSettings() {
        QSettings settings(scratch.filePath("theme.ini"), QSettings::IniFormat);
        settings.setValue("velkora.mac.appearance", "");
        // Not one of the picker's choices (1.0, 1.25, 1.5, 2.0), yet kept as stored, because it
        // lies within the limits of 0.5 and 3.0.
        settings.setValue("velkora.mac.textScale", 1.1);
        // Set before the theme is made: its constructor reads the desktop's scheme, and later only
        // refreshDesktop() reads it again.
        desktop.dark = true;
        ui::Theme theme(settings, desktop);
        QVERIFY(theme.dark());  // an unknown text follows the desktop
        QCOMPARE(theme.textScale(), 1.1);
        QCOMPARE(theme.s(13), 13 * 1.1);
        QSignalSpy changed(&theme, &ui::Theme::changed);
        theme.setAppearance("light");
        QVERIFY(!theme.dark());
        QVERIFY(!theme.palette()->isDark());
        QCOMPARE(theme.palette()->role(0), QColor("#EDF4F6"));
        theme.setTextScale(2.0);
        // One signal for each of the two setters; a setter given the value already in force would
        // add none.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(settings.value("velkora.mac.appearance").toString(), QString("light"));
        QCOMPARE(settings.value("velkora.mac.textScale").toDouble(), 2.0);
        // 210 × min(2.0, 1.4) = 294, inside the range of 200 to 340. Without the 1.4 cap it would
        // be 420, cut to 340.
        QCOMPARE(theme.sidebarWidth(), 294.0);
        settings.setValue("velkora.mac.textScale", "abc");
        // A second theme, because the settings are read only in the constructor. Text that is no
        // number falls back to a scale of 1.0.
        ui::Theme garbled(settings, desktop);
        QCOMPARE(garbled.textScale(), 1.0);
        QCOMPARE(ui::Theme::scaleTitle(1.25), QString("125 %"));
    }

    void startAtLoginWritesAndRemovesTheEntry() {
        // Points the entry at the scratch directory, so the test never touches the autostart of
        // the user who runs it. The space in the program's path is there to show that Exec gets
        // quoted.
        app->setAutostart(ui::Autostart(scratch.filePath("autostart"), "/opt/Velkora Connect/velkora-connect"));
        QVERIFY(!app->startAtLogin());
        QSignalSpy changed(app.get(), &ui::AppController::startAtLoginChanged);
        app->setStartAtLogin(true);
        QVERIFY(app->startAtLogin());
        QFile entry(scratch.filePath("autostart/com.zavovpn.ZavoMac.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(entry.readAll()).contains("Exec=\"/opt/Velkora Connect/velkora-connect\" --tray\n"));
        app->setStartAtLogin(false);
        // Asks about the path, not the handle opened above, so it sees the removal although that
        // handle is still open.
        QVERIFY(!entry.exists());
        QCOMPARE(changed.count(), 2);
        // Two layers of escaping meet here. Inside quotes `$` needs a backslash, and a desktop
        // entry's string doubles that backslash, so the file holds two before the `$`. A percent
        // sign would start a field code and is doubled.
        QVERIFY(ui::Autostart::entry("/opt/a$b%c/app").contains("Exec=\"/opt/a\\\\$b%%c/app\" --tray"));
    }

    void paletteHasEveryRoleInBothSchemes() {
        ui::VelkoraPalette light(false), dark(true);
        // These samples pin single colours to their index. A role put in or moved before them
        // shifts the tables and shows up here.
        QCOMPARE(light.role(26), QColor("#D7EBF0"));
        QCOMPARE(dark.role(26), QColor("#466470"));
        QCOMPARE(dark.role(9), QColor("#B5DCE5"));
        // A QColor made from malformed text is invalid and would paint wrongly without an error.
        // The role's name is the failure message, so roleNames has to keep the order of the
        // colours.
        for (int i = 0; i < ui::VelkoraPalette::roleCount; ++i) {
            QVERIFY2(light.role(i).isValid(), ui::VelkoraPalette::roleNames[i]);
            QVERIFY2(dark.role(i).isValid(), ui::VelkoraPalette::roleNames[i]);
        }
    }

    void routingLoadsIPRulesFromTheSavedPolicy() {
        importProfile();
        SplitTunnelPolicy policy;
        policy.mode = SplitTunnelMode::includeOnly;
        policy.selectedRoutes = {CIDRRoute::parse("203.0.113.0/24"), CIDRRoute::parse("2001:db8::/32")};
        world->vpn->savePolicy(policy, std::nullopt, [](bool) {});
        run();
        routing->load();
        QVERIFY(routing->useIPRules());
        // The advanced section opens by itself, or the rules in force would be hidden from the
        // user.
        QVERIFY(routing->advanced());
        QCOMPARE(routing->ipMode(), QString("includeOnly"));
        // One network per line in the saved order, IPv4 and IPv6 together; this is the form
        // setRoutes() takes as well.
        QCOMPARE(routing->routes(), QString("203.0.113.0/24\n2001:db8::/32"));
        QCOMPARE(routing->savedNotice(),
                 QString("Сохранено: Только выбранные IP-сети. Изменения применятся при следующем подключении."));
        const QStringList descriptions = {"Российские ресурсы напрямую, зарубежные — через VPN.",
                                          "Весь интернет через VPN.",
                                          "Через VPN идут только выбранные сервисы и сайты."};
        for (int i = 0; i < 3; ++i) {
            const auto row = routing->modes()[i].toMap();
            // With IP rules in force no mode counts as selected, though all three are still listed
            // and described.
            QVERIFY(!row["selected"].toBool());
            QCOMPARE(row["summary"].toString(), descriptions[i]);
            QCOMPARE(row["mode"].toString(), QStringList({"smart", "full", "sites"})[i]);
        }
        routing->chooseMode("smart");
        // Choosing a mode is enough to leave the IP rules; nothing has to be switched off first.
        QVERIFY(!routing->useIPRules());
        QVERIFY(routing->modes()[0].toMap()["selected"].toBool());
    }

    void routingSaveRules_data() {
        QTest::addColumn<bool>("ipRules");
        QTest::addColumn<QString>("routes");
        QTest::addColumn<QString>("error");
        QString many;
        // 256 different addresses and one from another network make 257, one over the limit. None
        // repeats, so dropping duplicates could not bring the list back within it.
        for (int i = 0; i < 256; ++i) many += QString("203.0.113.%1/32\n").arg(i);
        many += "198.51.100.1/32\n";
        // Line breaks alone count as no networks, not as broken ones, so the error asks for a
        // first network.
        QTest::newRow("no networks") << true << "\n\n" << "Добавьте хотя бы одну IP-сеть.";
        QTest::newRow("too many") << true << many << "Допускается до 256 IP-сетей.";
        QTest::newRow("sites without anything") << false << "" << "Выберите хотя бы один сервис или добавьте свой сайт.";
    }
    void routingSaveRules() {
        QFETCH(bool, ipRules);
        QFETCH(QString, routes);
        QFETCH(QString, error);
        importProfile();
        routing->load();
        // Taken after the import, which writes a configuration itself; the comparison at the end
        // is then about save() alone.
        const auto before = world->control.configurations();
        if (ipRules) {
            routing->setUseIPRules(true);
            routing->setRoutes(routes);
        } else {
            routing->chooseMode("sites");
            routing->setService("youtube", false);
            routing->setService("telegram", false);
            // Each ID the settings know is switched off, not just the two in the test's catalog: a
            // single one left on would make the choice valid, and it would be saved.
            for (const auto& id : RoutingSettings::serviceIDs()) routing->setService(QString::fromStdString(id), false);
        }
        routing->save();
        run();
        QCOMPARE(routing->error(), error);
        // The reason appears on the routing screen only; a message at the manager would raise the
        // alert as well.
        QVERIFY(!world->vpn->message().has_value());
        QVERIFY(world->control.configurations() == before);  // nothing saved
    }

    void savingSitesAddsTheTypedDomain() {
        importProfile();
        routing->load();
        routing->chooseMode("sites");
        // With the services off, the typed domain is all that makes the choice valid, so save()
        // has to take it in before it checks the draft.
        for (const auto& id : RoutingSettings::serviceIDs()) routing->setService(QString::fromStdString(id), false);
        // Typed but never added with addDomain(). The spaces are trimmed and the letters lowered,
        // so example.com is stored, and the field is empty afterwards.
        routing->setNewDomain("  Example.COM ");
        routing->save();
        run();
        QCOMPARE(routing->error(), QString());
        QCOMPARE(routing->newDomain(), QString());
        QCOMPARE(app->message(), QString("Маршрутизация сохранена. Можно подключаться."));
        QVERIFY(world->vpn->routing().has_value());
        QCOMPARE(world->vpn->routing()->mode, RoutingMode::sites);
        QCOMPARE(world->vpn->routing()->customSites.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(world->vpn->routing()->customSites[0].domain), QString("example.com"));
    }

    void siteEditing() {
        importProfile();
        routing->load();
        routing->chooseMode("sites");
        QVERIFY(routing->showSites());
        routing->setNewDomain("   ");
        QVERIFY(!routing->canAddDomain());
        routing->setNewDomain("wikipedia.org");
        routing->addDomain();
        routing->setNewDomain("wikipedia.org");
        routing->addDomain();  // a duplicate: refused, the field keeps the text
        QVERIFY(routing->hasError());
        QCOMPARE(routing->newDomain(), QString("wikipedia.org"));
        routing->setSiteEnabled("wikipedia.org", false);
        // A site switched off stays in the list and keeps its row; only removeSite() takes it out.
        QCOMPARE(routing->sites()[0].toMap()["enabled"].toBool(), false);
        routing->removeSite("wikipedia.org");
        QCOMPARE(routing->sites().size(), 0);
        routing->chooseMode("full");
        QVERIFY(!routing->hasError());  // choosing a mode clears the error
    }

    void aDamagedCatalogIsShownAsTheError() {
        // The return type is spelled out because a body that only throws would be deduced as void,
        // which does not fit a ServiceLoader.
        ui::RoutingController broken(*app, []() -> std::vector<RoutingService> {
            throw RoutingCatalogError::invalidResource("services");
        });
        // The exception must end inside load(), which QML calls: it becomes the error text, and
        // the list of services stays empty.
        broken.load();
        QCOMPARE(broken.error(), QString::fromStdString(RoutingCatalogError::invalidResource("services").errorDescription()));
        QCOMPARE(broken.services().size(), 0);
    }

    void importShowsOneTextForUnreadableSources() {
        app->setShowImport(true);
        importer->importFile(scratch.filePath("missing.conf"));
        // Busy from the call itself, before the worker has read anything, so the sources are off
        // at once and a second import cannot start beside the first.
        QVERIFY(importer->busy());
        QVERIFY(!importer->sourcesEnabled());
        QVERIFY(waitFor([&] { return !importer->busy(); }));
        QCOMPARE(importer->error(),
                 QString("Не удалось прочитать профиль. Выберите .conf или чёткое изображение с одним QR-кодом."));
        // A failure leaves the sheet open with its error, so that another file can be tried, and
        // nothing reaches the vault.
        QVERIFY(app->showImport());
        QVERIFY(world->vault.stored.empty());
        importer->reset();
        QVERIFY(!importer->hasError());
    }

    void aRejectedProfileMovesTheReasonToTheSheet() {
        app->setShowImport(true);
        // Readable text with a key that is no key: it gets past the reading and is refused as a
        // profile, so the reason is a different one from the text for unreadable sources.
        desktop.clipboard.text = "[Interface]\nPrivateKey = nope\n";
        importer->importClipboard();
        QVERIFY(waitFor([&] { return !importer->busy(); }));
        QVERIFY(importer->hasError());
        QVERIFY(!world->vpn->message().has_value());  // shown on the sheet only
        QVERIFY(app->showImport());
    }

    void aGoodFileImportsAndClosesTheSheet() {
        const QString path = scratch.filePath("work.conf");
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the importer opens it.
        std::ofstream(path.toStdString()) << app::testing::profileText();
        app->setShowImport(true);
        // Made after the sheet was opened, so the single signal counted below is the closing.
        QSignalSpy closed(app.get(), &ui::AppController::showImportChanged);
        importer->importFile(path);
        QVERIFY(waitFor([&] { return !importer->busy(); }));
        QVERIFY(!importer->hasError());
        QVERIFY(app->isConfigured());
        QCOMPARE(closed.count(), 1);
        QVERIFY(!app->showImport());
    }

    void aSheetLeftOpenWhileConnectedDoesNothing() {
        importProfile();
        setStatus(VPNStatus::connected);
        // Another endpoint than the stored profile has, so an import that went through would be a
        // real replacement.
        desktop.clipboard.text = app::testing::profileText("other.example.net:1");
        importer->importClipboard();
        // No waiting is needed: an import that started would be busy as soon as the call returns.
        // The vault still holds just the profile from importProfile().
        QVERIFY(!importer->busy());
        QVERIFY(!importer->hasError());
        QVERIFY(!world->vpn->message().has_value());
        QCOMPARE(world->vault.stored.size(), std::size_t(1));
    }

    // The switches show what the service holds: they wait for a profile and
    // the service's answer, and a refusal leaves them as they were.
    void protectionSwitchesFollowTheService() {
        // Made here because init() does not build one. As a local it is gone before cleanup()
        // takes down the manager it refers to.
        ui::PreferencesController preferences(*world->vpn, *app);
        QSignalSpy changed(&preferences, &ui::PreferencesController::changed);
        run();
        QVERIFY(!preferences.enabled());
        importProfile();
        run();
        QVERIFY(preferences.enabled());
        QVERIFY(changed.count() > 0);
        preferences.setBlockWithoutVPN(true);
        run();
        QVERIFY(preferences.blockWithoutVPN());
        QVERIFY(!preferences.autoconnect());
        // Checked at the service too: the switch has to show a stored value, and turning on
        // blocking must not turn on connecting by itself.
        QCOMPARE(world->control.servicePreferences, (netext::control::ServicePreferences{false, true}));
        QVERIFY(preferences.blockingNote().contains(QStringLiteral("интернет заблокирован")));
        setStatus(VPNStatus::connected);
        // The switch is still on, but with the tunnel up nothing is blocked and the note goes
        // away.
        QVERIFY(preferences.blockingNote().isEmpty());
        // The service refuses the next request. The switch stays off, the refusal's own text
        // becomes the message, and the switches remain usable for another try.
        world->control.failNextOperation = netext::control::makeError(netext::control::ErrorCode::notAuthorized);
        preferences.setAutoconnect(true);
        run();
        QVERIFY(!preferences.autoconnect());
        QCOMPARE(preferences.message().toStdString(),
                 netext::control::makeError(netext::control::ErrorCode::notAuthorized).localizedDescription);
        QVERIFY(preferences.enabled());
    }

    void setupCardFollowsThePhase() {
        importProfile();
        world->autoApprove = false;
        QSignalSpy changed(setup.get(), &ui::SetupController::changed);
        QVERIFY(!setup->running());
        app->toggleConnection(false);
        run();
        QVERIFY(setup->running());
        QVERIFY(changed.count() >= 1);
        // The request is out but the system has not asked the user yet, so the card says it is
        // preparing and does not mention an approval.
        QCOMPARE(setup->title(), QString("Подготавливаем VPN…"));
        QVERIFY(!setup->awaitingApproval());
        world->requests.back()->needsUserApproval();
        run();
        QVERIFY(setup->awaitingApproval());
        QCOMPARE(setup->title(), QString::fromUtf8(wording::setupTitle.text.data()));
        QCOMPARE(setup->instructions(), QString::fromUtf8(wording::setupApproval.text.data()));
        QCOMPARE(setup->approvalNote(),
                 QString("Оставьте приложение открытым: после разрешения подключение продолжится автоматически."));
        QVERIFY(setup->importApprovalNote().contains("Повторно выбирать файл не нужно."));
        QVERIFY(setup->canCancel());
        // Without a settings application the card offers no settings button;
        // a card shown again looks for one again.
        QVERIFY(!setup->canOpenSettings());
        desktop.settingsApp = true;
        setup->resetCard();
        QVERIFY(setup->canOpenSettings());
        setup->openSettings();
        QCOMPARE(desktop.opened, 1);
        // The desktop found no settings application, so the card turns to the manual hint; the
        // later call that succeeds takes the hint away.
        QVERIFY(setup->settingsUnavailable());
        desktop.openResult = ui::Desktop::OpenResult::opened;
        setup->openSettings();
        QVERIFY(!setup->settingsUnavailable());
        setup->cancel();
        run();
        QVERIFY(!setup->running());
        // Cancelling the wait gives up the connection too: the tunnel is left disconnected, not
        // starting once an approval arrives.
        QCOMPARE(app->status(), 1);
        QCOMPARE(setup->permissionText(),
                 QString("Приложение проверит разрешения автоматически при добавлении профиля или подключении."));
    }

    // The self-check card: a run shows "running" until the snapshot comes
    // back, then one row per check; a second press meanwhile does nothing.
    void protectionCheckRunsOnceAndListsEveryCheck() {
        // Keeps the callbacks, so the test decides when a snapshot arrives. It is declared before
        // the controller, whose gatherer refers to it.
        std::vector<std::function<void(app::ProtectionSnapshot)>> asked;
        ui::ProtectionController protection([&](auto done) { asked.push_back(std::move(done)); });
        QSignalSpy changed(&protection, &ui::ProtectionController::changed);
        QVERIFY(!protection.hasResults());
        QCOMPARE(protection.buttonTitle(), QString("Проверить защиту"));

        protection.run();
        protection.run();
        // The second press neither asked for a snapshot nor sent a signal, so `changed` stands at
        // one below.
        QCOMPARE(asked.size(), std::size_t(1));
        QVERIFY(protection.running());
        QCOMPARE(protection.buttonTitle(), QString("Проверяем…"));
        QCOMPARE(changed.count(), 1);

        // Disconnected, with the internet blocked and the guard holding; the
        // name probes never ran.
        app::ProtectionSnapshot snapshot;
        snapshot.state.status = VPNStatus::disconnected;
        netext::control::Diagnosis diagnosis;
        diagnosis.blocking = true;
        diagnosis.guardInPlace = true;
        snapshot.diagnosis = diagnosis;
        // Answers on the spot: the checks have run and the second signal is out when this call
        // returns.
        asked.front()(snapshot);
        QCOMPARE(changed.count(), 2);
        QVERIFY(!protection.running());
        const auto rows = protection.results();
        // Checks that could not run still get a row, so the list has the same six whatever the
        // state.
        QCOMPARE(rows.size(), 6);
        QMap<QString, QString> verdicts, icons;
        for (const auto& row : rows) {
            const auto map = row.toMap();
            verdicts[map["id"].toString()] = map["verdict"].toString();
            icons[map["id"].toString()] = map["icon"].toString();
            QVERIFY(!map["title"].toString().isEmpty());
            QVERIFY(!map["detail"].toString().isEmpty());
        }
        QCOMPARE(verdicts["guard"], QString("pass"));
        QCOMPARE(icons["guard"], QString("check"));
        QCOMPARE(verdicts["dns"], QString("skipped"));
        QCOMPARE(verdicts["routing"], QString("fail"));
        QCOMPARE(icons["routing"], QString("warning"));
        QVERIFY(!protection.passed());
        // Skipped checks are not counted as failures: the one counted is routing. They still keep
        // passed() from being true.
        QCOMPARE(protection.summary(), QString("Защита не полная: не пройдено проверок — 1."));

        protection.run();
        // The first run has ended, so a new press asks again. This callback is never answered.
        QCOMPARE(asked.size(), std::size_t(2));
        // The fields go in the order id, title, verdict, detail. show() also ends the run still
        // waiting, or the summary would say that the check is going on.
        protection.show({{"dns", "Имена разрешает VPN", app::CheckVerdict::pass, "ответ дал VPN"}});
        QVERIFY(protection.passed());
        QCOMPARE(protection.summary(), QString("Защита в порядке: все проверки пройдены."));
    }
};

// Starts a QCoreApplication without a GUI, so the tests need no display. Theme then leaves its
// font family empty and does not ask the font database.
QTEST_GUILESS_MAIN(ControllerTest)
#include "controller_test.moc"
