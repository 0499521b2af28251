/*
 * Converts IP addresses, prefixes and endpoints between text, byte values and socket addresses.
 * Prefix and endpoint parsing both cut their text apart and hand the address piece to
 * IPAddress::parse, so one rule decides what an address looks like. The v6 flag tells how much of
 * the byte array counts: 16 bytes, or the first four for IPv4. IPPrefix::make clears the host
 * bits, and contains depends on that when it compares networks. The text parsers answer malformed
 * input with an empty optional.
 */
#include "zavo/common/ip_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zavo::net {

namespace {
using ByteSpan = std::span<const uint8_t>;
}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // inet_pton needs zero-terminated text, which a view does not promise, so the text is copied.
    // The size limit keeps the last byte of the zeroed buffer as the terminator.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    IPAddress a;
    if (text.find(':') != std::string_view::npos) {
        a.v6 = true;
        if (inet_pton(AF_INET6, buffer, a.bytes.data()) != 1) return std::nullopt;
    } else if (inet_pton(AF_INET, buffer, a.bytes.data()) != 1) {
        return std::nullopt;
    }
    return a;
}

IPAddress IPAddress::fromBytes(ByteSpan raw) {
    IPAddress a;
    // Sixteen bytes mean IPv6; any other size is taken as IPv4 and at most four bytes are copied.
    a.v6 = raw.size() == 16;
    std::memcpy(a.bytes.data(), raw.data(), a.v6 ? 16 : std::min<std::size_t>(raw.size(), 4));
    return a;
}

std::string IPAddress::toString() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

IPPrefix IPPrefix::make(const IPAddress& address, uint8_t length) {
    IPPrefix p;
    p.address = address;
    const std::size_t bits = address.length() * 8;
    // A length beyond the family's width is clamped here, whereas parse refuses it before calling
    // make.
    p.length = static_cast<uint8_t>(std::min<std::size_t>(length, bits));
    for (std::size_t i = 0; i < 16; ++i) {
        const int keep = static_cast<int>(p.length) - static_cast<int>(8 * i);
        if (i >= address.length() || keep <= 0) {
            p.address.bytes[i] = 0;
        } else if (keep < 8) {
            p.address.bytes[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
        }
    }
    return p;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = IPAddress::parse(text.substr(0, slash));
    const std::string_view bitsText = text.substr(slash + 1);
    // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
    if (!address || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
    unsigned bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > address->length() * 8) return std::nullopt;
    return make(*address, static_cast<uint8_t>(bits));
}

bool IPPrefix::contains(const IPAddress& a) const {
    if (a.v6 != address.v6) return false;
    return make(a, length).address == address;
}

std::string IPPrefix::toString() const { return address.toString() + "/" + std::to_string(length); }

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    std::string_view host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // Splits at the last colon. "2001:db8::1:443" leaves "2001:db8::1" as the host, and its
        // remaining colons get it refused.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    }
    Endpoint e;
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
        const std::string zone(host.substr(percent + 1));
        host = host.substr(0, percent);
        if (zone.empty()) return std::nullopt;
        // Up to nine digits fit 32 bits, so stoul cannot throw; other zones are looked up as
        // interface names, where index 0 means not found.
        if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 9) {
            e.scopeID = static_cast<uint32_t>(std::stoul(zone));
        } else {
            e.scopeID = if_nametoindex(zone.c_str());
            if (e.scopeID == 0) return std::nullopt;
        }
    }
    const auto address = IPAddress::parse(host);
    // The zone was cut off before this parse, and it is accepted only with an IPv6 address.
    if (!address || (percent != std::string_view::npos && !address->v6)) return std::nullopt;
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    e.address = *address;
    e.port = static_cast<uint16_t>(port);
    return e;
}

std::string Endpoint::toString() const {
    if (address.v6) {
        std::string host = address.toString();
        // The zone prints as a number even if it was parsed from an interface name; zero means no
        // zone and is left out.
        if (scopeID != 0) host += "%" + std::to_string(scopeID);
        return "[" + host + "]:" + std::to_string(port);
    }
    return address.toString() + ":" + std::to_string(port);
}

unsigned Endpoint::toSockaddr(sockaddr_storage& out) const {
    // Clears the fields not set below, such as the IPv6 flow information.
    std::memset(&out, 0, sizeof out);
    if (!address.v6) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scopeID;
    std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

Endpoint Endpoint::fromSockaddr(const sockaddr_storage& addr) {
    Endpoint e;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        e.address = IPAddress::fromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4));
        e.port = ntohs(a->sin_port);
        return e;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    // The ::ffff:0:0/96 prefix, under which a dual-stack socket reports IPv4 peers. Such an
    // address is reduced to its last four bytes and carries no scope.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mapped, 12) == 0) {
        e.address = IPAddress::fromBytes(ByteSpan(bytes + 12, 4));
    } else {
        e.address = IPAddress::fromBytes(ByteSpan(bytes, 16));
        e.scopeID = a->sin6_scope_id;
    }
    e.port = ntohs(a->sin6_port);
    return e;
}

}  // namespace zavo::net
