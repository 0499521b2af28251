/*
 * Turns links, addresses, routes and policy rules into rtnetlink messages and has the kernel carry
 * them out one at a time. Each operation builds its message in a local buffer, and request() then
 * sends it and blocks until the kernel acknowledges or refuses it. An empty optional means
 * success; otherwise the error carries the errno value, which isAbsent() can sort into "already
 * gone". All operations share one socket and one sequence counter, so calls on the same object
 * must not overlap.
 */
#include "zavo/netext/system/rtnl.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>

namespace zavo::netext::system {

namespace {
// Requests are small; an acknowledgement fits easily too.
constexpr std::size_t kBufferSize = 8192;
}  // namespace

// A colon decides the family, since no dotted IPv4 text contains one and every IPv6 text does.
// Host names, empty text and trailing characters are refused by inet_pton, so the caller gets
// nullopt and never a half-filled address.
std::optional<IPAddress> IPAddress::parse(const std::string& text) {
    IPAddress a;
    if (text.find(':') == std::string::npos) {
        in_addr v4{};
        if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
        a.family = AF_INET;
        std::memcpy(&a.bytes, &v4, 4);
    } else {
        if (::inet_pton(AF_INET6, text.c_str(), &a.bytes) != 1) return std::nullopt;
        a.family = AF_INET6;
    }
    return a;
}

// For a family inet_ntop does not know, the zeroed buffer stays untouched and the result is an
// empty string.
std::string IPAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, &bytes, out, sizeof out);
    return out;
}

bool operator==(const IPAddress& a, const IPAddress& b) {
    // For IPv4 only the first 4 of the 16 bytes count; whatever the rest hold must not make equal
    // addresses differ.
    return a.family == b.family && std::memcmp(&a.bytes, &b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

// Clears the host bits, so that two spellings of one network compare equal and the kernel accepts
// the prefix as a route destination.
Prefix Prefix::network() const {
    Prefix p = *this;
    auto* raw = reinterpret_cast<unsigned char*>(&p.address.bytes);
    const int bytes = address.bitLength() / 8;
    for (int i = 0; i < bytes; ++i) {
        const int keep = std::min(8, std::max(0, length - i * 8));
        raw[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    for (int i = bytes; i < 16; ++i) raw[i] = 0;
    return p;
}

// These are the errors the kernel gives when the rule, route, link or address to delete does not
// exist. Undoing treats them as success, which is what makes it repeatable.
bool isAbsent(const RtnlError& error) {
    return error.code == ENOENT || error.code == ESRCH || error.code == ENODEV || error.code == EADDRNOTAVAIL;
}

namespace {

int addressLength(int family) { return family == AF_INET ? 4 : 16; }

}  // namespace

// The socket must already be bound, because the port id read here is assigned by the bind. Replies
// are later checked against it. The object owns the socket from here on.
Rtnl::Rtnl(mnl_socket* socket) : socket_(socket), portId_(mnl_socket_get_portid(socket)),
                                 sequence_(static_cast<uint32_t>(::time(nullptr))) {}

Rtnl::~Rtnl() { mnl_socket_close(socket_); }

std::unique_ptr<Rtnl> Rtnl::open(std::string& error) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr) {
        error = std::string("netlink socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        // The message is built before the socket is closed, as closing may overwrite errno.
        error = std::string("netlink bind: ") + std::strerror(errno);
        mnl_socket_close(socket);
        return nullptr;
    }
    return std::unique_ptr<Rtnl>(new Rtnl(socket));
}

// Takes a finished message and fills in only the flags and sequence number common to all requests.
// NLM_F_ACK makes the kernel answer successes too; without it the loop below would wait forever
// after a change that worked.
std::optional<RtnlError> Rtnl::request(nlmsghdr* message) {
    message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    message->nlmsg_seq = ++sequence_;
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
        return RtnlError{errno, std::string("netlink send: ") + std::strerror(errno)};
    }
    // A separate buffer from the message's own, since the sequence number is still read from the
    // message while replies are checked.
    char buffer[kBufferSize] = {};
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR) continue;
            return RtnlError{errno, std::string("netlink receive: ") + std::strerror(errno)};
        }
        // With no callbacks given, libmnl itself interprets the acknowledgement: error code 0
        // yields MNL_CB_STOP, and a refusal yields MNL_CB_ERROR with errno set to the kernel's
        // code. Any other result means the acknowledgement has not come yet, so the loop reads on.
        const int result = mnl_cb_run(buffer, static_cast<size_t>(received), message->nlmsg_seq, portId_, nullptr, nullptr);
        if (result == MNL_CB_ERROR) return RtnlError{errno, std::strerror(errno)};
        if (result == MNL_CB_STOP) return std::nullopt;
    }
}

