// IP addresses, prefixes and UDP endpoints as values: raw bytes plus family,
// parsed from and printed to the canonical text forms. Shared by the tunnel
// device, the routing core and the app, none of which owns them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace zavo::net {

struct IPAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

    std::size_t length() const { return v6 ? 16 : 4; }
    static std::optional<IPAddress> parse(std::string_view text);  // no zone
    static IPAddress fromBytes(std::span<const uint8_t> raw);        // 4 or 16 bytes
    std::string toString() const;
    friend bool operator==(const IPAddress&, const IPAddress&) = default;
    friend auto operator<=>(const IPAddress&, const IPAddress&) = default;
};

struct IPPrefix {
    IPAddress address;  // host bits cleared
    uint8_t length = 0;

    // "a.b.c.d/n" or "x::y/n"; host bits are masked, not refused.
    static std::optional<IPPrefix> parse(std::string_view text);
    static IPPrefix make(const IPAddress& address, uint8_t length);  // masks host bits
    bool contains(const IPAddress& a) const;
    std::string toString() const;
    friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
    friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;
};

// An IP address and UDP port ("1.2.3.4:51820", "[2001:db8::1]:51820").
struct Endpoint {
    IPAddress address;
    uint16_t port = 0;
    uint32_t scopeID = 0;  // IPv6 zone, numeric

    // Numeric forms only: names are refused. An IPv6 zone ("%eth0" or "%2") is allowed.
    static std::optional<Endpoint> parse(std::string_view text);
    std::string toString() const;
    // Socket address conversions; an IPv4-mapped IPv6 source comes back as IPv4.
    unsigned toSockaddr(sockaddr_storage& out) const;
    static Endpoint fromSockaddr(const sockaddr_storage& address);
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace zavo::net
