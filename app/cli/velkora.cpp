// velkora: the app's operations from a terminal. Argument handling and
// printing only; every decision is the app core's. Exit codes: 0 success,
// 1 the operation failed (the manager's message on stderr), 2 usage error.
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/signal_set.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "output.hpp"
#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/profile_importer.hpp"
#include "zavo/app/protection_probe.hpp"
#include "zavo/app/support_bundle.hpp"
#include "zavo/app/route_explainer.hpp"
#include "zavo/app/routing_choice.hpp"
#include "zavo/app/service_preferences.hpp"
#include "zavo/app/system_app.hpp"
#include "zavo/common/ip_address.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/netext/tunnel_control.hpp"

namespace {

using namespace zavo;
using app::VPNManager;
using netext::VPNStatus;

// Printed to stdout when help is asked for and to stderr after a parameter error, so a pipe
// reading results never receives it by mistake.
constexpr const char* usageText = R"(Использование: velkora КОМАНДА [ПАРАМЕТРЫ]

Команды:
  import ФАЙЛ            добавить профиль из .conf, текстового файла или изображения
                         с QR-кодом (png, jpg, jpeg, heic, tiff)
  import -               добавить профиль из стандартного ввода (до 512 КиБ)
  connect [--no-wait]    подключить VPN и дождаться подключения
  disconnect [--no-wait] отключить VPN и дождаться отключения
  disconnect --any-user  отключить VPN, кто бы его ни подключил (root или администратор)
  status [--json] [--watch]
                         состояние, сервер, маршрут, время подключения и трафик;
                         --watch обновляет каждые 2 секунды
  routing show [--json]  сохранённый выбор маршрутов
  routing set smart|full|sites [--service ID]... [--site ДОМЕН]... [--lan-direct on|off]
  routing set ip include|exclude CIDR... [--lan-direct on|off]
                         сохранить выбор маршрутов (применится при следующем подключении)
  settings               настройки службы VPN для вашего профиля
  settings autoconnect on|off
                         подключаться автоматически при загрузке и после сна
  settings block-without-vpn on|off
                         блокировать интернет, пока VPN отключён (локальная сеть
                         и сервер VPN остаются доступны)
  doctor [--json]        проверить защиту: DNS, IPv6, маршруты, защиту от утечек,
                         связь с сервером и выбор маршрутов; код 0 — всё в порядке
  diagnostics ФАЙЛ [--include-server]
                         записать сведения для поддержки в новый файл (без ключей
                         и профиля; адрес сервера — только с --include-server)
  remove [--yes]         удалить профиль и его ключ
  explain ИМЯ|АДРЕС [--address АДРЕС] [--no-resolve] [--json]
                         куда сохранённые настройки направят имя или адрес и почему;
                         имя разрешается системным резолвером, если адрес не указан
  help                   эта справка

Коды выхода: 0 — успешно, 1 — операция не удалась (причина в stderr),
2 — ошибка в параметрах.
)";

// Returns the exit code itself, so a parser can end with `return usage(...)`. An empty `problem`
// prints just the help, as for a call without arguments.
int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "velkora: %s\n", problem.c_str());
    std::fputs(usageText, stderr);
    return 2;
}

// The running command: the executor, the wired core, and the exit code the
// command settles on.
struct Session {
    // Declared first and so destroyed last: the core and the timers below are built on this
    // executor.
    app::AsioMainExecutor executor;
    // Empty until run() fills it, so vpn() and state() may be called only from inside the command
    // or its callbacks.
    std::unique_ptr<app::SystemApp> system;
    // Time limits of the command; they go before the executor does.
    std::vector<std::unique_ptr<app::MainExecutor::Timer>> timers;
    // Work that runs again and again (a watch): held here, not by itself.
    std::function<void()> repeat;
    std::unique_ptr<app::MainExecutor::Timer> repeatTimer;
    int exitCode = 0;

    VPNManager& vpn() { return system->manager(); }
    // A snapshot by value. Callbacks that run after a change must take a new one to see it.
    app::MacConnectionState state() { return app::MacConnectionState::of(vpn()); }

