// In-memory stand-ins for the kernel's routing state and for
// systemd-resolved, recording every call.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zavo/netext/system/resolved.hpp"
#include "zavo/netext/system/rtnl.hpp"
#include "zavo/netext/system/system_applier.hpp"

namespace zavo::netext::system::testing {

inline std::string key(const Prefix& p) { return p.address.text() + "/" + std::to_string(p.length); }

inline std::string key(const RouteEntry& r) {
    return "route table " + std::to_string(r.table) + (r.type == RouteType::throwRoute ? " throw " : r.type == RouteType::unreachable ? " unreachable " : " ") +
           key(r.destination.network()) + (r.type == RouteType::unicast ? " dev " + std::to_string(r.interfaceIndex) : "");
}

// Optional parts appear only when set, for example "rule 4 pref 10 not fwmark 5 table 7". A
// deletion must therefore name the same mark, inversion and destination as the rule that was
// added.
inline std::string key(const RuleEntry& r) {
    std::string out = "rule " + std::to_string(r.family == AF_INET ? 4 : 6) + " pref " + std::to_string(r.priority);
    if (r.invert) out += " not";
    if (r.fwmark != 0) out += " fwmark " + std::to_string(r.fwmark);
    if (r.destination) out += " to " + key(*r.destination);
    return out + " table " + std::to_string(r.table);
}

inline std::string key(int index, const Prefix& p) { return "address " + std::to_string(index) + " " + key(p); }

// Addresses, routes and rules are all reduced to text keys and pass through add and remove, so one
// set holds the state and one list keeps the order of calls. Links are tracked apart, in tunLinks.
class FakeRouting final : public RoutingControl {
public:
    // Being a set, it accepts a second add of the same key as a success and holds it once.
    std::set<std::string> state;                 // what the "kernel" holds
    std::map<int, std::string> tunLinks;         // index -> name
    std::vector<std::string> calls;
    std::set<std::string> failing;               // keys whose next change fails with EPERM
    // Called with the key for additions only; deletions do not reach it.
    std::function<void(const std::string&)> beforeChange;

    std::optional<RtnlError> configureLink(int index, uint32_t mtu, uint32_t queue, bool up) override {
        calls.push_back("link " + std::to_string(index) + " mtu " + std::to_string(mtu) + " qlen " +
                        std::to_string(queue) + (up ? " up" : " down"));
        return std::nullopt;
    }
    // Index and name must both match, so an index reused by another link is not taken for the TUN.
    // The query is not recorded in calls.
    bool isTunLink(int index, const std::string& name) override {
        auto it = tunLinks.find(index);
        return it != tunLinks.end() && it->second == name;
    }
    std::optional<RtnlError> deleteLink(int index) override {
        calls.push_back("delete link " + std::to_string(index));
        // The call is recorded even when the link is unknown. Deleting a link leaves its addresses
        // and routes in state, unlike in a real kernel.
        if (tunLinks.erase(index) == 0) return RtnlError{ENODEV, "no such device"};
        return std::nullopt;
    }
    std::optional<RtnlError> addAddress(int index, const Prefix& p) override { return add(key(index, p)); }
    std::optional<RtnlError> deleteAddress(int index, const Prefix& p) override { return remove(key(index, p)); }
    std::optional<RtnlError> addRoute(const RouteEntry& r) override { return add(key(r)); }
    std::optional<RtnlError> deleteRoute(const RouteEntry& r) override { return remove(key(r)); }
    std::optional<RtnlError> addRule(const RuleEntry& r) override { return add(key(r)); }
    std::optional<RtnlError> deleteRule(const RuleEntry& r) override { return remove(key(r)); }

    std::vector<std::string> deletions() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // Matches the start of the text, so link deletions are included along with addresses,
            // routes and rules.
            if (c.rfind("delete ", 0) == 0) out.push_back(c);
        }
        return out;
    }

private:
    std::optional<RtnlError> add(const std::string& k) {
        // Runs before the call is logged or applied, so the callback sees the state as it was
        // before this change.
        if (beforeChange) beforeChange(k);
        calls.push_back("add " + k);
        // Erasing the key makes the failure happen once: a retry of the same change succeeds. A
        // refused change leaves state as it was.
        if (failing.erase(k) != 0) return RtnlError{EPERM, "operation not permitted"};
        state.insert(k);
        return std::nullopt;
    }
    std::optional<RtnlError> remove(const std::string& k) {
        calls.push_back("delete " + k);
        if (failing.erase(k) != 0) return RtnlError{EPERM, "operation not permitted"};
        // Deleting what is not there reports ESRCH, which lets tests undo something that has
        // already disappeared.
        if (state.erase(k) == 0) return RtnlError{ESRCH, "no such entry"};
        return std::nullopt;
    }
};

