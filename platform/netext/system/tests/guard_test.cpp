// The leak guard against the real kernel: its table applied with
// libnftables in a network namespace of the test's own, then packets sent
// from ordinary and from marked sockets to see which ones it stops.
#include "zavo/netext/system/guard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {
namespace {

Prefix prefix(const std::string& text) {
    const auto slash = text.find('/');
    return Prefix{*IPAddress::parse(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
}

// Full tunnel with exceptions: a local network, and a range whose middle
// part goes through the tunnel again (a rule inside an exception).
GuardPlan fullTunnel() {
    GuardPlan plan;
    plan.tunName = "zavo7";
    plan.throughTunnel = {prefix("0.0.0.0/0"), prefix("::/0"), prefix("203.0.113.64/26")};
    plan.aroundTunnel = {prefix("198.51.100.0/24"), prefix("203.0.113.0/24"), prefix("2001:db8:1::/64")};
    return plan;
}

// "ok" or the errno name of a UDP datagram to address:port, optionally
// from a socket with the bypass mark.
std::string sendFrom(const std::string& address, int port, bool marked, int fromPort = 0) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket";
    if (fromPort != 0 && !v6) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(fromPort));
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return "bind";
        }
    }
    if (marked) {
        const uint32_t mark = kBypassMark;
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&to);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &s->sin6_addr);
        if (address.starts_with("ff02") || address.starts_with("fe80")) s->sin6_scope_id = ::if_nametoindex("v0");
        length = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&to);
        s->sin_family = AF_INET;
        s->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &s->sin_addr);
        length = sizeof *s;
    }
    const char byte = 'x';
    const ssize_t sent = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), length);
    const int error = errno;
    ::close(fd);
    if (sent == 1) return "ok";
    return error == EPERM ? "blocked" : std::string("errno ") + std::to_string(error);
}

