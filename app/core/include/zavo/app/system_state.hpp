// What this machine's kernel, resolver and journal say about its network,
// read as the user: rtnetlink dumps, /etc/resolv.conf, systemd-resolved's
// servers over D-Bus and the service's last log lines need no privilege.
// The self-check and the support archive read it; nothing here changes
// anything. Each reader blocks briefly, so callers run them off the main
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::app {

struct KernelLink {
    int index = 0;
    std::string name;
    std::string kind;  // the link type's name ("tun", "veth"), empty when the kernel gives none
    bool up = false;
    uint32_t mtu = 0;
    friend bool operator==(const KernelLink&, const KernelLink&) = default;
};

struct KernelAddress {
    int index = 0;
    std::string prefix;  // "192.0.2.66/32"
    friend bool operator==(const KernelAddress&, const KernelAddress&) = default;
};

struct KernelRoute {
    int family = 0;           // AF_INET or AF_INET6
    std::string destination;  // "0.0.0.0/0", "2001:db8::/32"
    uint32_t table = 0;
    // unicast, unreachable, throw, blackhole, prohibit, local, broadcast,
    // anycast, multicast, or "type N".
    std::string type = "unicast";
    int interfaceIndex = 0;
    std::string gateway;
    uint32_t metric = 0;
    friend bool operator==(const KernelRoute&, const KernelRoute&) = default;
};

struct KernelRule {
    int family = 0;
    uint32_t priority = 0;
    uint32_t table = 0;
    std::string destination;  // empty: any
    uint32_t fwmark = 0;      // 0: no mark selector
    bool invert = false;
    std::string action = "lookup";  // lookup, unreachable, blackhole, prohibit, goto, nop, "action N"
    friend bool operator==(const KernelRule&, const KernelRule&) = default;
};

struct KernelNetwork {
    std::vector<KernelLink> links;
    std::vector<KernelAddress> addresses;
    std::vector<KernelRoute> routes;  // every table, both families
    std::vector<KernelRule> rules;
    // Why the kernel could not be read, when it could not.
    std::optional<std::string> error;

    const KernelLink* link(int index) const;
    std::string linkName(int index) const;  // "#N" for an unknown one
};

struct ResolverState {
    // The resolver file's text; absent when it cannot be read.
    std::optional<std::string> resolvConf;
    // systemd-resolved's servers as (link index, address), index 0 for the
    // global ones; absent when resolved does not answer on the system bus.
    std::optional<std::vector<std::pair<int, std::string>>> resolvedServers;

    std::vector<std::string> nameservers() const;
    std::vector<std::string> resolvedServersOf(int linkIndex) const;
};

struct JournalLines {
    bool read = false;
    std::string text;  // the lines, or why they could not be read
};

KernelNetwork readKernelNetwork();
ResolverState readResolverState(const std::filesystem::path& resolvConf = "/etc/resolv.conf");
// The last `lines` lines of the service's journal, from journalctl run with
// fixed arguments and no shell.
JournalLines readServiceJournal(int lines = 200);

// The "nameserver" lines of a resolver file, in order.
std::vector<std::string> parseNameservers(std::string_view resolvConf);

// One line per object, in the style of ip(8), for people reading an archive.
std::string describe(const KernelRoute& route, const KernelNetwork& network);
std::string describe(const KernelRule& rule);

}  // namespace zavo::app
