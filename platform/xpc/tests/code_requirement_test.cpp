/*
 * Checks how a process is matched against a requirement, made of an identifier and a team, and
 * against a bundle that lists registered programs. The text form is tested on plain strings; the
 * rest uses real processes and Unix sockets and is skipped without root. IdentityService does the
 * check when it accepts a connection and answers with the outcome as a number, which outcomeOf()
 * reads from the output of the peer it started. Other tests take a service without the tracing
 * capability, a peer that has died, and a client that judges the service. Listeners are built and
 * destroyed on the loop's thread.
 */
#include "zavo/xpc/code_requirement.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>

#include "test_support.hpp"
#include "zavo/xpc/call_channel.hpp"
#include "zavo/xpc/listener.hpp"

namespace zavo::xpc {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(CodeRequirement, TextAndParseAreExactInverses) {
    const CodeRequirement requirement{"com.zavovpn.ZavoMac", "ABCDE12345"};
    // The string is spelled out because a round trip alone would still pass if text() and parse()
    // changed their wording together.
    EXPECT_EQ(requirement.text(),
              "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"ABCDE12345\"");
    EXPECT_EQ(CodeRequirement::parse(requirement.text()), requirement);
}

TEST(CodeRequirement, ParseRefusesEverythingElse) {
    // Near misses are refused, not repaired: blanks are not trimmed, and an unclosed quote or a
    // quote, backslash or newline inside the identifier is an error. The last entry catches a
    // parser that runs to the final quote, which would take everything from A to B as one team.
    const std::vector<std::string> bad = {
        "",
        "anchor apple generic and identifier \"com.zavovpn.ZavoMac\"",
        "anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
        "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"\"",
        "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"ABCDE12345\" ",
        "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"ABCDE12345",
        " anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
        "anchor apple generic and identifier \"a\"b\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
        "anchor apple generic and identifier \"a\\b\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
        "anchor apple generic and identifier \"a\nb\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
        "anchor apple generic and identifier \"x\" and certificate leaf[subject.OU] = \"A\" and certificate leaf[subject.OU] = \"B\"",
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(CodeRequirement::parse(text)) << text;
    }
}

BundleInfo bundleFor(const std::string& identifier, const std::string& team, std::vector<std::string> programs) {
    return BundleInfo({{"CFBundleIdentifier", identifier},
                       {"ZavoTeamIdentifier", team},
                       {std::string(BundleInfo::executablesKey), std::move(programs)}});
}

// A service that checks each caller against a requirement and answers with
// the outcome, so the check runs on real processes and real sockets.
class IdentityService {
public:
    // The accept handler captures this, so the service must stay at one address and outlive its
    // listener. The requirement and the bundle are in place before the listener exists.
    IdentityService(LoopThread& loop, const fs::path& path, CodeRequirement requirement, BundleInfo bundle)
        : loop_(loop), requirement_(std::move(requirement)), bundle_(std::move(bundle)) {
        listener_ = loop.run([&] {
            return std::make_unique<Listener>(loop.io(), path, Listener::Options{}, [this](const std::shared_ptr<Connection>& c) {
                // Checked once, on acceptance. The result is copied into the request handler, so a
                // request gets the answer from connection time, whatever its body says.
                const auto result = checkCodeIdentity(c->peer(), requirement_, bundle_);
                auto channel = CallChannel::attach(c);
                channel->setRequestHandler([result](Bytes, CallChannel::Responder responder) {
                    responder.reply(bytes(std::to_string(static_cast<int>(result))));
                });
                return true;
            });
        });
    }
    ~IdentityService() {
        // Runs before the members are destroyed, so the listener is gone before the requirement
        // and the bundle that its handler reads.
        loop_.run([this] { listener_.reset(); return 0; });
    }

private:
    LoopThread& loop_;
    CodeRequirement requirement_;
    BundleInfo bundle_;
    std::unique_ptr<Listener> listener_;
};

class CodeIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: registered programs must be owned by root";
        }
    }
    // The copies hold the same bytes, so only path, owner and mode tell them apart. The explicit
    // chmod() makes the result independent of the umask and of the original's mode.
    fs::path copyOfPeer(const std::string& name, mode_t mode, uid_t owner = 0) {
        const auto copy = dir_.path() / name;
        fs::copy_file(ZAVO_XPC_TEST_PEER, copy, fs::copy_options::overwrite_existing);
        EXPECT_EQ(::chown(copy.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
        return copy;
    }
    // Each call has its own loop and service, and the program runs as a separate process, so the
    // peer being judged is that program and not this test. The service is declared after the loop
    // and so destroyed first, while the loop can still run its cleanup.
    std::string outcomeOf(const fs::path& program, const BundleInfo& bundle,
                          CodeRequirement requirement = {"com.zavovpn.ZavoMac", "ABCDE12345"}) {
        LoopThread loop;
        const auto socket = dir_.path() / "identity.sock";
        IdentityService service(loop, socket, std::move(requirement), bundle);
        const auto result = runProgram(program, {socket.string(), "who"});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }
    static std::string expect(CodeIdentityResult result) { return std::to_string(static_cast<int>(result)); }

    ScratchDirectory dir_;
};

TEST_F(CodeIdentity, OnlyTheRegisteredRootOwnedProgramOfTheRightBundlePasses) {
    const std::string registered = ZAVO_XPC_TEST_PEER;
    const auto copy = copyOfPeer("peer-copy", 0755);
    // 0775 adds the group's write bit (020) to 0755, and 0757 adds the one for others (002);
    // either alone must lead to a refusal.
    const auto groupWritable = copyOfPeer("peer-group-writable", 0775);
    const auto otherWritable = copyOfPeer("peer-other-writable", 0757);
    const auto userOwned = copyOfPeer("peer-user-owned", 0755, 1000);

    struct Case {
        const char* name;
        fs::path program;
        BundleInfo bundle;
        CodeIdentityResult expected;
    };
    // Apart from the empty bundle, each failing case breaks a single condition. The three unsafe
    // copies are registered under their own paths, so a missing registration cannot explain their
    // refusal. The empty bundle lists no program either, yet gives bundleMismatch: a wrong bundle
    // outranks a missing registration. An absent path and a relative one in the list must not hide
    // the valid entry after them.
    const std::vector<Case> cases = {
        {"registered", registered, bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {registered}),
         CodeIdentityResult::satisfied},
        {"registered among others", registered,
         bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {"/nonexistent/velkora", "relative", registered}),
         CodeIdentityResult::satisfied},
        {"a copy elsewhere", copy, bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {registered}),
         CodeIdentityResult::notRegistered},
        {"group-writable", groupWritable,
         bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {groupWritable.string()}),
         CodeIdentityResult::unsafeExecutable},
        {"other-writable", otherWritable,
         bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {otherWritable.string()}),
         CodeIdentityResult::unsafeExecutable},
        {"owned by a user", userOwned, bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {userOwned.string()}),
         CodeIdentityResult::unsafeExecutable},
        {"other team", registered, bundleFor("com.zavovpn.ZavoMac", "ZZZZZ99999", {registered}),
         CodeIdentityResult::bundleMismatch},
        {"other identifier", registered,
         bundleFor("com.zavovpn.ZavoMac.PacketTunnelSystem", "ABCDE12345", {registered}),
         CodeIdentityResult::bundleMismatch},
        {"empty bundle", registered, BundleInfo{}, CodeIdentityResult::bundleMismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf(c.program, c.bundle), expect(c.expected)) << c.name;
    }
}