    // Stores the code and makes run() return once the current handler ends. The caller's own code
    // still goes on after this call, which is why commands write `return session.finish(...)`; a
    // second call would replace the code.
    void finish(int code) {
        exitCode = code;
        executor.context().stop();
    }
    // Puts the reason on stderr, keeping stdout for results, and settles on exit code 1.
    void fail(const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        finish(1);
    }
    // Fails with the manager's message, or `fallback` when it has none.
    void failWithMessage(const std::string& fallback) {
        fail(vpn().message().value_or(fallback));
    }
    // Builds the core, queues the command for when the manager is idle, and drives the loop until
    // finish() stops it. The pending signal wait counts as work, so the loop does not run dry: a
    // path that never calls finish() keeps the program waiting until Ctrl-C.
    int run(std::function<void()> command) {
        system = std::make_unique<app::SystemApp>(executor, app::SystemApp::Options{});
        // Ctrl-C while waiting for approval ends the waiting, as the setup
        // card's cancel button does; otherwise it ends the program. The
        // signal is taken on the loop, never acted on inside its handler.
        asio::signal_set interrupts(executor.context(), SIGINT);
        // A named std::function because the handler has to call it again. Capturing locals by
        // reference works since run() stays on the stack for as long as the loop runs.
        std::function<void()> awaitInterrupt = [&] {
            interrupts.async_wait([&](std::error_code error, int) {
                // An error means that the wait itself was cancelled, not that a signal came.
                if (error) return;
                auto& controller = vpn().systemExtension();
                // Both tests are needed: the ID is optional and is dereferenced on the next line.
                if (controller.isWaiting() && controller.operationID()) {
                    controller.cancelWaiting(*controller.operationID());
                    // One async_wait serves one signal, so it is armed again; a second Ctrl-C can
                    // then end the program.
                    awaitInterrupt();
                } else {
                    // 128 plus the number of SIGINT, 2: the shell convention for a program ended
                    // by Ctrl-C.
                    finish(130);
                }
            });
        };
        awaitInterrupt();
        // Queued before the loop starts. If the command finishes at once, the context is already
        // stopped and run() returns without waiting.
        vpn().whenIdle(std::move(command));
        executor.context().run();
        return exitCode;
    }
};

// Prints the setup card whenever the activation phase changes.
void showSetupCard(Session& session, bool importing) {
    auto& controller = session.vpn().systemExtension();
    // Shared because the callback outlives this function and must remember the phase between
    // calls. It starts empty, so the first phase seen while the controller is running is printed.
    auto last = std::make_shared<std::optional<app::SystemExtensionController::Phase>>();
    controller.onChange = [&controller, last, importing] {
        if (!controller.isRunning() || (*last && **last == controller.phase())) return;
        *last = controller.phase();
        // The card goes to stderr, so redirected stdout holds just the command's result.
        std::fputs(cli::setupCardText(controller.phase(), importing).c_str(), stderr);
    };
}

// The input is read before a Session exists, so an unreadable file fails without starting the app
// core.
int commandImport(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("import ожидает один файл или -");
    app::ProfileImporter::Result source = args[0] == "-" ? app::ProfileImporter::readStream(std::cin)
                                                         : app::ProfileImporter::readFile(args[0]);
    if (std::holds_alternative<app::ProfileImportIOError>(source)) {
        std::fprintf(stderr, "%s\n", std::string(app::ProfileImporter::readFailureText).c_str());
        return 1;
    }
    Session session;
    // The profile text is copied into the closure, which then does not depend on `source`.
    return session.run([&session, text = std::get<std::string>(source)] {
        showSetupCard(session, true);
        // Clears any earlier message, so that one found after a failure belongs to this import.
        session.vpn().setMessage(std::nullopt);
        session.vpn().importProfile(text, [&session](bool ok) {
            if (!ok) return session.failWithMessage(std::string(app::ProfileImporter::readFailureText));
            // The presentation is computed after the import, from a new snapshot, so it describes
            // the resulting state.
            const auto p = session.state().presentation(session.executor.now());
            std::printf("%s. %s\n", p.title.c_str(), p.detail.c_str());
            session.finish(0);
        });
    });
}

// Disconnecting counts as active: the tunnel is not down yet, so a disconnect must not report
// success at this point.
bool isActive(VPNStatus s) {
    return s == VPNStatus::connecting || s == VPNStatus::connected || s == VPNStatus::reasserting ||
           s == VPNStatus::disconnecting;
}

