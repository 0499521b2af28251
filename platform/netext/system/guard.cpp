#include "zavo/netext/system/guard.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {

GuardPlan guardPlan(const SettingsPlan& plan, const std::string& tunName) {
    GuardPlan guard;
    guard.tunName = tunName;
    for (const auto& route : plan.routes) {
        auto& list = route.type == RouteType::throwRoute ? guard.aroundTunnel : guard.throughTunnel;
        list.push_back(route.destination.network());
    }
    return guard;
}

namespace {

// Names the kernel gives our TUN ("zavo%d"); nothing that could end the
// quoted string in the script.
bool plainInterfaceName(const std::string& name) {
    return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool contains(const Prefix& outer, const Prefix& inner) {
    if (outer.address.family != inner.address.family || outer.length > inner.length) return false;
    Prefix cut = inner;
    cut.length = outer.length;
    return cut.network().address == outer.address;
}

struct Placed {
    Prefix prefix;
    bool through = false;
    std::size_t depth = 0;  // how many other prefixes contain it
};

// Each prefix with its nesting depth. Prefixes either nest or are disjoint,
// so those of one depth are disjoint and the deepest is the most specific:
// checking depth by depth, deepest first, gives the routing lookup's
// longest-prefix answer.
std::vector<Placed> placed(const GuardPlan& plan, int family) {
    std::vector<Placed> all;
    for (const auto& p : plan.aroundTunnel)
        if (p.address.family == family) all.push_back({p.network(), false});
    for (const auto& p : plan.throughTunnel)
        if (p.address.family == family) all.push_back({p.network(), true});
    // Equal prefixes sort exceptions first, so that the one kept of the same
    // prefix both ways is the exception, as in our table.
    std::sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) {
        const int order = std::memcmp(&a.prefix.address.bytes, &b.prefix.address.bytes, sizeof a.prefix.address.bytes);
        if (order != 0) return order < 0;
        return a.prefix.length != b.prefix.length ? a.prefix.length < b.prefix.length : !a.through && b.through;
    });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Placed& a, const Placed& b) { return a.prefix == b.prefix; }),
              all.end());
    // In this order every prefix comes after the ones containing it.
    std::vector<const Placed*> open;
    for (auto& entry : all) {
        while (!open.empty() && !contains(open.back()->prefix, entry.prefix)) open.pop_back();
        entry.depth = open.size();
        open.push_back(&entry);
    }
    return all;
}

std::string prefixText(const Prefix& p) { return p.address.text() + "/" + std::to_string(p.length); }

std::string markText() {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", kBypassMark);
    return mark;
}

// The rules every guard starts with: our own sockets and loopback pass, DNS
// never leaves in clear, and what keeps the link itself working passes.
std::string commonGuardRules(const std::string& tunName) {
    std::string rules;
    rules += "    meta mark " + markText() + " accept\n";
    rules += tunName.empty() ? "    oifname \"lo\" accept\n" : "    oifname { \"lo\", \"" + tunName + "\" } accept\n";
    rules += "    meta l4proto { tcp, udp } th dport { 53, 853 } drop\n";
    // A lease is renewed by unicast to the DHCP server, wherever it is.
    rules += "    udp sport 68 udp dport 67 accept\n";
    rules += "    ip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n";
    rules += "    ip6 daddr { fe80::/10, ff00::/8 } accept\n";
    return rules;
}

std::string replacingTable(const std::string& body) {
    const std::string table = std::string("inet ") + kGuardTable;
    // Made if missing, dropped, made anew: one transaction, never half of it.
    return "add table " + table + "\ndelete table " + table + "\ntable " + table + " {\n" + body + "}\n";
}

}  // namespace

std::optional<std::string> guardScript(const GuardPlan& plan) {
    if (!plainInterfaceName(plan.tunName)) return std::nullopt;
    struct Family {
        int family;
        const char* name;     // of the address type and the match
        const char* type;
        const char* match;
    };
    static constexpr std::array<Family, 2> families{{{AF_INET, "4", "ipv4_addr", "ip daddr"},
                                                     {AF_INET6, "6", "ipv6_addr", "ip6 daddr"}}};
    std::string sets;
    // (depth, family, through) -> set name, deepest first when walked backwards.
    std::map<std::tuple<std::size_t, int, bool>, std::string> names;
    for (const auto& family : families) {
        std::map<std::pair<std::size_t, bool>, std::vector<std::string>> elements;
        for (const auto& entry : placed(plan, family.family))
            elements[{entry.depth, entry.through}].push_back(prefixText(entry.prefix));
        for (const auto& [key, list] : elements) {
            const std::string name =
                std::string(key.second ? "through" : "around") + family.name + "_" + std::to_string(key.first);
            names[{key.first, family.family, key.second}] = name;
            sets += "  set " + name + " {\n    type " + family.type + "; flags interval;\n    elements = { ";
            for (std::size_t i = 0; i < list.size(); ++i) sets += (i ? ", " : "") + list[i];
            sets += " }\n  }\n";
        }
    }
    std::string chain;
    chain += "  chain output {\n    type filter hook output priority filter; policy accept;\n";
    chain += commonGuardRules(plan.tunName);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const auto& [depth, family, through] = it->first;
        const char* match = family == AF_INET ? families[0].match : families[1].match;
        chain += "    " + std::string(match) + " @" + it->second + (through ? " drop\n" : " accept\n");
    }
    chain += "  }\n";
    return replacingTable(sets + chain);
}


