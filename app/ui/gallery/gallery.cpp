// velkora-gallery: renders every screen of the desktop app in the states
// that matter, light and dark, at text scale 1.0 and 2.0, to PNG files with
// an index page. The manager runs over the in-memory service stand-ins on a
// manual clock, so each picture shows one exact state.
//
// Pictures named "min-…" show the main window at its minimum size, which
// grows with the text scale.
//
//   velkora-gallery --out DIR [--only SUBSTRING]
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>

#include <iostream>

#include "src/icon_provider.hpp"
#include "src/ui_context.hpp"
#include "zavo/app/testing/app_fakes.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

using namespace zavo;
using app::testing::FakeApp;
using netext::VPNStatus;

namespace {

// Answers the UI's questions about the desktop with fixed values, so the pictures don't depend on
// the machine they are made on. The two public fields are changed by Gallery::all() between
// pictures.
class GalleryDesktop : public ui::Desktop {
public:
    // The theme doesn't notice a change by itself: call theme().refreshDesktop() after setting
    // this, as all() does.
    bool reduceMotion = false;
    std::string clipboardText;
    // The scheme is fixed because shoot() sets light and dark explicitly for each picture.
    bool prefersDarkScheme() const override { return false; }
    bool prefersReducedMotion() const override { return reduceMotion; }
    // A desktop with a settings application that does not start: the card
    // shows both the settings button and the manual hint.
    bool hasSystemSettings() const override { return true; }
    OpenResult openSystemSettings() override { return OpenResult::failed; }
    // Offers text only; the other two kinds of content are absent.
    app::ClipboardContents readClipboard() override { return {clipboardText, std::nullopt, std::nullopt}; }
    // The callback is never called, as if the file dialog stayed open. Files are imported by path
    // instead.
    void chooseProfileFile(std::function<void(QString)>) override {}
    // The tray window as a compositing desktop shows it: rounded, shadowed.
    bool composited() const override { return true; }
};

// Lets queued work, bindings, transitions and the renderer settle.
void settle(int ms = 250) {
    // Waits in real time, not on the manual clock, because Qt's animations and renderer run on
    // real timers. The full time is always spent, even with an empty event queue, since a
    // transition may still be under way.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The order of the fields matters, since they are destroyed in reverse: the engine goes before the
// context installed into it, and the context before the settings, the desktop and the world it was
// built from.
struct Gallery {
    FakeApp world;
    GalleryDesktop desktop;
    // Holds the settings file and the autostart folder, so a run neither reads nor changes those
    // of the user. It is deleted with the gallery.
    QTemporaryDir scratch;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<ui::UiContext> context;
    QQmlApplicationEngine engine;
    QQuickWindow* mainWindow = nullptr;
    QQuickWindow* menuWindow = nullptr;
    QString outDir;
    QString only;
    QStringList written;
    // Counts pictures that could not be rendered or saved. The run carries on after one, and
    // main() turns the count into the exit code.
    int failures = 0;

    // Each step needs the one before: the context is built from the manager that make() creates,
    // and it must be installed into the engine before load() builds the QML. Returns false when
    // either window can't be made.
    bool start(const std::filesystem::path& catalog) {
        world.make();
        settings = std::make_unique<QSettings>(scratch.filePath("settings.ini"), QSettings::IniFormat);
        // The catalogue path is captured by value, because the function may be called after
        // start() has returned and its argument is gone.
        context = std::make_unique<ui::UiContext>(*world.vpn, world.executor, desktop, *settings,
                                                  BundleInfo({{"ZavoDisplayVersion", std::string("1.4.0 (gallery)")}}),
                                                  [catalog] { return RoutingCatalog::serviceInfos(catalog); });
        context->app().setAutostart(ui::Autostart(scratch.filePath("autostart"), "/usr/bin/velkora-connect"));
        context->install(engine);
        engine.load(ui::UiContext::qmlUrl("Main.qml", true));
        // load() returns nothing; a QML file that failed to load shows only in the missing root
        // object.
        if (engine.rootObjects().isEmpty()) return false;
        mainWindow = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QQmlComponent menu(&engine, ui::UiContext::qmlUrl("MenuWindow.qml", true));
        menuWindow = qobject_cast<QQuickWindow*>(menu.create());
        // The cast also gives null for a null object, so this one check covers a component that
        // failed to build and one whose root is not a window.
        if (menuWindow == nullptr) {
            std::cerr << menu.errorString().toStdString() << "\n";
            return false;
        }
        // The offscreen pictures have no transparency: the tray window's
        // corners and shadow are shown over a plain desktop colour.
        menuWindow->setProperty("backdrop", QColor(0x8C, 0x96, 0x9C));
        mainWindow->show();
        return mainWindow != nullptr;
    }

    // Drains the executor twice because bindings and signals handled while settling can queue new
    // work on it. The manual clock doesn't move here, so timers stay where they are.
    void run() {
        world.executor.runUntilIdle();
        settle(30);
        world.executor.runUntilIdle();
    }

    // Waits for work done off the main thread (file reading, QR decoding).
    template <typename Predicate>
    void waitFor(Predicate done) {
        // The limit of 5 s is real time. After it the wait ends all the same, and the script goes
        // on with whatever state there is.
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 5000) run();
    }

    // Takes the current state in four versions: "settings" gives settings-light-1.0.png,
    // settings-light-2.0.png and the same two in dark. Appearance and scale go back to light and
    // 1.0 afterwards, so the next state starts from the same place.
    void shoot(const QString& name, QQuickWindow* window = nullptr) {
        // Only the picture is skipped. The steps in all() that lead to it still run, so the
        // pictures that do match show the right state: "menu" matches three names and gives 12
        // files.
        if (!only.isEmpty() && !name.contains(only)) return;
        if (window == nullptr) window = mainWindow;
        auto& theme = context->theme();
        // Kept because a "min-" picture resizes the window, and the pictures after it need the
        // usual size.
        const QSize size = window->size();
        const bool atMinimum = name.startsWith(QLatin1String("min-"));
        for (const char* appearance : {"light", "dark"}) {
            for (double scale : {1.0, 2.0}) {
                theme.setAppearance(QString::fromLatin1(appearance));
                theme.setTextScale(scale);
                settle(30);
                // The minimum follows the scale: read it once the scale applies.
                if (atMinimum) window->resize(window->minimumSize());
                // The longer default wait lets transitions started by the new theme or size
                // finish, so the picture doesn't catch them halfway.
                settle();
                const QImage image = window->grabWindow();
                const QString file =
                    QStringLiteral("%1-%2-%3.png").arg(name, appearance, scale == 1.0 ? "1.0" : "2.0");
                if (image.isNull() || !image.save(outDir + "/" + file)) {
                    std::cerr << "could not render " << file.toStdString() << "\n";
                    ++failures;
                    continue;
                }
                written << file;
                std::cout << file.toStdString() << "\n";
            }
        }
        theme.setAppearance("light");
        theme.setTextScale(1.0);
        if (atMinimum) {
            window->resize(size);
            settle(30);
        }
    }

    // Lists the pictures saved in this run, in the order they were taken. The names are relative,
    // so the folder can be moved as a whole.
    void writeIndex() {
        QFile index(outDir + "/index.html");
        if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        QString html = "<!doctype html><meta charset=utf-8><title>Velkora Connect gallery</title>"
                       "<style>body{font-family:sans-serif}figure{display:inline-block;margin:8px}"
                       "img{width:550px;border:1px solid #ccc}</style><h1>Velkora Connect gallery</h1>";
        // One arg() call fills all three places marked %1: the link, the image and the caption.
        for (const auto& file : written)
            html += QStringLiteral("<figure><a href=\"%1\"><img src=\"%1\"></a><figcaption>%1</figcaption></figure>")
                        .arg(file.toHtmlEscaped());
        index.write(html.toUtf8());
    }

    // Sets the tunnel's answer, then moves the clock by 2 s, the interval at which the manager
    // asks. This works only while connected; pass nullopt for a tunnel that has had no handshake.
    void statistics(std::uint64_t received, std::uint64_t sent, std::optional<double> handshakeAgo) {
        TunnelStatistics stats;
        stats.receivedBytes = received;
        stats.sentBytes = sent;
        const double now = std::chrono::duration<double>(world.executor.now().time_since_epoch()).count();
        // The handshake is stored as a point in time in seconds, taken before the clock moves:
        // with handshakeAgo 12 it is 14 s old when the answer has arrived.
        if (handshakeAgo) stats.lastHandshake = now - *handshakeAgo;
        const std::string json = stats.encodeJSON();
        // The text is captured by value because this function stays installed after statistics()
        // returns and answers later requests too.
        world.control.providerMessages = [json](const netext::Bytes&) {
            return std::optional<netext::Bytes>(netext::Bytes(json.begin(), json.end()));
        };
        world.executor.advance(std::chrono::seconds(2));
        run();
    }

    // Changes the status on the service's side, as if the tunnel itself had moved on, and lets the
    // manager and the QML follow. It needs the configuration that the import in all() creates.
    void setStatus(VPNStatus status) {
        world.control.setStatus(world.identifier(), status);
        run();
    }

    // 0 is the connection screen, 1 routing and 2 settings, as all() uses them.
    void screen(int screen) {
        context->app().setScreen(screen);
        run();
    }

    // The tray icon as the panel shows it, in both inks, at panel sizes.
    void trayIcons() {
        // The sheet already holds both inks and four sizes, so it is made once and doesn't go
        // through shoot() with its themes and scales. The filter works the same way there and
        // here.
        if (!only.isEmpty() && !QStringLiteral("tray-icon").contains(only)) return;
        // Four cells by two of 40 pixels with a margin of 4 on each side: 168 by 88.
        QImage sheet(4 * 40 + 8, 2 * 40 + 8, QImage::Format_ARGB32);
        sheet.fill(Qt::transparent);
        QPainter painter(&sheet);
        // Each pair is the ink of the icon and the panel colour behind it, dark on light first and
        // then light on dark.
        const std::pair<QColor, QColor> inks[] = {{QColor("#273D48"), QColor("#EDF4F6")},
                                                  {QColor("#EFF7FB"), QColor("#263D49")}};
        int row = 0;
        for (const auto& [ink, panel] : inks) {
            int column = 0;
            for (int side : {16, 22, 24, 32}) {
                const QRect cell(4 + column * 40, 4 + row * 40, 40, 40);
                painter.fillRect(cell, panel);
                // The icon is placed by its own size around the middle of the cell. In the first
                // cell, which starts at 4, the centre is 23, so the 16-pixel icon starts at 15.
                painter.drawImage(cell.center() - QPoint(side / 2, side / 2),
                                  ui::IconProvider::render("velkora-mark", ink, side));
                ++column;
            }
            ++row;
        }
        // The painter must let go of the image before it is saved.
        painter.end();
        if (sheet.save(outDir + "/tray-icon.png")) {
            written << "tray-icon.png";
            std::cout << "tray-icon.png\n";
        }
    }

    // One scripted session in which each step starts from the state the step before left: the
    // import provides the profile that the connection, routing and settings pictures need. A new
    // picture belongs where its state already holds, and any state it changes must be put back.
    void all() {
        trayIcons();
        auto& app = context->app();
        auto& routing = context->routing();
        auto& importer = context->importer();
        auto& vpn = *world.vpn;

        // No profile yet.
        screen(0);
        shoot("connection-no-profile");
        shoot("min-connection-no-profile");
        screen(1);
        shoot("routing-no-profile");
        screen(2);
        shoot("settings-no-profile");
        screen(0);

        // The import sheet: open, a file that cannot be read, then an import
        // that waits for the service's activation and approval.
        app.setShowImport(true);
        // Clears what an earlier import may have left in the sheet, so the picture shows it empty.
        importer.reset();
        run();
        shoot("import-sheet");
        shoot("min-import-sheet");
        // Nothing ever creates this file, so reading it is sure to fail.
        importer.importFile(scratch.filePath("missing.conf"));
        waitFor([&] { return !importer.busy(); });
        shoot("import-sheet-error");
        // From here on activation requests stay open until the script answers them, so the import
        // can be stopped and pictured at each stage: activation, approval, check and save. It
        // stays off for the connection below.
        world.autoApprove = false;
        desktop.clipboardText = app::testing::profileText();
        importer.importClipboard();
        waitFor([&] { return !world.requests.empty(); });
        shoot("import-sheet-busy-activating");
        world.requests.back()->needsUserApproval();
        run();
        shoot("import-sheet-busy-approval");
        // Set before the request finishes: the import moves on to the vault's check at once, and
        // without the hold that stage would be over before the picture.
        world.vault.holdChecks = true;
        world.requests.back()->didFinish(sysext::ActivationResult::completed);
        run();
        shoot("import-sheet-busy-checking");
        world.vault.holdChecks = false;
        // Set before the checks are released, for the same reason: a passed check leads straight
        // to the store.
        world.vault.holdStores = true;
        // No error means that the check passed. The list is cleared afterwards, so no callback is
        // answered twice.
        for (auto& held : world.vault.heldChecks) held(std::nullopt);
        world.vault.heldChecks.clear();
        run();
        shoot("import-sheet-busy-saving");
        world.vault.holdStores = false;
        // A held store is answered with a new account, which lets the import go on to save its
        // configuration and end.
        for (auto& held : world.vault.heldStores) held(world.vault.nextAccount());
        world.vault.heldStores.clear();
        waitFor([&] { return !importer.busy(); });

        // Disconnected with a profile.
        shoot("connection-disconnected");
        shoot("menu-disconnected", menuWindow);

        // Connecting: the main window's setup card while the service waits
        // for approval, then the tunnel starting.
        world.control.holdStarts = true;
        app.toggleConnection(false);
        run();
        shoot("connection-setup-activating");
        // Connecting raised an activation request of its own; back() is now that one, not the
        // import's.
        world.requests.back()->needsUserApproval();
        run();
        // The settings application fails to start on this desktop, which brings up the manual hint
        // next to the button.
        context->setup().openSettings();
        run();
        shoot("connection-setup-approval");
        shoot("min-connection-setup-approval");
        world.requests.back()->didFinish(sysext::ActivationResult::completed);
        run();
        shoot("connection-connecting");
        desktop.reduceMotion = true;
        // The new value is taken up here; the same call below puts motion back for the pictures
        // that follow.
        context->theme().refreshDesktop();
        shoot("connection-connecting-reduced-motion");
        desktop.reduceMotion = false;
        context->theme().refreshDesktop();

        // Connected: waiting for the exchange, then a fresh handshake.
        world.control.connectedDate =
            std::chrono::duration_cast<std::chrono::milliseconds>(world.executor.now().time_since_epoch()).count() -
            754'000;
        // The date above lies 754'000 ms back, which is 12 min 34 s. It is set before the status
        // that makes it count, and since statistics() moves the clock by 2 s the connection is 12
        // min 36 s old in the next picture.
        setStatus(VPNStatus::connected);
        // Bytes have been sent but none received and there is no handshake: the tunnel is up, yet
        // the server has not answered.
        statistics(0, 148, std::nullopt);
        shoot("connection-connected-waiting");
        // About 1.2 GiB received and exactly 70 MiB sent, so the two counters show different
        // units.
        statistics(1'288'490'189, 73'400'320, 12);
        shoot("connection-connected-fresh");
        shoot("min-connection-connected-fresh");
        shoot("menu-connected", menuWindow);
        // The largest number the counter can hold, to show that the layout copes with it, together
        // with a handshake far older than in the picture before.
        statistics(std::numeric_limits<std::uint64_t>::max(), 5'000, 181);
        shoot("connection-connected-clamped");
        screen(1);
        shoot("routing-while-connected");
        shoot("min-routing-while-connected");
        screen(2);
        shoot("settings-while-connected");
        screen(0);
        setStatus(VPNStatus::reasserting);
        shoot("connection-reasserting");
        setStatus(VPNStatus::disconnecting);
        shoot("connection-disconnecting");
        setStatus(VPNStatus::disconnected);
        world.control.holdStarts = false;

        // Alerts.
        vpn.setMessage("Не удалось запустить VPN. Проверьте сетевое подключение, профиль и системное разрешение.");
        run();
        shoot("alert-message");
        shoot("menu-message", menuWindow);
        // Dismissed first so that the question about deleting stands alone in its picture.
        app.dismissMessage();
        app.requestDelete();
        run();
        shoot("alert-delete");
        // Only hides the question. The profile must stay, since the routing and settings pictures
        // below need it.
        app.setShowDelete(false);

        // Routing in each mode.
        screen(1);
        // Fills the editor from the saved settings before anything in it is changed.
        routing.load();
        routing.chooseMode("smart");
        run();
        shoot("routing-smart");
        routing.chooseMode("full");
        run();
        shoot("routing-full");
        routing.chooseMode("sites");
        for (const char* id : {"youtube", "instagram", "tiktok"}) routing.setService(id, false);
        routing.setNewDomain("wikipedia.org");
        routing.addDomain();
        routing.setNewDomain("example.com");
        routing.addDomain();
        // One of the two added names is switched off, so both looks of a row are in the picture.
        routing.setSiteEnabled("example.com", false);
        // Typed but not added, so the input field is shown with text in it. It is emptied again
        // before the save.
        routing.setNewDomain("news.example.org");
        run();
        shoot("routing-sites");
        shoot("min-routing-sites");
        routing.setNewDomain("");
        routing.save();
        run();
        shoot("routing-saved-alert");
        app.dismissMessage();
        routing.load();
        routing.setAdvanced(true);
        routing.setUseIPRules(true);
        // The last line is the wrong one: an IPv4 prefix goes up to 32, so /33 is refused and the
        // save ends in an error, while the other two lines are valid.
        routing.setRoutes("203.0.113.0/24\n2001:db8::/32\n198.51.100.7/33");
        routing.save();
        run();
        shoot("routing-ip-rules-error");
        routing.setIpMode("excludeSelected");
        // The same list without the bad line, so this save goes through.
        routing.setRoutes("203.0.113.0/24\n2001:db8::/32");
        routing.save();
        run();
        app.dismissMessage();
        // Read back after the save, so the picture shows what was stored and not what was typed.
        routing.load();
        run();
        shoot("routing-ip-rules-saved");

        // Settings with a profile, and the window while an operation runs.
        screen(2);
        shoot("settings");
        shoot("min-settings");
        // Connecting by itself and blocking without the VPN: the settings
        // card, then the dashboard's plain word that the internet is blocked.
        context->preferences().preferences().set({true, true});
        run();
        shoot("settings-protection-on");
        screen(0);
        shoot("connection-blocking");
        shoot("min-connection-blocking");
        // Both are switched off again, or the blocking note would stay on the connection pictures
        // that follow.
        context->preferences().preferences().set({false, false});
        run();
        screen(2);
        // The self-check's results, all passing and some failing.
        using app::CheckVerdict;
        // Ready-made results handed straight to the card; no check is run, so the pictures don't
        // depend on the machine's network.
        std::vector<app::ProtectionCheckResult> checks = {
            {"dns", "Имена разрешает VPN", CheckVerdict::pass, "ответ на example.com дал VPN (198.18.0.9)"},
            {"ipv6", "IPv6 не идёт в обход VPN", CheckVerdict::pass, "IPv6 идёт через VPN"},
            {"routes", "Маршруты и правила VPN на месте", CheckVerdict::pass, "маршрутов в таблице 31350: 3, правил: 3"},
            {"guard", "Защита от утечек включена", CheckVerdict::pass, "правила nftables на месте"},
            {"handshake", "Связь с сервером VPN", CheckVerdict::pass, "последнее рукопожатие 42 с назад"},
            {"routing", "Маршруты по именам как выбрано", CheckVerdict::pass,
             "youtube.com через VPN; yandex.ru напрямую"}};
        // A window tall enough for the whole settings screen at both scales,
        // so the card shows wherever the scale puts it.
        const QSize usual = mainWindow->size();
        // shoot() leaves this size alone because the names below don't start with "min-"; it is
        // put back by hand after the last of them.
        mainWindow->resize(usual.width(), 3600);
        context->protection().show(checks);
        shoot("settings-protection-check-passed");
        checks[1] = {"ipv6", "IPv6 не идёт в обход VPN", CheckVerdict::fail,
                     "в таблице VPN нет маршрута IPv6 по умолчанию: IPv6 идёт мимо VPN"};
        checks[4] = {"handshake", "Связь с сервером VPN", CheckVerdict::fail,
                     "последнее рукопожатие 412 с назад: сервер не отвечает"};
        // With two failures above and the rest passing, this puts all three verdicts into one
        // picture.
        checks[2].verdict = CheckVerdict::skipped;
        checks[2].detail = "VPN не подключён";
        context->protection().show(checks);
        shoot("settings-protection-check-failed");
        // An empty list takes the results off the card again.
        context->protection().show({});
        mainWindow->resize(usual);
        screen(0);
        // A copy of the present state with isWorking set by hand. As a preview it is shown in
        // place of the manager's state, so no operation has to be held open for the picture;
        // nullopt below returns to the real one.
        auto working = app::MacConnectionState::of(vpn);
        working.isWorking = true;
        app.setPreviewState(working);
        shoot("connection-working");
        app.setPreviewState(std::nullopt);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first Quick window is created. The software renderer needs no
    // graphics hardware, so the gallery also runs on a machine without a display card.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    QCommandLineOption out("out", "Directory for the pictures.", "dir", "gallery");
    QCommandLineOption only("only", "Only pictures whose name contains this.", "text");
    // The default folder is fixed when the program is built; the option is for a catalogue kept
    // elsewhere.
    QCommandLineOption catalog("catalog", "Routing catalog folder.", "dir", ZAVO_GALLERY_CATALOG);
    options.addOptions({out, only, catalog});
    // Ends the program by itself after --help or an unknown option, so the code below sees only
    // valid arguments.
    options.process(application);

    // Created after the application object, which its windows need, and therefore destroyed before
    // it.
    Gallery gallery;
    gallery.outDir = options.value(out);
    gallery.only = options.value(only);
    // Creates missing parent folders too and also succeeds when the folder exists, so a second run
    // writes into the same place.
    if (!QDir().mkpath(gallery.outDir)) {
        std::cerr << "cannot create " << gallery.outDir.toStdString() << "\n";
        return 1;
    }
    if (!gallery.start(options.value(catalog).toStdString())) return 1;
    gallery.all();
    gallery.writeIndex();
    std::cout << gallery.written.size() << " pictures in " << gallery.outDir.toStdString() << "\n";
    // Pictures that failed give exit code 1, although the index and the other pictures have been
    // written by then.
    return gallery.failures == 0 ? 0 : 1;
}
