/*
 * Checks both outputs of the logger: the escaped line on a stdio stream and the fields sent to the
 * journal. The stream tests write to a temporary file or call fallbackLine() directly, and the
 * selection test binds a socket in a temporary directory. The journal entry test works in a forked
 * child, because it has to mount over /run to own the fixed socket path. The child reports through
 * its exit code, which the parent turns into a skip, a pass or a failure.
 */
#include "zavo/log/logger.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace zavo::log {
namespace {

// The logger's writes leave the position at the end of the file, so reading has to start with a
// rewind.
std::string readAll(std::FILE* file) {
    std::rewind(file);
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

TEST(Logger, StderrWithoutJournal) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    Logger logger(kPacketTunnelSubsystem, kTransportCategory, {"/nonexistent/journal/socket", sink});
    EXPECT_FALSE(logger.usesJournal());
    logger.error("Tunnel configuration was rejected");
    // Printf conversions in a message must come out unchanged, which shows that the text is not
    // used as a format.
    logger.log(Level::info, "%s%n %x");
    EXPECT_EQ(readAll(sink),
              "com.zavovpn.ZavoMac.PacketTunnel [transport] error: Tunnel configuration was rejected\n"
              "com.zavovpn.ZavoMac.PacketTunnel [transport] info: %s%n %x\n");
    std::fclose(sink);
}

TEST(Logger, OneMessageStaysOneLine) {
    // The NUL case gives its length, 3 + 1 + 4 = 8, because a string built from the bare literal
    // would stop after "nul". The Cyrillic case checks that bytes above 0x7f are left alone.
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"plain", "plain"},
        {"two\nlines", "two\\x0alines"},
        {"forged\ncom.zavovpn.ZavoMac.PacketTunnel [transport] error: x", "forged\\x0acom.zavovpn.ZavoMac.PacketTunnel [transport] error: x"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"Некорректный MTU: 9001", "Некорректный MTU: 9001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fallbackLine("s", "c", Level::notice, c.message), "s [c] notice: " + c.shown + "\n");
    }
}

TEST(Logger, JournalWhenItsSocketExists) {
    // Only whether a socket is there decides; a plain file is not journald.
    char pattern[] = "/tmp/zavo-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto socketPath = dir / "socket";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // bind() creates the socket file. Nothing has to read from it, since the constructor only
    // looks at the file's type.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(Logger("s", "c", {socketPath.string(), nullptr}).usesJournal());
    std::FILE* plain = std::fopen((dir / "file").c_str(), "w");
    std::fclose(plain);
    EXPECT_FALSE(Logger("s", "c", {(dir / "file").string(), nullptr}).usesJournal());
    ::close(fd);
    std::filesystem::remove_all(dir);
}

// The journald path for real: in a private mount namespace of a child, a
// datagram socket of ours stands where journald's would be, and the entry
// the logger sends is read back field by field.
TEST(Logger, JournalEntryCarriesTheFields) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in each branch, so it does not go on to run the other tests
    // or the parent's exit handlers.
    if (child == 0) {
        // Making the mounts private first keeps the tmpfs on /run from spreading to the parent's
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) {
            ::_exit(77);
        }
        ::mkdir("/run/systemd", 0755);
        ::mkdir("/run/systemd/journal", 0755);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/run/systemd/journal/socket");
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(78);
        // The socket has to be bound before this line, because the constructor decides then
        // whether the journal is used.
        const Logger logger = packetTunnelLogger();
        if (!logger.usesJournal()) ::_exit(1);
        logger.error("Tunnel configuration was rejected");
        char buffer[4096];
        // A local datagram is already queued when the send returns, so a missing entry fails at
        // once instead of blocking the test.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) ::_exit(2);
        const std::string entry(buffer, static_cast<size_t>(n));
        // The newline at the end of each pattern pins the whole value: "PRIORITY=3" alone would
        // also match "PRIORITY=30".
        for (const char* field : {"MESSAGE=Tunnel configuration was rejected\n", "PRIORITY=3\n",
                                  "SUBSYSTEM=com.zavovpn.ZavoMac.PacketTunnel\n", "CATEGORY=transport\n"}) {
            if (entry.find(field) == std::string::npos) ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Only 77 skips. A failed bind exits with 78 and counts as a failure below.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespaces are unavailable";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no journal seen, 2: nothing sent, 3: a field is missing";
}

TEST(Logger, PacketTunnelLoggerNames) {
    const Logger logger = packetTunnelLogger();
    EXPECT_EQ(logger.subsystem(), "com.zavovpn.ZavoMac.PacketTunnel");
    EXPECT_EQ(logger.category(), "transport");
}

}  // namespace
}  // namespace zavo::log
