/*
 * Runs DirectBackend against real files, sockets and processes in a temporary directory that each
 * test gets afresh. A small script plays the service: it records its pid, which TearDown uses to
 * stop it, and opens the socket that the backend probes. Several cases depend on the user running
 * them: some need root, and some fork a child that drops root and reports through its exit status.
 */
#include "zavo/sysext/direct_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace zavo::sysext {
namespace {

namespace code = SystemExtensionErrorCode;

struct DirectBackendTest : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        // mkdtemp writes the chosen name into this buffer, so it has to be a modifiable array.
        char pattern[] = "/tmp/zavo-sysext-XXXXXX";
        dir = ::mkdtemp(pattern);
        ::chmod(dir.c_str(), 0755);  // the unprivileged cases must see the program
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "state");
    }
    void TearDown() override {
        // The fake service writes its pid; end exactly that process.
        std::ifstream pidFile(dir / "run" / "pid");
        // If the pid file is missing or unreadable, this stays at or becomes 0. The check for pid
        // > 1 matters because kill with 0 would signal the test's own process group, and 1 is
        // init.
        pid_t pid = 0;
        if (pidFile >> pid && pid > 1) ::kill(pid, SIGTERM);
        std::filesystem::remove_all(dir);
    }
    // A stand-in service program: opens the control socket and records its pid.
    std::filesystem::path program(mode_t mode = 0755) {
        // In the script $1 is "--runtime-dir" and $2 the directory, following the argument order
        // in activate. exec keeps the shell's pid, so the recorded pid is that of the Python
        // process. The mode is set after writing, so the umask does not alter it.
        const auto path = dir / "service";
        std::ofstream(path) << "#!/bin/sh\n"
                               "echo $$ > \"$2/pid\"\n"
                               "exec python3 -c 'import socket,sys,time\n"
                               "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1]+\"/netext.sock\")\n"
                               "s.listen()\ntime.sleep(30)' \"$2\"\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    DirectBackend backend(std::filesystem::path programPath) {
        // Posted callbacks run at once, on whichever thread posts them.
        return DirectBackend([](std::function<void()> f) { f(); },
                             {programPath, dir / "run", dir / "state", std::chrono::milliseconds(5000)});
    }
};

TEST_F(DirectBackendTest, MissingOrUntrustedProgramsAreRefused) {
    EXPECT_EQ(backend(dir / "nothing").activate().code, code::extensionNotFound);
    // A directory exists but is not a regular file, so it counts as not found.
    EXPECT_EQ(backend(dir).activate().code, code::extensionNotFound);
    // 0775 adds group write and 0757 adds write for others. Run as root, these isolate the mode
    // check, as the owner is already right.
    EXPECT_EQ(backend(program(0775)).activate().code, code::codeSignatureInvalid);
    EXPECT_EQ(backend(program(0757)).activate().code, code::codeSignatureInvalid);
    const auto owned = program(0755);
    // Only root can give a file away. The mode is the acceptable 0755 here, so the owner alone
    // causes the refusal.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
        EXPECT_EQ(backend(owned).activate().code, code::codeSignatureInvalid);
    }
}

TEST_F(DirectBackendTest, AnsweringServiceIsActive) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "run" / "netext.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto prog = program();
    if (::geteuid() != 0) GTEST_SKIP() << "the program must be root-owned";
    // The test's own listener answers, so activate returns before it reaches the fork.
    EXPECT_TRUE(backend(prog).activate().completed);
    ::close(fd);
    // A socket file nobody listens on is not a running service.
    const pid_t child = ::fork();
    // Closing the listener leaves the socket file in place. The child gives up root so that
    // activate stops at the privilege check instead of starting the program. It reports by exit
    // status because a failed expectation inside it would not reach the parent's results.
    if (child == 0) {
        ::setuid(65534);
        ::_exit(backend(prog).activate().code == code::authorizationRequired ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DirectBackendTest, RootStartsTheInstalledProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::shared_ptr<ActivationRequest> request = std::make_shared<ActivationRequest>();
    std::optional<ActivationResult> result;
    std::optional<ActivationFailure> failure;
    // The callbacks run on the backend's worker thread, so result and failure are guarded by this
    // lock.
    std::mutex lock;
    std::condition_variable done;
    request->didFinish = [&](ActivationResult r) {
        std::lock_guard g(lock);
        result = r;
        done.notify_all();
    };
    request->didFail = [&](const ActivationFailure& f) {
        std::lock_guard g(lock);
        failure = f;
        done.notify_all();
    };
    DirectBackend b([](std::function<void()> f) { f(); }, {program(), dir / "run", dir / "state", std::chrono::milliseconds(10000)});
    b.submit(request);
    std::unique_lock l(lock);
    // Fifteen seconds outlasts the ten-second startWait, so a timeout in the backend still arrives
    // as a failure. The predicate also covers an answer that came before the wait began.
    done.wait_for(l, std::chrono::seconds(15), [&] { return result || failure; });
    EXPECT_EQ(result, ActivationResult::completed);
    EXPECT_FALSE(failure);
    EXPECT_TRUE(DirectBackend::serviceAnswers(dir / "run" / "netext.sock"));
}

TEST_F(DirectBackendTest, NonRootCannotStartIt) {
    const auto prog = program();
    const pid_t child = ::fork();
    if (child == 0) {
        // If the child is still root after this, the comparison below expects -1, a code activate
        // does not return, so the child exits with 1.
        if (::geteuid() == 0) ::setuid(65534);
        ::_exit(backend(prog).activate().code == (::geteuid() == 0 ? -1 : code::authorizationRequired) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "netext.sock"));
}

}  // namespace
}  // namespace zavo::sysext