// Another user's tunnel: straight to the service, which decides whether the
// caller may (root, or an administrator after the system's password prompt).
int commandStopAny() {
    // A private loop without Session: no profile or manager is needed here, and Ctrl-C keeps its
    // default effect of ending the program.
    asio::io_context io;
    netext::SocketTunnelControl control(io, netext::SocketTunnelControl::defaultSocketPath());
    // Two levels of optional tell three outcomes apart: outer empty means no answer yet, inner
    // empty means success, and a filled inner value is the service's error.
    std::optional<std::optional<netext::PlatformError>> result;
    control.stopAnyTunnel([&](auto error) { result = std::move(error); });
    // Runs one handler at a time until the answer is stored. run_one() returning 0 means no work
    // is left, so no answer can come and the loop must end.
    while (!result && io.run_one() > 0) {
    }
    // The order matters: `*result` may be read only once `result` is known to be set. The message
    // below makes the same distinction.
    if (!result || *result) {
        std::fprintf(stderr, "velkora: %s\n", result ? (*result)->localizedDescription.c_str() : "нет ответа службы");
        return 1;
    }
    std::puts("Отключение запрошено");
    return 0;
}

// Serves both directions. The arguments are checked first, then `command` does the work; it is
// kept as a closure because a connect may need to start the service before running it.
int commandConnect(bool connect, const std::vector<std::string>& args) {
    bool wait = true;
    for (const auto& arg : args) {
        if (arg == "--no-wait") wait = false;
        else return usage("неизвестный параметр " + arg);
    }
    Session session;
    auto command = [&session, connect, wait] {
        auto& vpn = session.vpn();
        // With no profile there is nothing to switch. The manager's message explains why if it has
        // one; otherwise the usual text for the state does.
        if (!vpn.isConfigured()) {
            if (vpn.message()) return session.fail(*vpn.message());
            const auto p = session.state().presentation(session.executor.now());
            return session.fail(p.title + ". " + p.detail);
        }
        const VPNStatus target = connect ? VPNStatus::connected : VPNStatus::disconnected;
        // Nothing to toggle, so the current title is printed and the command succeeds. Without
        // this test, toggling would reverse a state that is already the wanted one.
        if (vpn.status() == target || (connect ? isActive(vpn.status()) : !isActive(vpn.status()))) {
            std::printf("%s\n", vpn.statusTitle().c_str());
            return session.finish(0);
        }
        if (connect) showSetupCard(session, false);
        // An old message would otherwise be taken for a refusal in the callback below.
        vpn.setMessage(std::nullopt);
        // Shared between the copies of `settle`: one is stored in onChange and another is called
        // directly, and both must see the same flag.
        auto sawActive = std::make_shared<bool>(false);
        // Judges the state after each change and finishes once it is final. Before a start takes
        // effect the status may still be disconnected, so that status counts as failure only after
        // an active one was seen.
        auto settle = [&session, connect, target, sawActive] {
            auto& m = session.vpn();
            // While the manager is working the status may still move, so no verdict is given yet.
            if (m.isWorking()) return;
            if (isActive(m.status())) *sawActive = true;
            if (m.status() == target) {
                std::printf("%s\n", m.statusTitle().c_str());
                return session.finish(0);
            }
            // A start that fell back to disconnected has failed.
            if (connect && *sawActive && m.status() == VPNStatus::disconnected)
                return session.failWithMessage(std::string(VPNManager::Text::connectFailed));
        };
        // The callback reports how the request went, not that the tunnel is up. A message means
        // that it was refused; with --no-wait the command ends here with the current title.
        vpn.toggleConnection([] {}, [&session, wait, settle] {
            auto& m = session.vpn();
            if (m.message()) return session.fail(*m.message());
            if (!wait) {
                std::printf("%s\n", m.statusTitle().c_str());
                return session.finish(0);
            }
            m.onChange = settle;
            // Called once by hand as well: the status may have reached its target before onChange
            // was set, and then no further change would come.
            settle();
        });
        // A connection that never settles is reported as failed after a minute.
        session.timers.push_back(session.executor.schedule(std::chrono::seconds(60), [&session, connect] {
            session.failWithMessage(connect ? std::string(VPNManager::Text::connectFailed)
                                            : session.vpn().statusTitle());
        }));
    };
    return session.run([&session, connect, command] {
        auto& vpn = session.vpn();
        // Nothing answered: the service may just not run (stopped by an
        // administrator, or installed and not started yet). A connect starts
        // it as an import does, then looks again; "no profile" would be wrong.
        if (connect && !vpn.isConfigured() && vpn.message()) {
            showSetupCard(session, false);
            // Activation is asynchronous, and `command` is copied into its callback because this
            // closure ends first.
            return vpn.systemExtension().activate([] {}, [&session, command](std::optional<app::AppError> error) {
                // Cancelling the approval gives the same code as Ctrl-C elsewhere, so scripts can
                // tell it from a failure.
                if (error && error->isCancellation()) return session.finish(130);
                if (error) return session.fail(error->description);
                session.vpn().setMessage(std::nullopt);
                // The manager still holds the state from before the service ran; refresh() reads
                // it again and then runs the command. If the profile is still missing, the command
                // reports that itself and does not activate again.
                session.vpn().refresh(command);
            });
        }
        command();
    });
}

