// Drives the routing core through its C interface for lab tests. It creates
// the TUN (as the service process would), publishes the physical interface,
// starts the core and then reads commands from standard input:
//   rebind <interface> <ipv6 0|1> <direct dns list|-> <update with \n escaped>
//   suspend | stats | physical <interface> | stop
//   stacks   (writes the core's task stacks to standard error, for a lab's log)
//   heap     (bytes the allocator has handed out and not had back: what the
//            core holds, unlike RSS, which keeps pages the core gave back)
// Each command prints one line: "ok", "error: <text>" or the statistics.
//   core_driver TUN_NAME CONFIG_FILE ADDRESSES DNS DIRECT_DNS POLICY_FILE PHYSICAL_IF
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "zavo/tun_flags.h"
#include "zavo/zavo.h"

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lastError() {
    char* e = zavoError();
    std::string out = e;
    zavoFree(e);
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: core_driver TUN CONFIG ADDRESSES DNS DIRECT_DNS POLICY PHYSICAL_IF\n");
        return 2;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = ZAVO_TUN_FLAGS;  // as the service process creates it
    std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::perror("tun");
        return 1;
    }
    std::printf("tun ready\n");
    std::fflush(stdout);
    // The lab script configures the interface's address and routes now.
    std::string line;
    if (!std::getline(std::cin, line) || line != "start") return 1;

    zavoSetPhysicalInterface(static_cast<int>(if_nametoindex(argv[7])));
    const std::string config = readFile(argv[2]);
    const std::string policy = readFile(argv[6]);
    if (zavoStart(fd, config.c_str(), argv[3], argv[4], std::string(argv[5]) == "-" ? "" : argv[5], policy.c_str()) != 0) {
        std::printf("error: %s\n", lastError().c_str());
        return 1;
    }
    ::close(fd);  // the core works on its own duplicate
    std::printf("ok\n");
    std::fflush(stdout);

    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "stats") {
            int64_t s[8];
            zavoStats(s);
            for (int i = 0; i < 8; ++i) std::printf("%lld%c", static_cast<long long>(s[i]), i == 7 ? '\n' : ' ');
        } else if (command == "suspend") {
            zavoSuspendNetwork();
            zavoSetPhysicalInterface(0);
            std::printf("ok\n");
        } else if (command == "physical") {
            std::string name;
            words >> name;
            zavoSetPhysicalInterface(static_cast<int>(if_nametoindex(name.c_str())));
            std::printf("ok\n");
        } else if (command == "rebind") {
            std::string name, dns, update;
            int ipv6 = 0;
            words >> name >> ipv6 >> dns >> update;
            zavoSetPhysicalInterface(static_cast<int>(if_nametoindex(name.c_str())));
            if (zavoRebind(dns == "-" ? "" : dns.c_str(), ipv6, unescape(update).c_str()) == 0) {
                std::printf("ok\n");
            } else {
                std::printf("error: %s\n", lastError().c_str());
            }
        } else if (command == "stacks") {
            char* stacks = zavoDebugStacks();
            std::fprintf(stderr, "--- core task stacks\n%s\n", stacks);
            std::fflush(stderr);
            zavoFree(stacks);
            std::printf("ok\n");
        } else if (command == "heap") {
            const struct mallinfo2 m = mallinfo2();
            std::printf("%zu\n", m.uordblks + m.hblkhd);
        } else if (command == "stop") {
            zavoStop();
            std::printf("ok\n");
            std::fflush(stdout);
            return 0;
        } else {
            std::printf("error: unknown command\n");
        }
        std::fflush(stdout);
    }
    zavoStop();
    return 0;
}
