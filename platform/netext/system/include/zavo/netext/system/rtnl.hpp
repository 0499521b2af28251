// A small rtnetlink client over libmnl: the requests the settings applier
// makes (links, addresses, routes, policy rules), each acknowledged by the
// kernel before it returns. One instance per thread; it owns its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>

struct mnl_socket;
struct nlmsghdr;

namespace zavo::netext::system {

// An IPv4 or IPv6 address in binary form.
struct IPAddress {
    int family = 0;  // AF_INET or AF_INET6
    in6_addr bytes{};  // IPv4 uses the first 4 bytes

    static std::optional<IPAddress> parse(const std::string& text);
    std::string text() const;
    int bitLength() const { return family == AF_INET ? 32 : 128; }
    friend bool operator==(const IPAddress& a, const IPAddress& b);
};

struct Prefix {
    IPAddress address;
    int length = 0;
    // The address with its host bits cleared, so routes compare by network.
    Prefix network() const;
    friend bool operator==(const Prefix& a, const Prefix& b) { return a.address == b.address && a.length == b.length; }
};

// unreachable: the table answers "no route" (blocks what must not go around the tunnel).
enum class RouteType : uint8_t { unicast, throwRoute, unreachable };

struct RouteEntry {
    Prefix destination;
    uint32_t table = 0;
    RouteType type = RouteType::unicast;
    int interfaceIndex = 0;  // unicast routes only
};

struct RuleEntry {
    int family = 0;
    uint32_t priority = 0;
    uint32_t table = 0;
    std::optional<Prefix> destination;
    uint32_t fwmark = 0;  // 0: no mark selector
    bool invert = false;  // the rule applies to packets NOT matching its selectors
};

// Errors carry the kernel's errno (positive), or 0 for local failures.
struct RtnlError {
    int code = 0;
    std::string text;
};

// The routing changes the applier makes, apart from how they reach the
// kernel, so that the applier and the crash recovery are tested with a fake.
class RoutingControl {
public:
    virtual ~RoutingControl() = default;

    // Sets MTU (0: leave it), transmit queue length and the up flag of a link.
    virtual std::optional<RtnlError> configureLink(int index, uint32_t mtu, uint32_t txQueueLength, bool up) = 0;
    // True when the link with this index exists, has this name and is a TUN.
    virtual bool isTunLink(int index, const std::string& name) = 0;
    virtual std::optional<RtnlError> deleteLink(int index) = 0;

    virtual std::optional<RtnlError> addAddress(int index, const Prefix& address) = 0;
    virtual std::optional<RtnlError> deleteAddress(int index, const Prefix& address) = 0;

    virtual std::optional<RtnlError> addRoute(const RouteEntry& route) = 0;
    virtual std::optional<RtnlError> deleteRoute(const RouteEntry& route) = 0;

    virtual std::optional<RtnlError> addRule(const RuleEntry& rule) = 0;
    virtual std::optional<RtnlError> deleteRule(const RuleEntry& rule) = 0;
};

class Rtnl final : public RoutingControl {
public:
    // Opens a NETLINK_ROUTE socket in the calling thread's network namespace.
    static std::unique_ptr<Rtnl> open(std::string& error);
    ~Rtnl() override;
    Rtnl(const Rtnl&) = delete;
    Rtnl& operator=(const Rtnl&) = delete;

    std::optional<RtnlError> configureLink(int index, uint32_t mtu, uint32_t txQueueLength, bool up) override;
    bool isTunLink(int index, const std::string& name) override;
    std::optional<RtnlError> deleteLink(int index) override;
    std::optional<RtnlError> addAddress(int index, const Prefix& address) override;
    std::optional<RtnlError> deleteAddress(int index, const Prefix& address) override;
    std::optional<RtnlError> addRoute(const RouteEntry& route) override;
    std::optional<RtnlError> deleteRoute(const RouteEntry& route) override;
    std::optional<RtnlError> addRule(const RuleEntry& rule) override;
    std::optional<RtnlError> deleteRule(const RuleEntry& rule) override;

private:
    explicit Rtnl(::mnl_socket* socket);
    std::optional<RtnlError> request(::nlmsghdr* message);

    ::mnl_socket* socket_;
    uint32_t portId_ = 0;
    uint32_t sequence_ = 0;
};

// "not found" answers of delete requests: the object is already gone.
bool isAbsent(const RtnlError& error);

}  // namespace zavo::netext::system