// Has three paths: --watch repeats until interrupted, a state other than connected prints at once,
// and a connected one first waits briefly for counters.
int commandStatus(const std::vector<std::string>& args) {
    bool json = false, watch = false;
    for (const auto& arg : args) {
        if (arg == "--json") json = true;
        else if (arg == "--watch") watch = true;
        else return usage("неизвестный параметр " + arg);
    }
    Session session;
    // Takes state and time anew on each call, so the same closure serves a single print and every
    // tick of a watch.
    auto print = [&session, json, watch] {
        const auto state = session.state();
        const auto now = session.executor.now();
        if (json) {
            // dump() without an indent gives one line per object, so a watch yields a stream that
            // can be read line by line.
            std::printf("%s\n", cli::statusJSON(session.vpn().statusTitle(), state, now).dump().c_str());
        } else {
            // Moves the cursor home and clears the screen, for terminals only; in a file or pipe
            // these codes would be noise, so a blank line separates the reports there.
            if (watch && ::isatty(STDOUT_FILENO)) std::fputs("\033[H\033[2J", stdout);
            std::fputs(cli::statusText(session.vpn().statusTitle(), state, now).c_str(), stdout);
            if (watch && !::isatty(STDOUT_FILENO)) std::fputs("\n", stdout);
        }
        // Output to a pipe is buffered, and a reader of --watch would otherwise see reports late
        // and in batches.
        std::fflush(stdout);
    };
    return session.run([&session, print, watch] {
        auto& vpn = session.vpn();
        if (watch) {
            // The closure lives in the session and the timer calls it through the session. Each
            // tick prints and schedules the next, so ticks are 2 s apart plus the time of
            // printing.
            session.repeat = [&session, print] {
                print();
                session.repeatTimer = session.executor.schedule(std::chrono::seconds(2), [&session] { session.repeat(); });
            };
            // The first statistics answer arrives shortly after the first tick.
            vpn.pollStatistics();
            // The first report comes after half a second rather than two, to show something soon.
            session.repeatTimer = session.executor.schedule(std::chrono::milliseconds(500), [&session] { session.repeat(); });
            // Returns without finish(): a watch goes on until Ctrl-C ends it with code 130.
            return;
        }
        // Without a connection there are no counters worth waiting for. The state is printed even
        // when it could not be read, and the exit code then tells that case apart.
        if (vpn.status() != VPNStatus::connected) {
            print();
            // The state could not be read: what was printed is not the system's.
            if (vpn.message()) return session.fail(*vpn.message());
            return session.finish(0);
        }
        // Connected: ask the tunnel for counters once and print with them.
        vpn.pollStatistics();
        // Guards against a second report, because both a change and the time limit lead to `done`.
        // Shared, since each holder has its own copy of the closure.
        auto printed = std::make_shared<bool>(false);
        auto done = [&session, print, printed] {
            if (*printed) return;
            *printed = true;
            print();
            session.finish(0);
        };
        vpn.onChange = [&session, done] {
            // onChange also fires for other changes; only the arrival of statistics completes the
            // report.
            if (session.vpn().statistics()) done();
        };
        // If no counters arrive in 3 s, the report is printed without them, with dashes, and the
        // command still succeeds.
        session.timers.push_back(session.executor.schedule(std::chrono::seconds(3), done));
    });
}

// Reads and prints the saved choice without changing it. Works from one snapshot, so the text or
// JSON is consistent in itself.
int commandRoutingShow(const std::vector<std::string>& args) {
    bool json = false;
    for (const auto& arg : args) {
        if (arg == "--json") json = true;
        else return usage("неизвестный параметр " + arg);
    }
    Session session;
    return session.run([&session, json] {
        const auto state = session.state();
        if (json) std::printf("%s\n", cli::routingJSON(state).dump().c_str());
        else std::fputs(cli::routingText(state).c_str(), stdout);
        session.finish(0);
    });
}