// The guard's table: in place or not, and the script that put it there.
class FakeFirewall final : public FirewallControl {
public:
    bool present = false;
    std::string script;
    std::vector<std::string> calls;  // "apply" or "remove"
    bool refuse = false;
    std::function<void()> beforeRun;
    std::optional<std::string> run(const std::string& text) override {
        if (beforeRun) beforeRun();
        // Only an exact match with the removal script counts as a removal; any other text is
        // treated as putting the guard in place.
        const bool removal = text == guardRemovalScript();
        calls.push_back(removal ? "remove" : "apply");
        // A refused run is still logged, but present and script keep their earlier values.
        if (refuse) return std::string("Operation not supported");
        present = !removal;
        script = removal ? std::string() : text;
        return std::nullopt;
    }
};

class FakeResolved final : public ResolvedLinkControl {
public:
    bool running = true;
    // These three maps are keyed by interface index. A missing entry means the setting was never
    // made or has been reverted.
    std::map<int, std::vector<std::string>> dns;
    std::map<int, std::vector<LinkDomain>> domains;
    std::map<int, bool> defaultRoute;
    std::vector<std::string> calls;
    bool refuseDomains = false;

    bool available() override { return running; }
    std::optional<std::string> setLinkDNS(int index, const std::vector<IPAddress>& servers) override {
        calls.push_back("SetLinkDNS " + std::to_string(index));
        auto& list = dns[index];
        // Each call replaces the whole server list, so an empty list clears it.
        list.clear();
        for (const auto& s : servers) list.push_back(s.text());
        return std::nullopt;
    }
    std::optional<std::string> setLinkDomains(int index, const std::vector<LinkDomain>& d) override {
        calls.push_back("SetLinkDomains " + std::to_string(index));
        // Refused before anything is stored. The DNS servers set earlier stay in place, which
        // gives tests a half-configured link.
        if (refuseDomains) return std::string("org.freedesktop.DBus.Error.AccessDenied");
        domains[index] = d;
        return std::nullopt;
    }
    std::optional<std::string> setLinkDefaultRoute(int index, bool enable) override {
        calls.push_back("SetLinkDefaultRoute " + std::to_string(index));
        defaultRoute[index] = enable;
        return std::nullopt;
    }
    std::optional<std::string> revertLink(int index) override {
        calls.push_back("RevertLink " + std::to_string(index));
        // Reverting drops all three settings at once and succeeds for a link that has none.
        dns.erase(index);
        domains.erase(index);
        defaultRoute.erase(index);
        return std::nullopt;
    }
};

// A stand-in TUN: a real descriptor (of /dev/null) so closing it is visible.
struct FakeTun {
    int index = 42;
    std::string name = "zavo0";
    int lastDescriptor = -1;
    int opened = 0;
    FakeRouting* routing = nullptr;

    // The returned function keeps a pointer to this object, so the FakeTun must outlive it. Each
    // call opens a new descriptor and overwrites lastDescriptor.
    std::function<std::optional<TunDevice>(std::string&)> opener() {
        return [this](std::string&) -> std::optional<TunDevice> {
            ++opened;
            lastDescriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            // Registers the link with the fake kernel, so that isTunLink(42, "zavo0") holds once
            // the device is open with the default values.
            if (routing != nullptr) routing->tunLinks[index] = name;
            // The descriptor goes to the caller and is not closed here; lastDescriptor keeps the
            // number for a later check with descriptorOpen.
            return TunDevice{lastDescriptor, name, index};
        };
    }
};

// F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test of whether
// the number is in use.
inline bool descriptorOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// What a local user can do to the service by holding connections open: the
// process's descriptor table is full, so every open() fails with EMFILE,
// until this goes out of scope.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Lowering the soft limit to 256 keeps the loop short. With 10 descriptors in use below
        // the limit, 246 more fill the table. The hard limit stays as it was, so the destructor
        // may raise the soft one again.
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The first failed open means the table is full and ends the loop.
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace zavo::netext::system::testing