// The service runs without the power to trace other processes: another
// user's program is still known for what it is.
TEST_F(CodeIdentity, AnotherUsersProgramIsKnownWithoutTheTracingCapability) {
    ::chmod(dir_.path().c_str(), 0755);
    const std::string registered = ZAVO_XPC_TEST_PEER;
    const auto socket = dir_.path() / "untraced.sock";
    const auto bundle = bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {registered});
    // The capability is given up in a child, so this process and later tests keep it. The child
    // leaves through _exit(), since returning would carry on the test run in a second process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
        // CAP_SYS_PTRACE is 19, so its bit, 0x80000, lies in the first of the two 32-bit blocks.
        // The sets were read first so that capset() changes this one bit and leaves the others as
        // they were.
        const unsigned bit = 1u << CAP_SYS_PTRACE;
        data[0].effective &= ~bit;
        data[0].permitted &= ~bit;
        data[0].inheritable &= ~bit;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
        // Linux keeps capabilities per thread and new threads inherit them. The loop therefore
        // starts after the drop; otherwise its thread, which does the check, would still hold the
        // capability.
        LoopThread loop;
        IdentityService service(loop, socket, CodeRequirement{"com.zavovpn.ZavoMac", "ABCDE12345"}, bundle);
        ::chmod(socket.c_str(), 0666);  // as the vault's socket: anyone may connect
        const auto result = runProgram(registered, {socket.string(), "who"}, 64013);
        // The offset keeps the peer's own exit codes apart from 10 to 14: a peer that exits with 2
        // shows up as 102.
        if (result.exitCode != 0) ::_exit(100 + result.exitCode);
        if (result.output == expect(CodeIdentityResult::executableHidden)) ::_exit(13);
        ::_exit(result.output == expect(CodeIdentityResult::satisfied) ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: capabilities, 100+N: the peer failed with N, 13: hidden, 14: other outcome";
}