// Parses everything into local values first and opens a Session only when the syntax is right, so
// a usage error changes nothing. For example, `sites --site a.example --lan-direct on` gives the
// sites mode, one site and a bypass of true.
int commandRoutingSet(const std::vector<std::string>& args) {
    if (args.empty()) return usage("routing set ожидает режим");
    // Empty means that the option was not given, and the saved setting is then kept.
    std::optional<bool> lanDirect;
    // Unlike an empty set, an empty optional says that no --service was given; the app layer
    // receives that difference.
    std::optional<std::set<std::string>> services;
    std::vector<std::string> sites;
    std::vector<std::string> networks;
    // Exactly one of `mode` and `ipMode` is set once the branch below is passed. The later
    // dereference of `ipMode` relies on it.
    std::optional<RoutingMode> mode;
    std::optional<SplitTunnelMode> ipMode;
    std::size_t i = 1;
    if (args[0] == "ip") {
        if (args.size() < 2) return usage("routing set ip ожидает include или exclude");
        if (args[1] == "include") ipMode = SplitTunnelMode::includeOnly;
        else if (args[1] == "exclude") ipMode = SplitTunnelMode::excludeSelected;
        else return usage("routing set ip ожидает include или exclude");
        // Skips the word after `ip`, which is already used; for the other modes parsing starts at
        // 1.
        i = 2;
    } else {
        mode = routingModeFromRawValue(args[0]);
        if (!mode) return usage("неизвестный режим " + args[0]);
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the argument after the option and moves `i` past it, so the loop does not see it
        // again. Returns false when the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--lan-direct") {
            if (!value(v) || (v != "on" && v != "off")) return usage("--lan-direct ожидает on или off");
            lanDirect = v == "on";
        } else if (arg == "--service" && mode) {
            if (!value(v)) return usage("--service ожидает идентификатор");
            // Created at the first --service; further ones are added to it, and a repeated
            // identifier is stored once.
            if (!services) services.emplace();
            services->insert(v);
        } else if (arg == "--site" && mode) {
            if (!value(v)) return usage("--site ожидает домен");
            sites.push_back(v);
        } else if (ipMode && !arg.starts_with("--")) {
            // One argument may hold several networks, for example a quoted list, so it is split
            // and each part is added.
            for (auto& line : app::splitRouteLines(arg)) networks.push_back(line);
        } else {
            // Also reached by options of the other kind, such as --site after `ip` or a bare
            // network after `smart`.
            return usage("неизвестный параметр " + arg);
        }
    }
    Session session;
    return session.run([&session, mode, ipMode, services, sites, networks, lanDirect] {
        auto& vpn = session.vpn();
        const auto state = session.state();
        // A hint here means that the choice cannot be saved in the present state, so its text
        // becomes the error.
        if (auto hint = app::routingHint(state)) return session.fail(*hint);
        const bool bypass = lanDirect.value_or(state.bypassLocalNetworks);
        // Building the choice yields either the policy or a text saying what is wrong with the
        // input; the two are told apart by the type held.
        const auto choice = mode ? app::routingModeChoice(state.routing, *mode, services, sites, bypass)
                                 : app::ipRulesChoice(*ipMode, networks, bypass);
        if (auto* error = std::get_if<std::string>(&choice)) return session.fail(*error);
        const auto& chosen = std::get<app::RoutingChoice>(choice);
        vpn.setMessage(std::nullopt);
        // Policy and routing are saved together in one call. On failure the reason is looked for
        // in order: the manager's message, then a routing hint for the new state, then a general
        // text.
        vpn.savePolicy(chosen.policy, chosen.routing, [&session](bool ok) {
            if (!ok) return session.failWithMessage(app::routingHint(session.state()).value_or(
                       std::string(VPNManager::Text::saveRejected)));
            session.vpn().setMessage(std::string(app::routingSavedText));
            std::printf("%s\n", std::string(app::routingSavedText).c_str());
            session.finish(0);
        });
    });
}

