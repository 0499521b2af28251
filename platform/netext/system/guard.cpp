#include "zavo/netext/system/guard.hpp"

#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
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
    for (const auto& p : plan.throughTunnel) {
        if (p.address.family != family) continue;
        const Prefix n = p.network();
        // The same prefix both ways: the exception wins, as in our table.
        if (std::none_of(all.begin(), all.end(), [&](const Placed& e) { return e.prefix == n; })) all.push_back({n, true});
    }
    std::sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) {
        const int order = std::memcmp(&a.prefix.address.bytes, &b.prefix.address.bytes, sizeof a.prefix.address.bytes);
        return order != 0 ? order < 0 : a.prefix.length < b.prefix.length;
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
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", kBypassMark);
    std::string chain;
    chain += "  chain output {\n    type filter hook output priority filter; policy accept;\n";
    chain += "    meta mark " + std::string(mark) + " accept\n";
    chain += "    oifname { \"lo\", \"" + plan.tunName + "\" } accept\n";
    chain += "    meta l4proto { tcp, udp } th dport { 53, 853 } drop\n";
    chain += "    ip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n";
    chain += "    ip6 daddr { fe80::/10, ff00::/8 } accept\n";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const auto& [depth, family, through] = it->first;
        const char* match = family == AF_INET ? families[0].match : families[1].match;
        chain += "    " + std::string(match) + " @" + it->second + (through ? " drop\n" : " accept\n");
    }
    chain += "  }\n";
    const std::string table = std::string("inet ") + kGuardTable;
    // Made if missing, dropped, made anew: one transaction, never half of it.
    return "add table " + table + "\ndelete table " + table + "\ntable " + table + " {\n" + sets + chain + "}\n";
}

std::string guardRemovalScript() {
    const std::string table = std::string("inet ") + kGuardTable;
    return "add table " + table + "\ndelete table " + table + "\n";
}

namespace {

class Nftables final : public FirewallControl {
public:
    std::optional<std::string> run(const std::string& script) override {
        nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
        if (context == nullptr) return "cannot start nftables";
        nft_ctx_buffer_output(context);
        nft_ctx_buffer_error(context);
        const int status = nft_run_cmd_from_buffer(context, script.c_str());
        std::optional<std::string> error;
        if (status != 0) {
            const char* text = nft_ctx_get_error_buffer(context);
            error = "nftables: " + std::string(text != nullptr && *text != '\0' ? text : "the rules were refused");
            while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
        }
        nft_ctx_free(context);
        return error;
    }
};

}  // namespace

std::shared_ptr<FirewallControl> makeNftables() { return std::make_shared<Nftables>(); }

}  // namespace zavo::netext::system
