// Threads: the main loop (one thread) runs the control socket and the session
// manager; a second thread applies network settings, which blocks on netlink
// and D-Bus. Providers hand their own work to threads of their own.
#include "service.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "zavo/netext/configuration_store.hpp"
#include "zavo/netext/control_server.hpp"
#include "zavo/netext/session_manager.hpp"
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/authorizer.hpp"
#include "zavo/netext/system/guard.hpp"
#include "zavo/netext/system/service_preferences.hpp"
#include "zavo/netext/system/sleep_watch.hpp"
#include "zavo/netext/system/system_applier.hpp"
#include "zavo/netext/system/wanted_tunnel.hpp"
#include "zavo/log/service_manager.hpp"
#include "zavo/vault/profile_vault_listener.hpp"

namespace zavo::service {

namespace fs = std::filesystem;

namespace {

void logLine(const std::string& text) { std::fprintf(stderr, "zavo-packet-tunnel: %s\n", text.c_str()); }

// Creates `directory` with `mode` if it is missing. An existing one is used as
// it is (it may be a shared directory such as /run) but only when it is ours
// and nobody else can write to it, since a path inside it could otherwise be
// swapped under us.
bool prepareDirectory(const fs::path& directory, mode_t mode) {
    if (::mkdir(directory.c_str(), mode) == 0) return ::chmod(directory.c_str(), mode) == 0;
    if (errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(directory.parent_path(), ec);
        if (::mkdir(directory.c_str(), mode) == 0) return ::chmod(directory.c_str(), mode) == 0;
    }
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether this is the service's first start since the machine booted: the
// runtime directory is emptied by a reboot and kept over the unit's restarts,
// and the boot's identifier is checked as well.
bool firstStartThisBoot(const fs::path& runtimeDirectory) {
    constexpr const char* name = "started-boot";
    const std::string boot = netext::system::currentBootID();
    std::string seen;
    const bool same = netext::system::readSmallFile(runtimeDirectory / name, seen, 64) ==
                          netext::system::ReadResult::ok &&
                      !boot.empty() && seen == boot;
    if (!same) netext::system::writeFileAtomically(runtimeDirectory, name, boot);
    return !same;
}

int64_t millisecondsSince1970() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<gid_t> groupNamed(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 10) return std::nullopt;
        const unsigned long long number = std::stoull(text);
        if (number >= 0xffffffffULL) return std::nullopt;
        return static_cast<gid_t>(number);
    }
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

std::optional<ServiceOptions> parseServiceOptions(const std::vector<std::string>& arguments, std::string& error) {
    ServiceOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (name == "--undo" && !value) {
            options.undoOnly = true;
            continue;
        }
        if (name == "--sleep-bus") {
            if (!value) {
                if (i + 1 >= arguments.size()) {
                    error = "--sleep-bus needs a bus address";
                    return std::nullopt;
                }
                value = arguments[++i];
            }
            options.sleepBusAddress = *value;
            continue;
        }
        fs::path* target = nullptr;
        if (name == "--runtime-dir") {
            target = &options.runtimeDirectory;
        } else if (name == "--state-dir") {
            target = &options.stateDirectory;
        } else if (name != "--start-group") {
            error = "unknown argument: " + arguments[i];
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                error = name + (target ? " needs a directory" : " needs a group");
                return std::nullopt;
            }
            value = arguments[++i];
        }
        if (!target) {
            options.startGroup = groupNamed(*value);
            if (!options.startGroup) {
                error = "no such group: " + *value;
                return std::nullopt;
            }
            continue;
        }
        if (value->empty() || fs::path(*value).is_relative()) {
            error = name + " needs an absolute directory";
            return std::nullopt;
        }
        *target = fs::path(*value).lexically_normal();
    }
    return options;
}