// Confirmation is settled before the app core starts, so a refusal leaves nothing to undo.
int commandRemove(const std::vector<std::string>& args) {
    bool yes = false;
    for (const auto& arg : args) {
        if (arg == "--yes") yes = true;
        else return usage("неизвестный параметр " + arg);
    }
    if (!yes) {
        // With no terminal nobody can answer, and text piped in must not pass for consent. --yes
        // is required then, and the exit code is 2.
        if (!::isatty(STDIN_FILENO)) return usage("без терминала удаление нужно подтвердить параметром --yes");
        std::fprintf(stderr, "Удалить VPN-профиль?\n%s\nУдалить? [y/N] ",
                     std::string(wording::deleteWarning.text).c_str());
        std::string answer;
        // At end of input `answer` stays empty, which matches none of the accepted words and
        // counts as a refusal, with code 1.
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "да") return 1;
    }
    Session session;
    return session.run([&session] {
        auto& vpn = session.vpn();
        if (!vpn.isConfigured()) {
            const auto p = session.state().presentation(session.executor.now());
            return session.fail(p.title + ". " + p.detail);
        }
        // The profile of a running tunnel is not removed; the user has to disconnect first.
        if (vpn.isActive()) return session.fail("Для изменения профиля отключите VPN.");
        vpn.setMessage(std::nullopt);
        // The callback carries no result. Since the message was cleared just before, one present
        // now means that the removal failed.
        vpn.removeProfile([&session] {
            if (session.vpn().message()) return session.fail(*session.vpn().message());
            std::printf("%s\n", session.vpn().statusTitle().c_str());
            session.finish(0);
        });
    });
}

// An address excludes the flag. Neither of them set means that the lookup failed or gave nothing
// usable.
struct Resolution {
    std::optional<std::string> address;
    // Only the tunnel's synthetic addresses came back: while connected the
    // core answers for the system, and the real address stays hidden.
    bool hiddenByTunnel = false;
};

// The first address the system resolver gives for a name, leaving out the
// tunnel's synthetic ones (they stand for the name itself).
Resolution resolve(const std::string& name) {
    // Zeroed because getaddrinfo requires the unused hint fields to be zero or null.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // On failure no list was allocated, so there is nothing to free.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return {};
    Resolution result;
    // Stops at the first usable address, in the order the resolver prefers.
    for (auto* entry = list; entry && !result.address; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // Asks for the numeric form, so no reverse lookup is made. An entry that cannot be written
        // out is skipped.
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const std::string address = text;
        if (address.starts_with("198.18.") || address.starts_with("198.19.") || address.starts_with("fd7a:115c:a1e0:")) {
            result.hiddenByTunnel = true;
            continue;
        }
        result.address = address;
    }
    ::freeaddrinfo(list);
    // A synthetic entry may come before a real one. Once a real address is found, nothing is
    // hidden.
    if (result.address) result.hiddenByTunnel = false;
    return result;
}

// Parses the arguments, resolves the name if needed, then asks the app core to explain the route.
// The lookup blocks, so it is done before the loop starts.
int commandExplain(const std::vector<std::string>& args) {
    bool json = false;
    bool lookup = true;
    std::optional<std::string> target;
    std::optional<std::string> address;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--json") json = true;
        else if (arg == "--no-resolve") lookup = false;
        else if (arg == "--address" && i + 1 < args.size()) address = args[++i];
        else if (!target && !arg.starts_with("--")) target = arg;
        else return usage("неизвестный параметр " + arg);
    }
    if (!target) return usage("explain ожидает имя или адрес");
    bool hidden = false;
    // An IP address needs no lookup, an address given by hand replaces it, and --no-resolve leaves
    // the decision to the name.
    if (!address && lookup && !net::IPAddress::parse(*target)) {
        const auto resolution = resolve(*target);
        address = resolution.address;
        hidden = resolution.hiddenByTunnel;
    }
    Session session;
    return session.run([&session, json, target, address, hidden] {
        // An exception from the core becomes an ordinary failure with its text and code 1, instead
        // of leaving through the loop.
        try {
            auto explanation = app::explainRoute(session.state(), *target, address);
            // Names the address that was used, but not when the target is itself an address, as it
            // would just appear twice.
            if (address && !net::IPAddress::parse(*target)) explanation.reason += " (адрес " + *address + ")";
            // Decided by the name alone: the address may still send the flow
            // the other way when it connects.
            if (hidden) explanation.reason += " (настоящий адрес скрыт туннелем; для проверки по адресу укажите --address)";
            if (json) std::printf("%s\n", cli::explanationJSON(*target, explanation).dump().c_str());
            else std::fputs(cli::explanationText(*target, explanation).c_str(), stdout);
            session.finish(0);
        } catch (const std::exception& error) {
            session.fail(error.what());
        }
    });
}