// Runs `body` in a fresh network namespace with a veth link that has an
// IPv4 and an IPv6 default route, and returns what it wrote; "skip" when
// the test cannot make one (not root, no ip command).
std::string inNamespace(const std::function<std::string()>& body) {
    if (::geteuid() != 0 || (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)) {
        return "skip";
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string out = "namespace";
        if (::unshare(CLONE_NEWNET) == 0 &&
            std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                        "ip link set v1 up && ip addr add 192.0.2.1/24 dev v0 && "
                        "ip route add default via 192.0.2.2 dev v0 && "
                        "ip addr add 2001:db8:9::1/64 dev v0 nodad && "
                        "ip -6 route add default via 2001:db8:9::2 dev v0 && "
                        // Stands in for the TUN: a link with the TUN's name.
                        "ip link add zavo7 type veth peer name z1 && ip link set zavo7 up && ip link set z1 up && "
                        "ip route add 192.0.2.128/25 dev zavo7") == 0) {
            out = body();
        }
        (void)!::write(pipe[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// One datagram each, and what the guard should make of it.
struct SendCase {
    const char* address;
    int port;
    bool marked;
    const char* expected;
    const char* why;
    int fromPort = 0;
};

template <std::size_t N>
std::string sendAll(const SendCase (&cases)[N]) {
    std::string out;
    for (const auto& c : cases) out += std::string(c.why) + ": " + sendFrom(c.address, c.port, c.marked, c.fromPort) + "\n";
    return out;
}

template <std::size_t N>
std::string expectedOf(const SendCase (&cases)[N]) {
    std::string out;
    for (const auto& c : cases) out += std::string(c.why) + ": " + c.expected + "\n";
    return out;
}

TEST(Guard, StopsWhatOnlyTheTunnelMayCarryAndNothingElse) {
    const SendCase cases[] = {
        {"192.0.2.77", 9, false, "blocked", "a foreign address with the tunnel gone"},
        {"192.0.2.77", 9, true, "ok", "the routing core's own sockets"},
        {"192.0.2.200", 9, false, "ok", "into the tunnel"},
        {"2001:db8:77::1", 9, false, "blocked", "IPv6 too"},
        {"198.51.100.9", 9, false, "ok", "an exception: the local network"},
        {"2001:db8:1::9", 9, false, "ok", "an IPv6 exception"},
        {"203.0.113.9", 9, false, "ok", "an excluded range"},
        {"203.0.113.70", 9, false, "blocked", "the tunnel's part inside the excluded range"},
        {"198.51.100.53", 53, false, "blocked", "DNS to the local network's resolver"},
        {"198.51.100.53", 853, false, "blocked", "DNS over TLS"},
        {"198.51.100.53", 53, true, "ok", "the core's own DNS exchange"},
        {"255.255.255.255", 67, false, "ok", "DHCP"},
        {"192.0.2.77", 67, false, "ok", "a DHCP lease renewed by unicast", 68},
        {"192.0.2.77", 67, false, "blocked", "port 67 from anywhere else"},
        {"ff02::2", 9, false, "ok", "IPv6 multicast on the link"},
        {"224.0.0.251", 5353, false, "ok", "mDNS"},
    };
    const auto script = guardScript(fullTunnel());
    ASSERT_TRUE(script);
    const std::string got = inNamespace([&] {
        auto nft = makeNftables();
        if (auto e = nft->run(*script)) return "apply: " + *e;
        std::string out = sendAll(cases);
        // Replaced in place: a second apply leaves one table, not two.
        if (auto e = nft->run(*script)) return "reapply: " + *e;
        // Removed, everything passes again; removing twice is fine.
        if (auto e = nft->run(guardRemovalScript())) return "remove: " + *e;
        if (auto e = nft->run(guardRemovalScript())) return "remove again: " + *e;
        out += "after removal: " + sendFrom("192.0.2.77", 9, false) + "\n";
        // What nft refuses comes back as an error with its words.
        const auto refused = nft->run("table inet zavo_guard {\n");
        out += "refused: " + std::string(refused && refused->find("syntax error") != std::string::npos ? "yes" : "no") + "\n";
        return out;
    });
    if (got == "skip") GTEST_SKIP() << "needs root and the ip command";
    const std::string expected = expectedOf(cases) + "after removal: ok\nrefused: yes\n";
    EXPECT_EQ(got, expected);
}

// Block without VPN: nothing leaves but the local network, the link's own
// chatter and our marked sockets (through which a tunnel still connects).
TEST(Guard, BlockingGuardLeavesOnlyTheLocalNetworkAndOurOwnSockets) {
    const SendCase cases[] = {
        {"198.51.100.9", 9, false, "blocked", "a foreign address"},
        {"2001:db8:77::1", 9, false, "blocked", "a foreign IPv6 address"},
        {"198.51.100.9", 9, true, "ok", "the tunnel's own socket to the server"},
        {"192.0.2.77", 9, false, "ok", "the local network the link is on"},
        {"2001:db8:9::5", 9, false, "ok", "the link's IPv6 network"},
        {"192.0.2.53", 53, false, "blocked", "DNS to the local network's resolver"},
        {"192.0.2.53", 853, false, "blocked", "DNS over TLS"},
        {"255.255.255.255", 67, false, "ok", "DHCP"},
        {"198.51.100.67", 67, false, "ok", "a DHCP lease renewed by unicast", 68},
        {"ff02::2", 9, false, "ok", "IPv6 multicast on the link"},
        {"224.0.0.251", 5353, false, "ok", "mDNS"},
    };
    const std::string got = inNamespace([&] {
        const BlockingPlan plan = blockingPlan();
        std::string out;
        for (const char* network : {"192.0.2.0/24", "2001:db8:9::/64", "10.0.0.0/8", "fc00::/7"}) {
            if (std::find(plan.open.begin(), plan.open.end(), prefix(network)) == plan.open.end()) {
                out += std::string("not open: ") + network + "\n";
            }
        }
        auto nft = makeNftables();
        // It replaces a tunnel's guard in place, as the tunnel's replaces it.
        if (auto e = nft->run(*guardScript(fullTunnel()))) return "apply the tunnel's: " + *e;
        if (auto e = nft->run(blockingGuardScript(plan))) return "apply: " + *e;
        out += sendAll(cases);
        const auto listed = listGuardTable();
        if (!listed || listed->find("policy drop") == std::string::npos) out += "not listed as blocking\n";
        if (auto e = nft->run(*guardScript(fullTunnel()))) return "back to the tunnel's: " + *e;
        out += "the tunnel's again, into the tunnel: " + sendFrom("192.0.2.200", 9, false) + "\n";
        if (auto e = nft->run(guardRemovalScript())) return "remove: " + *e;
        out += "after removal: " + sendFrom("198.51.100.9", 9, false) + "\n";
        if (listGuardTable()) out += "still listed\n";
        return out;
    });
    if (got == "skip") GTEST_SKIP() << "needs root and the ip command";
    const std::string expected = expectedOf(cases) + "the tunnel's again, into the tunnel: ok\nafter removal: ok\n";
    EXPECT_EQ(got, expected);
}

TEST(Guard, PlanFromTheSettingsAndNamesThatCannotBeOurs) {
    SettingsPlan settings;
    settings.routes = {{prefix("0.0.0.0/0"), RouteType::unicast, 5},
                       {prefix("198.51.100.7/24"), RouteType::throwRoute, 0},
                       {prefix("2000::/3"), RouteType::unreachable, 0}};
    const GuardPlan plan = guardPlan(settings, "zavo0");
    EXPECT_EQ(plan.throughTunnel, (std::vector<Prefix>{prefix("0.0.0.0/0"), prefix("2000::/3")}));
    EXPECT_EQ(plan.aroundTunnel, (std::vector<Prefix>{prefix("198.51.100.0/24")}));
    for (const char* name : {"", "zavo0\" } accept; drop", "a-name-far-too-long", "zavo 0"}) {
        GuardPlan bad = plan;
        bad.tunName = name;
        EXPECT_FALSE(guardScript(bad)) << name;
    }
}

}  // namespace
}  // namespace zavo::netext::system