int runService(const ServiceOptions& options, netext::ProviderRegistry providers) {
    ::umask(0077);
    std::signal(SIGPIPE, SIG_IGN);
    if (!prepareDirectory(options.stateDirectory, 0700)) {
        logLine("cannot use the state directory " + options.stateDirectory.string());
        return 1;
    }
    // Sockets inside must be reachable by every local user.
    if (!prepareDirectory(options.runtimeDirectory, 0755)) {
        logLine("cannot use the runtime directory " + options.runtimeDirectory.string());
        return 1;
    }

    // 1. Whatever a crashed predecessor applied goes first, before anything
    //    else touches the network. A tunnel its user still wants (stopped by
    //    a crash, a restart or an upgrade of this boot) keeps its leak guard
    //    until it is back (step 6).
    // The note lives in the runtime directory: gone after a reboot, kept over
    // the unit's restarts (RuntimeDirectoryPreserve=restart).
    // So does a guard its user keeps while no tunnel runs (block without
    // VPN): it is replaced, never lifted, below.
    const auto wanted = netext::system::wantedThisBoot(options.runtimeDirectory);
    std::optional<netext::HeldPreferences> held = netext::system::loadPreferences(options.stateDirectory);
    const auto blocking = [&held] { return held && held->values.blockWithoutVPN; };
    if (auto failure = netext::undoRecordedSettings(options.stateDirectory, wanted.has_value() || blocking())) {
        logLine("network settings left by an earlier run were not fully undone: " + *failure);
    }

    // 2. Tunnel configurations.
    netext::ConfigurationStore store(options.stateDirectory / "configurations");
    for (const auto& problem : store.load()) logLine("tunnel configurations skipped: " + problem);

    asio::io_context io;
    asio::io_context settingsIO;
    auto settingsWork = asio::make_work_guard(settingsIO);
    std::thread settingsThread([&settingsIO] { settingsIO.run(); });

    int status = 0;
    {
        netext::TunnelSessionManager::Dependencies deps;
        deps.executor = io.get_executor();
        deps.settingsExecutor = settingsIO.get_executor();
        deps.store = &store;
        deps.providers = std::move(providers);
        deps.makeApplier = [stateDirectory = options.stateDirectory] {
            return netext::makeSystemSettingsApplier(stateDirectory);
        };
        deps.now = millisecondsSince1970;
        // What guards the machine while no tunnel runs: the blocking guard
        // when its user asked for it, else nothing (a guard kept for a
        // tunnel that then did not come back goes with it). Settings work
        // runs in order on its thread, so no later tunnel's is touched.
        std::optional<netext::WantedTunnel> wantedNow = wanted;
        bool blockingInPlace = false;
        const auto reconcile = [&] {
            if (wantedNow) return;  // the tunnel's own guard holds
            const bool block = blocking();
            asio::post(settingsIO, [&io, &blockingInPlace, block, stateDirectory = options.stateDirectory] {
                std::optional<std::string> failure;
                if (block) {
                    failure = netext::system::applyBlockingGuard(stateDirectory, netext::system::blockingPlan());
                    if (failure) logLine("cannot block the internet without VPN: " + *failure);
                } else {
                    netext::undoRecordedSettings(stateDirectory);
                }
                asio::post(io, [&blockingInPlace, now = block && !failure] { blockingInPlace = now; });
            });
        };
        deps.wantedChanged = [&, runtimeDirectory = options.runtimeDirectory](
                                 const std::optional<netext::WantedTunnel>& now) {
            if (auto e = netext::system::rememberWanted(runtimeDirectory, now)) {
                logLine("cannot note which tunnel is wanted: " + *e);
            }
            wantedNow = now;
            if (now) {
                blockingInPlace = false;  // the tunnel's applier takes it over
            } else {
                reconcile();
            }
        };
        deps.keepGuardWhenEnded = blocking;
        netext::TunnelSessionManager manager(std::move(deps));
        netext::system::AuthorizerOptions authorization;
        authorization.startGroup = options.startGroup;
        auto authorizer = netext::system::makeSystemAuthorizer(authorization);

        netext::ServiceHooks hooks;
        hooks.heldPreferences = [&held] { return held; };
        hooks.holdPreferences = [&, stateDirectory = options.stateDirectory](
                                    const std::optional<netext::HeldPreferences>& next) -> std::optional<std::string> {
            if (auto e = netext::system::storePreferences(stateDirectory, next)) return e;
            const bool blockingChanged = blocking() != (next && next->values.blockWithoutVPN);
            held = next;
            if (blockingChanged) reconcile();
            return std::nullopt;
        };
        // The guard is listed by nft (the kernel's word), on the settings
        // thread since it waits for a program; one listing serves every
        // caller of the same second.
        struct Listing {
            std::chrono::steady_clock::time_point at{};
            std::optional<std::string> table;
        };
        auto listing = std::make_shared<Listing>();
        hooks.diagnose = [&, listing, stateDirectory = options.stateDirectory](
                             uid_t caller, std::function<void(netext::control::Diagnosis)> done) {
            netext::control::Diagnosis diagnosis;
            diagnosis.blocking = blockingInPlace && !wantedNow;
            diagnosis.tunnelWanted = wantedNow && wantedNow->owner == caller;
            // The record names the server: only its user (or root) sees it.
            const bool ownsRecord = caller == 0 || (wantedNow && wantedNow->owner == caller) ||
                                    (!wantedNow && held && held->owner == caller);
            asio::post(settingsIO, [listing, diagnosis, ownsRecord, stateDirectory, done = std::move(done)]() mutable {
                const auto now = std::chrono::steady_clock::now();
                if (now - listing->at > std::chrono::seconds(1)) {
                    listing->table = netext::system::listGuardTable();
                    listing->at = now;
                }
                diagnosis.guardInPlace = listing->table.has_value();
                diagnosis.guardRules = listing->table.value_or("");
                std::string record;
                if (ownsRecord && netext::system::readSmallFile(stateDirectory / netext::system::kRecordFileName, record,
                                                                1 << 20) == netext::system::ReadResult::ok) {
                    diagnosis.settingsRecord = std::move(record);
                }
                done(std::move(diagnosis));
            });
        };

        std::unique_ptr<netext::ControlServer> control;
        std::unique_ptr<ProfileVaultListener> vault;
        try {
            // 3. The control socket (the platform's "system extension mode").
            control = std::make_unique<netext::ControlServer>(io, options.runtimeDirectory / "netext.sock", manager,
                                                              *authorizer, netext::ControlServer::defaultMaxQueuedBytes,
                                                              netext::ControlLimits{}, &hooks);

            // 4. The profile vault, kept until the loop ends. Missing bundle
            //    keys stop the process here: it cannot work without them.
            vault = startProfileVaultListener(io, options.runtimeDirectory, options.stateDirectory / "keychain");
        } catch (const std::system_error& e) {
            logLine(std::string("cannot serve the control socket or the profile vault: ") + e.what());
            status = 1;
        }

        if (status == 0) {
            asio::signal_set signals(io, SIGTERM, SIGINT);
            bool stopping = false;
            std::function<void(std::error_code, int)> onSignal = [&](std::error_code ec, int) {
                if (ec) return;
                if (stopping) {
                    io.stop();  // a second signal does not wait for the provider
                    return;
                }
                stopping = true;
                log::notifyServiceManager("STOPPING=1");
                control.reset();  // no new requests while the tunnel stops
                manager.shutdown([&io] { io.stop(); });
                signals.async_wait(onSignal);
            };
            signals.async_wait(onSignal);
            // Both sockets listen: a start through systemd (Type=notify)
            // completes only now, so whoever started the unit can connect.
            logLine("ready: control socket " + (options.runtimeDirectory / "netext.sock").string() +
                    ", profile vault " + vault->socketPath().string());
            log::notifyServiceManager("READY=1");
            // 6. The tunnel wanted before the restart comes back by itself;
            //    at the first start of a boot, the one its user asked to
            //    connect by itself. Else the machine is guarded as asked.
            // Starts the holder's tunnel when they asked to connect by itself;
            // false when it did not start.
            const auto connectByItself = [&](const char* when) {
                if (!held || !held->values.autoconnect) return false;
                if (auto error = manager.startTunnel(held->owner, held->identifier, std::nullopt)) {
                    logLine(std::string("the tunnel to connect by itself does not start ") + when + ": " +
                            error->localizedDescription);
                    return false;
                }
                logLine(std::string("connecting by itself ") + when + " the tunnel of user " +
                        std::to_string(held->owner));
                return true;
            };
            const bool booting = firstStartThisBoot(options.runtimeDirectory);
            if (!wanted && !(booting && connectByItself("at boot"))) reconcile();
            if (wanted) {
                if (auto error = manager.startTunnel(wanted->owner, wanted->identifier, std::nullopt)) {
                    logLine("the tunnel wanted before the restart does not start again: " +
                            error->localizedDescription);
                    netext::system::rememberWanted(options.runtimeDirectory, std::nullopt);
                    wantedNow.reset();
                    reconcile();
                } else {
                    logLine("bringing back the tunnel wanted before the restart, of user " +
                            std::to_string(wanted->owner));
                }
            }
            // Sleep and wake: a configuration that asks for it disconnects
            // before sleep; after resume the tunnel its user asked to
            // connect by itself comes up again.
            const auto onSleep = [&](bool sleeping) {
                if (sleeping) {
                    if (!wantedNow) return;
                    // Copied: the stop may forget the wanted tunnel at once.
                    const netext::WantedTunnel running = *wantedNow;
                    for (const auto& entry : manager.loadAll(running.owner)) {
                        const auto& protocol = entry.configuration.protocolConfiguration;
                        if (entry.configuration.identifier == running.identifier && protocol &&
                            protocol->disconnectOnSleep) {
                            logLine("disconnecting for sleep, as the configuration asks");
                            manager.stopTunnel(running.owner, running.identifier);
                            break;
                        }
                    }
                    return;
                }
                if (!wantedNow) connectByItself("after resume");
            };
            auto sleepWatch = netext::system::SleepWatch::start(
                [&io, onSleep](bool sleeping) { asio::post(io, [onSleep, sleeping] { onSleep(sleeping); }); },
                options.sleepBusAddress);
            // 7. The main loop.
            io.run();
            sleepWatch.reset();
        }
        control.reset();
        vault.reset();  // on this thread, with the loop stopped
    }
    settingsWork.reset();
    settingsThread.join();
    return status;
}

int undoLeftSettings(const ServiceOptions& options) {
    ::umask(0077);
    // Everything goes, the leak guard of a wanted tunnel too: nothing is to
    // come back (the package is being removed).
    netext::system::rememberWanted(options.runtimeDirectory, std::nullopt);
    if (auto failure = netext::undoRecordedSettings(options.stateDirectory)) {
        logLine("network settings left by the service were not fully undone: " + *failure);
        return 1;
    }
    return 0;
}

}  // namespace zavo::service