std::optional<RtnlError> Rtnl::configureLink(int index, uint32_t mtu, uint32_t txQueueLength, bool up) {
    char buffer[kBufferSize] = {};
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = RTM_NEWLINK;
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = index;
    // Names the only flag bit to change; the link's other flags keep their values whatever
    // ifi_flags says.
    link->ifi_change = IFF_UP;
    link->ifi_flags = up ? IFF_UP : 0;
    // An MTU of 0 means "leave it as it is", so the attribute is left out.
    if (mtu != 0) mnl_attr_put_u32(message, IFLA_MTU, mtu);
    mnl_attr_put_u32(message, IFLA_TXQLEN, txQueueLength);
    return request(message);
}

// Guards deleteLink() when the index and name come from an old record. Indexes and names can both
// be reused, so the link must still carry this name under this index and be a TUN/TAP device.
bool Rtnl::isTunLink(int index, const std::string& name) {
    char current[IF_NAMESIZE] = {};
    // The name becomes part of a path under /sys below, so it must not be able to lead elsewhere.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
    if (::if_indextoname(static_cast<unsigned>(index), current) == nullptr || name != current) return false;
    // Only TUN/TAP links have this attribute.
    struct stat st {};
    return ::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0;
}

std::optional<RtnlError> Rtnl::deleteLink(int index) {
    char buffer[kBufferSize] = {};
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = RTM_DELLINK;
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = index;
    return request(message);
}

namespace {

nlmsghdr* addressMessage(char* buffer, uint16_t type, int index, const Prefix& address) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    // With these flags, adding an address that is already there succeeds instead of failing with
    // EEXIST.
    if (type == RTM_NEWADDR) message->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    const int family = address.address.family;
    header->ifa_family = static_cast<uint8_t>(family);
    header->ifa_prefixlen = static_cast<uint8_t>(address.length);
    header->ifa_scope = RT_SCOPE_UNIVERSE;
    header->ifa_index = static_cast<uint32_t>(index);
    const int length = addressLength(family);
    // Local and peer address are the same, so the link has no separate peer. The host bits stay,
    // unlike in a route's destination.
    mnl_attr_put(message, IFA_LOCAL, length, &address.address.bytes);
    mnl_attr_put(message, IFA_ADDRESS, length, &address.address.bytes);
    // A tunnel address is usable at once: no duplicate detection on a TUN.
    if (family == AF_INET6 && type == RTM_NEWADDR) mnl_attr_put_u32(message, IFA_FLAGS, IFA_F_NODAD);
    return message;
}

