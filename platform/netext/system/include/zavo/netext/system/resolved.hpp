// The per-link DNS calls made to systemd-resolved over D-Bus
// (org.freedesktop.resolve1.Manager), behind an interface so that the
// applier's use of them is tested against a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/system/rtnl.hpp"

namespace zavo::netext::system {

struct LinkDomain {
    std::string name;       // "." for every domain
    bool routingOnly = true;
    friend bool operator==(const LinkDomain&, const LinkDomain&) = default;
};

class ResolvedLinkControl {
public:
    virtual ~ResolvedLinkControl() = default;
    // systemd-resolved is running and reachable.
    virtual bool available() = 0;
    virtual std::optional<std::string> setLinkDNS(int interfaceIndex, const std::vector<IPAddress>& servers) = 0;
    virtual std::optional<std::string> setLinkDomains(int interfaceIndex, const std::vector<LinkDomain>& domains) = 0;
    virtual std::optional<std::string> setLinkDefaultRoute(int interfaceIndex, bool enable) = 0;
    // Drops every per-link setting; a link resolved no longer knows is fine.
    virtual std::optional<std::string> revertLink(int interfaceIndex) = 0;
};

// Over the system bus with sd-bus. Connects lazily; `available` is false when
// there is no system bus or nobody owns org.freedesktop.resolve1.
std::unique_ptr<ResolvedLinkControl> makeSystemResolvedLinkControl();

}  // namespace zavo::netext::system
