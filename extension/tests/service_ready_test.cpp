// The service tells systemd it is ready (Type=notify) only once both of its
// sockets listen: a program that started the unit connects at once, and a
// "ready" sent any earlier would let it find no socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "service.hpp"
#include "zavo/test_support/scratch_directory.hpp"

namespace zavo::service {
namespace {

namespace fs = std::filesystem;

void writeBundle(const fs::path& directory, const std::string& identifier, const fs::path& program) {
    std::ofstream(directory / (identifier + ".json"))
        << R"({"CFBundleIdentifier": ")" << identifier
        << R"(", "CFBundleVersion": "0.1.0", "CFBundleShortVersionString": "0.1.0", "ZavoDisplayVersion": "0.1.0",)"
        << R"( "ZavoTeamIdentifier": "ZAVOVPN001", "ZavoMachService": "ZAVOVPN001.com.zavovpn.ZavoMac.vault",)"
        << R"( "ZavoKeychainAccessGroup": "ZAVOVPN001.com.zavovpn.ZavoMac", "ZavoExecutables": [")"
        << program.string() << R"("]})";
}

// The next datagram on `fd` within five seconds, or "" without one.
std::string nextState(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(ServiceReadiness, ReadyOnlyOnceBothSocketsListenAndStoppingOnTheWayOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "the vault's item store is root's";
    test_support::ScratchDirectory scratch("zavo-ready");
    const fs::path bundles = scratch.path() / "bundles";
    fs::create_directories(bundles);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    writeBundle(bundles, "com.zavovpn.ZavoMac", self);
    writeBundle(bundles, "com.zavovpn.ZavoMac.PacketTunnelSystem", self);
    ::setenv("ZAVO_BUNDLE_DIR", bundles.c_str(), 1);

    // systemd's side: a datagram socket named by NOTIFY_SOCKET.
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string notifyPath = (scratch.path() / "notify").string();
    ASSERT_LT(notifyPath.size(), sizeof address.sun_path);
    notifyPath.copy(address.sun_path, notifyPath.size());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);

    ServiceOptions options;
    options.runtimeDirectory = scratch.path() / "run";
    options.stateDirectory = scratch.path() / "state";
    int status = -1;
    std::thread service([&] { status = runService(options, {}); });

    const std::string ready = nextState(notify);
    // What the service had made by the time it said so.
    const bool control = fs::exists(options.runtimeDirectory / "netext.sock");
    const bool vault = fs::exists(options.runtimeDirectory / "ZAVOVPN001.com.zavovpn.ZavoMac.vault.sock");
    EXPECT_EQ(ready, "READY=1");
    EXPECT_TRUE(control);
    EXPECT_TRUE(vault);

    std::raise(SIGTERM);  // what systemd sends to stop it
    EXPECT_EQ(nextState(notify), "STOPPING=1");
    service.join();
    EXPECT_EQ(status, 0);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("ZAVO_BUNDLE_DIR");
    ::close(notify);
}

}  // namespace
}  // namespace zavo::service