// Without arguments shows the service settings; with a name and on or off changes one of them and
// then shows both.
int commandSettings(const std::vector<std::string>& args) {
    std::optional<std::pair<std::string, bool>> change;
    if (!args.empty()) {
        // Both words are checked together, so below it is certain that a name other than
        // "autoconnect" is "block-without-vpn".
        if (args.size() != 2 || (args[0] != "autoconnect" && args[0] != "block-without-vpn") ||
            (args[1] != "on" && args[1] != "off")) {
            return usage("settings ожидает autoconnect on|off или block-without-vpn on|off");
        }
        change = std::make_pair(args[0], args[1] == "on");
    }
    Session session;
    // The callbacks copy this plain pointer, while `owned` keeps the object alive. Both are
    // declared outside the closure because the callbacks run after it has returned, and after
    // `session`, so that the controller is destroyed before the manager it uses.
    app::ServicePreferencesController* preferences = nullptr;
    std::unique_ptr<app::ServicePreferencesController> owned;
    return session.run([&] {
        // Built here and not earlier, because the manager exists only once run() has started.
        owned = std::make_unique<app::ServicePreferencesController>(session.vpn());
        preferences = owned.get();
        // Captures the pointer by value, so it must come after the assignment above. It also
        // finishes the command, which makes it the common end of reading and changing.
        auto show = [&session, preferences] {
            const auto& values = preferences->values();
            std::printf("Подключаться автоматически: %s\n", values.autoconnect ? "да" : "нет");
            std::printf("Блокировать интернет без VPN: %s\n", values.blockWithoutVPN ? "да" : "нет");
            // The length is passed explicitly because the text is printed from a pointer and size,
            // not as a null-terminated string.
            if (auto note = preferences->blockingNote()) std::printf("%.*s\n", int(note->size()), note->data());
            session.finish(0);
        };
        preferences->load([&session, preferences, change, show] {
            // load() passes no result to its callback, so success is read from the controller.
            if (!preferences->isLoaded()) {
                return session.fail(std::string(app::ServicePreferencesController::Texts::unavailable));
            }
            if (!change) return show();
            // Starts from the loaded values and alters one field, so the other setting is sent
            // back as it was.
            auto values = preferences->values();
            (change->first == "autoconnect" ? values.autoconnect : values.blockWithoutVPN) = change->second;
            preferences->set(values, [&session, preferences, show](bool ok) {
                if (!ok) return session.fail(preferences->message().value_or(""));
                // Shows the values held by the controller after the save, not the ones requested.
                show();
            });
        });
    });
}

// Prefers the display version over the short one and adds the build when there is one: "1.2" with
// build "34" gives "1.2 (сборка 34)". With neither version the word for unknown takes its place.
std::string bundleVersion(std::string_view identifier) {
    const auto& bundle = BundleInfo::forIdentifier(identifier);
    auto version = bundle.string("ZavoDisplayVersion");
    if (!version) version = bundle.string("CFBundleShortVersionString");
    const auto build = bundle.string("CFBundleVersion");
    return version.value_or("неизвестна") + (build ? " (сборка " + *build + ")" : "");
}

// Joins the kernel data and the distribution name, for example "Linux 6.1.0 x86_64, Debian".
// Either source may be missing; the rest is still used, without a stray comma.
std::string systemDescription() {
    std::string out;
    utsname name{};
    if (::uname(&name) == 0) out = std::string(name.sysname) + " " + name.release + " " + name.machine;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        std::string value = line.substr(12);
        // Strips a surrounding pair of double quotes. The size test keeps a lone quote from
        // counting as both ends, which would make `size() - 2` wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out += (out.empty() ? "" : ", ") + value;
    }
    return out.empty() ? "неизвестна" : out;
}

// Gathers the snapshot, then hands it over; the probe lives as long as the run.
int withProtectionSnapshot(bool readJournal, std::function<int(Session&, app::ProtectionProbe::Result)> use) {
    Session session;
    std::unique_ptr<app::ProtectionProbe> probe;
    const int code = session.run([&] {
        // Needs the manager, so it is built inside the command, but it is held outside because
        // gathering continues after this closure returns.
        probe = std::make_unique<app::ProtectionProbe>(session.vpn(), session.executor);
        probe->gather({readJournal, std::nullopt}, [&session, &use](app::ProtectionProbe::Result result) {
            // The value returned by `use` becomes the exit code of the whole command. Capturing
            // `use` by reference is enough, as this function waits for the loop to end.
            session.finish(use(session, std::move(result)));
        });
    });
    // Released while the session is still alive, since the probe was given its manager and
    // executor.
    probe.reset();
    return code;
}

