// TUN devices are created in a private network namespace of a child process,
// so nothing appears on the host and everything goes when the child exits.
#include "zavo/tunnel/utun_descriptor.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Must differ from the check numbers the scenarios return (1 to 8) and from 100, which stands for
// a child that did not exit normally.
constexpr int kSkip = 77;

// Runs `body` in a child inside a new network namespace; its exit status.
int inPrivateNetwork(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the test process.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkip);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A new TUN (or TAP) interface named `name`; -1 on failure.
int openTun(const char* name, short flags = IFF_TUN) {
    // The opened device has no interface until TUNSETIFF names one. The interface then lasts as
    // long as some descriptor to it is open.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = flags;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns from the enclosing lambda, so the number of the first failed check becomes the child's
// exit status and reaches expectScenario().
#define CHECK_OR(code, condition) \
    do {                          \
        if (!(condition)) return code; \
    } while (0)

void expectScenario(const char* name, const std::function<int()>& body) {
    const int status = inPrivateNetwork(body);
    if (status == kSkip) GTEST_SKIP() << "no private network namespace (needs root)";
    EXPECT_EQ(status, 0) << name << ": failed check " << status;
}

TEST(UtunDescriptor, FindsTheOneTunInterface) {
    expectScenario("one", [] {
        CHECK_OR(1, zavo_find_utun_fd() == -1);  // none yet
        // This file, the socket and the unattached device are opened before the TUN, so they get
        // lower descriptor numbers and the scan must pass over them first.
        const int plainFile = ::open("/dev/null", O_RDONLY);
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int unattached = ::open("/dev/net/tun", O_RDWR);  // no interface behind it
        const int fd = openTun("ztest0");
        CHECK_OR(2, fd >= 0 && plainFile >= 0 && socket >= 0 && unattached >= 0);
        CHECK_OR(3, zavo_find_utun_fd() == fd);
        char name[IFNAMSIZ] = {};
        CHECK_OR(4, zavo_utun_name(fd, name, sizeof name) == 0 && std::string(name) == "ztest0");
        return 0;
    });
}

TEST(UtunDescriptor, DuplicatesOfOneInterfaceGiveTheLowest) {
    expectScenario("duplicate", [] {
        const int fd = openTun("ztest0");
        CHECK_OR(1, fd >= 0);
        // F_DUPFD picks the lowest free number from 200 up. Once fd and low are closed, this
        // duplicate alone keeps the interface alive and must be found.
        const int high = ::fcntl(fd, F_DUPFD, 200);
        CHECK_OR(2, high == 200);
        const int low = ::dup(fd);
        CHECK_OR(3, zavo_find_utun_fd() == std::min(fd, low));
        ::close(fd);
        ::close(low);
        CHECK_OR(4, zavo_find_utun_fd() == 200);
        return 0;
    });
}

TEST(UtunDescriptor, TwoInterfacesAreAmbiguous) {
    expectScenario("two", [] {
        // Both descriptors stay open until the child exits, so the scan sees two different names.
        CHECK_OR(1, openTun("ztest0") >= 0 && openTun("ztest1") >= 0);
        CHECK_OR(2, zavo_find_utun_fd() == -1);
        return 0;
    });
}

TEST(UtunDescriptor, TapAndDescriptorsAbove1024AreNotFound) {
    expectScenario("tap and high", [] {
        // A TAP device has the same /dev/net/tun link as a TUN, so only the interface flags can
        // rule it out.
        const int tap = openTun("ztap0", IFF_TAP);
        CHECK_OR(1, tap >= 0);
        CHECK_OR(2, zavo_find_utun_fd() == -1);
        char name[IFNAMSIZ];
        CHECK_OR(3, zavo_utun_name(tap, name, sizeof name) == -1);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // A descriptor number must be below the soft limit, so placing 1025 needs a limit of at
        // least 1026. Only the child's limit changes.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur <= 1025) return 0;  // cannot place a descriptor that high here
        const int fd = openTun("ztest0");
        CHECK_OR(4, fd >= 0);
        CHECK_OR(5, ::dup2(fd, 1025) == 1025);
        ::close(fd);
        CHECK_OR(6, zavo_find_utun_fd() == -1);
        // 1024 is the last number searched; 1025 stays open but is outside the scan.
        CHECK_OR(7, ::dup2(1025, 1024) == 1024);
        CHECK_OR(8, zavo_find_utun_fd() == 1024);
        return 0;
    });
}

TEST(UtunDescriptor, NameArguments) {
    expectScenario("name", [] {
        const int fd = openTun("ztest-long-nm");
        CHECK_OR(1, fd >= 0);
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        CHECK_OR(2, zavo_utun_name(fd, buffer, 0) == -1 && buffer[0] == 'x');  // untouched
        CHECK_OR(3, zavo_utun_name(-1, buffer, sizeof buffer) == -1);
        CHECK_OR(4, zavo_utun_name(fd, nullptr, 8) == -1);
        CHECK_OR(5, zavo_utun_name(fd, buffer, sizeof buffer) == -1);  // 13 characters do not fit in 8
        // Thirteen characters and the terminating zero, the smallest buffer that works.
        char exact[14];
        CHECK_OR(6, zavo_utun_name(fd, exact, sizeof exact) == 0 && std::string(exact) == "ztest-long-nm");
        const int notTun = ::open("/dev/null", O_RDONLY);
        // The buffer is cleared before the descriptor is examined, so the name from the previous
        // check is gone even though the call fails.
        CHECK_OR(7, zavo_utun_name(notTun, exact, sizeof exact) == -1 && exact[0] == '\0');
        return 0;
    });
}

}  // namespace
