// awg-peer: the tunnel device on a Linux TUN, configured through the
// userspace configuration protocol on /var/run/wireguard/<interface>.sock.
//
//   awg-peer [-f|--foreground] [--config FILE] [--under-load] INTERFACE
//
// Like other userspace WireGuard implementations it creates the TUN named
// INTERFACE and its configuration socket, then waits to be configured (wg
// set/setconf work against it); --config applies a file at start. Without
// -f it detaches once ready. It stops on SIGINT/SIGTERM or when the TUN
// interface is deleted. --under-load (for labs) makes it answer every
// initiation as a responder under load does: with a cookie reply first.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config_file.hpp"
#include "uapi_server.hpp"
#include "zavo/awg/linux_tun.hpp"
#include "zavo/awg/linux_udp.hpp"
#include "zavo/awg/tunnel_device.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: awg-peer [-f|--foreground] [--config FILE] [--under-load] INTERFACE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    bool underLoad = false;
    std::string configPath;
    std::string interfaceName;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-f" || arg == "--foreground") {
            foreground = true;
        } else if (arg == "--under-load") {
            underLoad = true;
        } else if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (interfaceName.empty()) {
            interfaceName = arg;
        } else {
            return usage();
        }
    }
    if (interfaceName.empty()) return usage();

    std::string configBody;
    if (!configPath.empty()) {
        std::ifstream in(configPath);
        if (!in) {
            std::fprintf(stderr, "awg-peer: cannot read %s\n", configPath.c_str());
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        const auto body = zavo::awgpeer::setRequestFromFile(text.str(), error);
        if (!body) {
            std::fprintf(stderr, "awg-peer: %s: %s\n", configPath.c_str(), error.c_str());
            return 1;
        }
        configBody = *body;
    }

    // Detach before creating anything, and report readiness through a pipe so
    // the parent's exit status says whether the device came up.
    int ready[2] = {-1, -1};
    if (!foreground) {
        if (::pipe(ready) != 0) return 1;
        const pid_t child = ::fork();
        if (child < 0) return 1;
        if (child > 0) {
            ::close(ready[1]);
            char status = 1;
            if (::read(ready[0], &status, 1) != 1) status = 1;
            return status;
        }
        ::close(ready[0]);
        ::setsid();
    }
    auto signalReady = [&](char status) {
        if (ready[1] >= 0) {
            if (::write(ready[1], &status, 1) != 1) { /* the parent is gone; nothing to tell */ }
            ::close(ready[1]);
            ready[1] = -1;
        }
    };

    asio::io_context loop;
    std::string error;
    auto tun = zavo::awg::LinuxTun::create(loop, interfaceName, error);
    if (!tun) {
        std::fprintf(stderr, "awg-peer: %s\n", error.c_str());
        signalReady(1);
        return 1;
    }
    zavo::awg::Logger logger;
    logger.error = [](const std::string& m) { std::fprintf(stderr, "awg-peer: %s\n", m.c_str()); };
    zavo::awg::TunnelDevice device(loop, std::move(tun), std::make_unique<zavo::awg::LinuxUDPTransport>(loop), logger);

    device.forceUnderLoad(underLoad);
    if (!configBody.empty()) {
        const auto result = device.ipcSet(configBody);
        if (!result.ok()) {
            std::fprintf(stderr, "awg-peer: configuration refused (errno %d): %s\n", result.errnoValue,
                         result.message.c_str());
            signalReady(1);
            return 1;
        }
    }
    if (!device.up()) {
        signalReady(1);
        return 1;
    }

    zavo::awgpeer::UAPIServer server(loop, device);
    if (!server.listen("/var/run/wireguard/" + interfaceName + ".sock", error)) {
        std::fprintf(stderr, "awg-peer: %s\n", error.c_str());
        signalReady(1);
        return 1;
    }

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code, int) { loop.stop(); });
    // The TUN going away (ip link del) ends the device, as with other
    // userspace implementations.
    asio::steady_timer watchdog(loop);
    std::function<void()> checkInterface = [&] {
        watchdog.expires_after(std::chrono::seconds(1));
        watchdog.async_wait([&](std::error_code ec) {
            if (ec) return;
            const std::string path = "/sys/class/net/" + interfaceName;
            if (::access(path.c_str(), F_OK) != 0) {
                loop.stop();
                return;
            }
            checkInterface();
        });
    };
    checkInterface();

    if (!foreground) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    signalReady(0);
    loop.run();
    server.stop();
    device.close();
    return 0;
}