BlockingPlan blockingPlan() {
    BlockingPlan plan;
    for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
        const std::string_view view(text);
        const auto slash = view.find('/');
        plan.open.push_back({*IPAddress::parse(std::string(view.substr(0, slash))),
                             std::stoi(std::string(view.substr(slash + 1)))});
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || !entry->ifa_netmask || (entry->ifa_flags & IFF_LOOPBACK) ||
                std::string_view(entry->ifa_name).substr(0, 4) == "zavo") {
                continue;
            }
            const int family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            IPAddress address;
            address.family = family;
            int length = 0;
            const auto countBits = [&length](const uint8_t* mask, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i) length += __builtin_popcount(mask[i]);
            };
            if (family == AF_INET) {
                std::memcpy(&address.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
                countBits(reinterpret_cast<const uint8_t*>(
                              &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr), 4);
            } else {
                address.bytes = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
                countBits(reinterpret_cast<const uint8_t*>(
                              &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr), 16);
            }
            // A host address (a /32 or /128 of a point-to-point link) opens
            // nothing but itself, and a default-sized one would open everything.
            if (length == 0) continue;
            plan.open.push_back(Prefix{address, length}.network());
        }
        ::freeifaddrs(list);
    }
    std::sort(plan.open.begin(), plan.open.end(), [](const Prefix& a, const Prefix& b) {
        if (a.address.family != b.address.family) return a.address.family < b.address.family;
        const int order = std::memcmp(&a.address.bytes, &b.address.bytes, sizeof a.address.bytes);
        return order != 0 ? order < 0 : a.length < b.length;
    });
    plan.open.erase(std::unique(plan.open.begin(), plan.open.end()), plan.open.end());
    return plan;
}

std::string blockingGuardScript(const BlockingPlan& plan) {
    std::string sets;
    std::string matches;
    for (const auto& [family, name, type, match] :
         {std::tuple{AF_INET, "open4", "ipv4_addr", "ip daddr"}, std::tuple{AF_INET6, "open6", "ipv6_addr", "ip6 daddr"}}) {
        std::string elements;
        for (const auto& prefix : plan.open) {
            if (prefix.address.family != family) continue;
            elements += (elements.empty() ? "" : ", ") + prefixText(prefix.network());
        }
        if (elements.empty()) continue;  // nft refuses an empty element list
        // auto-merge: overlapping networks (a connected one inside a private range) are one interval.
        sets += std::string("  set ") + name + " {\n    type " + type + "; flags interval; auto-merge;\n    elements = { " +
                elements + " }\n  }\n";
        matches += std::string("    ") + match + " @" + name + " accept\n";
    }
    std::string chain = "  chain output {\n    type filter hook output priority filter; policy drop;\n";
    chain += commonGuardRules("");
    // Neighbour discovery answers a global address of a neighbour too.
    chain += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    chain += matches;
    chain += "  }\n";
    return replacingTable(sets + chain);
}

std::string guardRemovalScript() {
    const std::string table = std::string("inet ") + kGuardTable;
    return "add table " + table + "\ndelete table " + table + "\n";
}

namespace {

// The nft program, not libnftables: that library is GPL-2.0-only and cannot
// be linked into this GPL-3.0-or-later program; running nft is fine. A
// fixed path, fixed arguments, no shell; the script is the program's input.
constexpr const char* kNftProgram = "/usr/sbin/nft";

// A memory file holding `text`, rewound; -1 on failure.
int memoryFile(const char* name, const std::string& text) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Runs nft with `arguments` and `input` as its standard input; its exit
// status, with what it wrote to standard output and error.
struct NftRun {
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errors;
};

std::string readBack(int fd, std::size_t limit) {
    std::string text(limit, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

NftRun runNft(const std::vector<const char*>& arguments, const std::string& input, std::size_t outputLimit) {
    NftRun result;
    const int in = memoryFile("nft-script", input);
    const int out = memoryFile("nft-output", "");
    const int errors = memoryFile("nft-errors", "");
    auto closeAll = [&] {
        for (int fd : {in, out, errors})
            if (fd >= 0) ::close(fd);
    };
    if (in < 0 || out < 0 || errors < 0) {
        closeAll();
        result.errors = "cannot prepare the script";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>("nft")};
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    char* const environment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, kNftProgram, &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.errors = std::string("cannot run ") + kNftProgram + ": " + std::strerror(spawned);
    } else {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.ran = true;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = readBack(out, outputLimit);
        result.errors = readBack(errors, 512);
        while (!result.errors.empty() && (result.errors.back() == '\n' || result.errors.back() == ' '))
            result.errors.pop_back();
    }
    closeAll();
    return result;
}

class Nftables final : public FirewallControl {
public:
    std::optional<std::string> run(const std::string& script) override {
        const NftRun done = runNft({"-f", "-"}, script, 0);
        if (!done.ran) return "nftables: " + done.errors;
        if (done.status == 0) return std::nullopt;
        return "nftables: " + (done.errors.empty() ? std::string("the rules were refused") : done.errors);
    }
};

}  // namespace

std::shared_ptr<FirewallControl> makeNftables() { return std::make_shared<Nftables>(); }

std::optional<std::string> listGuardTable() {
    const std::string table = kGuardTable;
    const NftRun done = runNft({"list", "table", "inet", table.c_str()}, "", 256 * 1024);
    if (!done.ran || done.status != 0) return std::nullopt;
    return done.output;
}

}  // namespace zavo::netext::system