TEST_F(CodeIdentity, APeerThatHasExitedNeverPasses) {
    LoopThread loop;
    const auto socket = dir_.path() / "gone.sock";
    // Set on the loop's thread and awaited by the test. A promise takes one value, so a single
    // peer may connect.
    std::promise<std::shared_ptr<Connection>> accepted;
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), socket, Listener::Options{}, [&](const std::shared_ptr<Connection>& c) {
            accepted.set_value(c);
            return true;
        });
    });
    const std::string registered = ZAVO_XPC_TEST_PEER;
    const pid_t child = ::fork();
    if (child == 0) {
        std::array<char, 256> path{};
        std::copy(socket.native().begin(), socket.native().end(), path.begin());
        char* argv[] = {const_cast<char*>(registered.c_str()), path.data(), const_cast<char*>("x"), nullptr};
        ::execv(registered.c_str(), argv);
        ::_exit(71);
    }
    // Blocks until the peer connects. That is done by the program execv() loaded, so the
    // executable seen below is no longer this test's own.
    auto connection = accepted.get_future().get();
    // While it runs, it is the registered program; once it is gone, whatever
    // later holds its pid, it is nobody.
    const auto bundle = bundleFor("com.zavovpn.ZavoMac", "ABCDE12345", {registered});
    const CodeRequirement requirement{"com.zavovpn.ZavoMac", "ABCDE12345"};
    EXPECT_EQ(checkCodeIdentity(connection->peer(), requirement, bundle), CodeIdentityResult::satisfied);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped, so its pid is free for another process. The requirement and the
    // bundle are the ones that passed above, so the refusal is due to the exit alone.
    EXPECT_FALSE(connection->peer().alive());
    EXPECT_FALSE(connection->peer().executable());
    EXPECT_EQ(checkCodeIdentity(connection->peer(), requirement, bundle), CodeIdentityResult::peerUnavailable);
    connection->invalidate();
    loop.run([&] { listener.reset(); return 0; });
}

TEST_F(CodeIdentity, APrivilegedServiceIsRootOnASocketOnlyRootCouldMake) {
    const auto runtime = dir_.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0755));
    ::chmod(dir_.path().c_str(), 0755);
    const auto socket = runtime / "service.sock";
    // The service is this very process, so its own resolved path is the program to register.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const CodeRequirement requirement{"com.zavovpn.ZavoMac.PacketTunnelSystem", "ABCDE12345"};
    const auto registered = bundleFor(requirement.identifier, "ABCDE12345", {self});

    // Seen by a user, the executable is hidden: root on a root-made socket is
    // what is left. The user's process is forked while this one has a single
    // thread (a fork beside running threads can hang in the child, as under
    // ThreadSanitizer), and goes on once the service listens.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // The child has closed its copy of the write end, so if the parent ends early it reads end
        // of file and exits with 69 instead of waiting forever.
        if (::read(go[0], &byte, 1) != 1) ::_exit(69);
        // The group goes first: after setuid() the process may no longer change it.
        if (::setgid(500) != 0 || ::setuid(500) != 0) ::_exit(70);
        asio::io_context io;
        std::error_code error;
        auto connection = Connection::connect(io, socket, {}, error);
        if (!connection) ::_exit(71);
        bool hidden = false;
        // Makes sure that the result below rests on the socket: the executable must be missing,
        // and missing because it is hidden.
        if (connection->peer().executable(&hidden) || !hidden) ::_exit(72);
        ::_exit(checkPrivilegedService(connection->peer(), socket, requirement, registered) ==
                        CodeIdentityResult::satisfied
                    ? 0
                    : 73);
    }
    ::close(go[0]);

    LoopThread loop;
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), socket, Listener::Options{fs::perms(0666), 1024},
                                          [](const std::shared_ptr<Connection>&) { return true; });
    });
    // The identifier and the team match, so the program's path is all that differs. Since root can
    // see the executable, a root-made socket does not make up for it.
    const auto elsewhere = bundleFor(requirement.identifier, "ABCDE12345", {"/usr/libexec/zavo/zavo-packet-tunnel"});
    auto check = [&](const BundleInfo& bundle) {
        std::error_code error;
        auto connection = Connection::connect(loop.io(), socket, {}, error);
        EXPECT_TRUE(connection) << error.message();
        const auto result = checkPrivilegedService(connection->peer(), socket, requirement, bundle);
        connection->invalidate();
        return result;
    };
    // Seen by root, the executable counts too.
    EXPECT_EQ(check(registered), CodeIdentityResult::satisfied);
    EXPECT_EQ(check(elsewhere), CodeIdentityResult::notRegistered);
    // The user's turn.
    const char byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    ::close(go[1]);
    // The child must finish before the directory is opened to all below, or its own check could
    // see the changed mode.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A directory others could write to proves nothing about who made the socket.
    fs::permissions(runtime, fs::perms(0777));
    // The bundle is the one that passed above; the directory's mode is the only change.
    EXPECT_EQ(check(registered), CodeIdentityResult::notPrivileged);
    loop.run([&] { listener.reset(); return 0; });
}

}  // namespace
}  // namespace zavo::xpc