// Gathers a snapshot without the journal, runs the checks on it and prints them.
int commandDoctor(const std::vector<std::string>& args) {
    bool json = false;
    for (const auto& arg : args) {
        if (arg == "--json") json = true;
        else return usage("неизвестный параметр " + arg);
    }
    return withProtectionSnapshot(false, [json](Session&, app::ProtectionProbe::Result result) {
        const auto checks = app::runProtectionChecks(result.snapshot);
        if (json) std::printf("%s\n", cli::protectionJSON(checks).dump().c_str());
        else std::fputs(cli::protectionText(checks).c_str(), stdout);
        // The exit code carries the overall result, so a script can test it without reading the
        // output.
        return app::allPassed(checks) ? 0 : 1;
    });
}

// Writes a support file from the same snapshot as doctor, this time with the journal. The server
// address is included only on request.
int commandDiagnostics(const std::vector<std::string>& args) {
    bool includeServer = false;
    std::optional<std::string> file;
    for (const auto& arg : args) {
        if (arg == "--include-server") includeServer = true;
        else if (!file && !arg.starts_with("--")) file = arg;
        else return usage("неизвестный параметр " + arg);
    }
    if (!file) return usage("diagnostics ожидает имя файла");
    // Refused before anything is gathered; the write refuses it again.
    struct stat existing {};
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // missing.
    if (::lstat(file->c_str(), &existing) == 0) {
        std::fprintf(stderr, "velkora: файл %s уже существует; укажите новое имя\n", file->c_str());
        return 1;
    }
    return withProtectionSnapshot(true, [&](Session& session, app::ProtectionProbe::Result result) {
        app::SupportSnapshot support;
        char created[64] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // The buffer was zeroed, so the creation time stays an empty string if the local time
        // cannot be obtained. %z adds the offset from UTC, which makes the time readable
        // elsewhere.
        if (::localtime_r(&now, &local)) std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S %z", &local);
        support.createdAt = created;
        support.appVersion = bundleVersion(appBundleIdentifier);
        support.serviceVersion = bundleVersion(extensionBundleIdentifier);
        support.system = systemDescription();
        support.statusTitle = session.vpn().statusTitle();
        // Must run before the next line, which moves the snapshot away.
        support.checks = app::runProtectionChecks(result.snapshot);
        support.protection = std::move(result.snapshot);
        support.journal = std::move(result.journal);
        // A returned text means that the file was not written; it is printed and the code is 1.
        if (auto error = app::writeNewPrivateFile(*file, app::buildSupportBundle(support, includeServer))) {
            std::fprintf(stderr, "velkora: %s\n", error->c_str());
            return 1;
        }
        std::printf("Сведения для поддержки записаны в %s. Ключей и профиля в них нет; %s\n", file->c_str(),
                    includeServer ? "адрес сервера включён." : "адрес сервера скрыт.");
        return 0;
    });
}

}  // namespace

// Removes the command name and passes the rest to one handler, whose return value is the exit
// code.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("");
    const std::string command = args.front();
    args.erase(args.begin());
    ::signal(SIGPIPE, SIG_IGN);
    // Covers exceptions thrown by the commands, so a failure ends with a message and code 1 rather
    // than an abort.
    try {
        if (command == "help" || command == "--help" || command == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (command == "import") return commandImport(args);
        if (command == "connect") return commandConnect(true, args);
        // Matches only when --any-user is the sole argument. With anything beside it the call goes
        // to commandConnect, which rejects the option as unknown.
        if (command == "disconnect" && args == std::vector<std::string>{"--any-user"}) return commandStopAny();
        if (command == "disconnect") return commandConnect(false, args);
        if (command == "status") return commandStatus(args);
        if (command == "remove") return commandRemove(args);
        if (command == "explain") return commandExplain(args);
        if (command == "settings") return commandSettings(args);
        if (command == "doctor") return commandDoctor(args);
        if (command == "diagnostics") return commandDiagnostics(args);
        // The second word is removed as well, so the routing handlers see just their own
        // arguments, with the mode first.
        if (command == "routing") {
            if (args.empty()) return usage("routing ожидает show или set");
            const std::string sub = args.front();
            args.erase(args.begin());
            if (sub == "show") return commandRoutingShow(args);
            if (sub == "set") return commandRoutingSet(args);
            return usage("routing ожидает show или set");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velkora: %s\n", error.what());
        return 1;
    }
    // Reached when no name matched; every recognised command has returned by now.
    return usage("неизвестная команда " + command);
}
