// The app core wired to this machine: the service's control socket, the
// profile vault, the earlier edition's store, and service activation through
// the direct backend. The desktop app and the command line each build one
// on their own main executor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "zavo/app/main_thread_tunnel_control.hpp"
#include "zavo/app/platform_collaborators.hpp"
#include "zavo/app/vpn_manager.hpp"
#include "zavo/netext/tunnel_control.hpp"
#include "zavo/sysext/direct_backend.hpp"
#include "zavo/sysext/systemd_backend.hpp"

namespace zavo::app {

class SystemApp {
public:
    struct Options {
        // Where the app must run from; empty: the directory the app's bundle
        // description registers its programs in.
        std::filesystem::path programDirectory;
        // The running program; empty: /proc/self/exe.
        std::filesystem::path applicationPath;
        // The application's became-active notification, if it has one.
        std::function<void(std::function<void()>)> observeActivation;
    };

    SystemApp(MainExecutor& executor, Options options);
    VPNManager& manager() { return *manager_; }

    // systemd when it runs this machine (unless ZAVO_SERVICE_BACKEND=direct),
    // else the direct backend.
    static bool useSystemd();

    // The app's own directory as configured at build time, if it was.
    static std::filesystem::path configuredProgramDirectory();

private:
    std::unique_ptr<netext::SocketTunnelControl> socketControl_;
    std::unique_ptr<MainThreadTunnelControl> control_;
    std::unique_ptr<DirectProfileVault> vault_;
    KeychainLegacyStore legacy_;
    std::shared_ptr<sysext::DirectBackend> direct_;
    std::shared_ptr<sysext::SystemdBackend> systemd_;
    std::unique_ptr<VPNManager> manager_;
};

}  // namespace zavo::app