nlmsghdr* routeMessage(char* buffer, uint16_t type, const RouteEntry& route) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    if (type == RTM_NEWROUTE) message->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    const Prefix destination = route.destination.network();
    const int family = destination.address.family;
    header->rtm_family = static_cast<uint8_t>(family);
    header->rtm_dst_len = static_cast<uint8_t>(destination.length);
    // The header field has only 8 bits. Table 1000, for example, is written here as
    // RT_TABLE_UNSPEC and in full in RTA_TABLE below, which the kernel prefers.
    header->rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : uint8_t{RT_TABLE_UNSPEC};
    header->rtm_protocol = RTPROT_STATIC;
    switch (route.type) {
    case RouteType::unicast: header->rtm_type = RTN_UNICAST; break;
    case RouteType::throwRoute: header->rtm_type = RTN_THROW; break;
    case RouteType::unreachable: header->rtm_type = RTN_UNREACHABLE; break;
    }
    if (type == RTM_DELROUTE) {
        // When deleting, this scope matches a route of any scope, so the one used for adding need
        // not be known.
        header->rtm_scope = RT_SCOPE_NOWHERE;
    } else {
        header->rtm_scope = route.type == RouteType::unicast ? uint8_t{RT_SCOPE_LINK} : uint8_t{RT_SCOPE_UNIVERSE};
    }
    mnl_attr_put_u32(message, RTA_TABLE, route.table);
    // A default route has length 0 and is expressed by the absence of a destination.
    if (destination.length > 0) mnl_attr_put(message, RTA_DST, addressLength(family), &destination.address.bytes);
    if (route.type == RouteType::unicast && route.interfaceIndex > 0) {
        mnl_attr_put_u32(message, RTA_OIF, static_cast<uint32_t>(route.interfaceIndex));
    }
    return message;
}

nlmsghdr* ruleMessage(char* buffer, uint16_t type, const RuleEntry& rule) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    // NLM_F_EXCL makes the kernel refuse an identical rule rather than stack a second copy, which
    // a single delete would leave behind. addRule() relies on the resulting EEXIST.
    if (type == RTM_NEWRULE) message->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* header = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = static_cast<uint8_t>(rule.family);
    header->action = FR_ACT_TO_TBL;
    header->table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC};
    if (rule.invert) header->flags |= FIB_RULE_INVERT;
    mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
    mnl_attr_put_u32(message, FRA_TABLE, rule.table);
    if (rule.destination) {
        const Prefix destination = rule.destination->network();
        header->dst_len = static_cast<uint8_t>(destination.length);
        if (destination.length > 0) {
            // The length comes from the rule's family, so a destination must be of that same
            // family.
            mnl_attr_put(message, FRA_DST, addressLength(rule.family), &destination.address.bytes);
        }
    }
    // Mark 0 stands for "do not match on the mark". Otherwise all 32 bits must be equal.
    if (rule.fwmark != 0) {
        mnl_attr_put_u32(message, FRA_FWMARK, rule.fwmark);
        mnl_attr_put_u32(message, FRA_FWMASK, 0xffffffffu);
    }
    return message;
}

}  // namespace

std::optional<RtnlError> Rtnl::addAddress(int index, const Prefix& address) {
    char buffer[kBufferSize] = {};
    return request(addressMessage(buffer, RTM_NEWADDR, index, address));
}

std::optional<RtnlError> Rtnl::deleteAddress(int index, const Prefix& address) {
    char buffer[kBufferSize] = {};
    return request(addressMessage(buffer, RTM_DELADDR, index, address));
}

std::optional<RtnlError> Rtnl::addRoute(const RouteEntry& route) {
    char buffer[kBufferSize] = {};
    return request(routeMessage(buffer, RTM_NEWROUTE, route));
}

std::optional<RtnlError> Rtnl::deleteRoute(const RouteEntry& route) {
    char buffer[kBufferSize] = {};
    return request(routeMessage(buffer, RTM_DELROUTE, route));
}

std::optional<RtnlError> Rtnl::addRule(const RuleEntry& rule) {
    char buffer[kBufferSize] = {};
    auto error = request(ruleMessage(buffer, RTM_NEWRULE, rule));
    // The same rule left by an earlier run is the rule we want.
    if (error && error->code == EEXIST) return std::nullopt;
    return error;
}

std::optional<RtnlError> Rtnl::deleteRule(const RuleEntry& rule) {
    char buffer[kBufferSize] = {};
    return request(ruleMessage(buffer, RTM_DELRULE, rule));
}

}  // namespace zavo::netext::system
