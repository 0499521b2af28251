/*
 * Converts addresses between raw bytes, text and one fixed 16-byte form, and hashes flow
 * identities for table lookup. The v6 flag decides, through length(), how many of the 16 bytes
 * count. The conversions start from a zeroed Address, so an IPv4 value keeps its last 12 bytes
 * zero and the defaulted comparison, which covers the whole array, holds for equal addresses.
 */
#include "zavo/netstack/base.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zavo::netstack {

Address Address::fromV4(const wire::IPv4Address& a) {
    Address out;
    std::memcpy(out.bytes.data(), a.data(), 4);
    return out;
}

Address Address::fromV6(const wire::IPv6Address& a) {
    Address out;
    out.v6 = true;
    out.bytes = a;
    return out;
}

std::optional<Address> Address::fromBytes(wire::Bytes raw) {
    Address out;
    if (raw.size() == 4) {
        std::memcpy(out.bytes.data(), raw.data(), 4);
        return out;
    }
    if (raw.size() == 16) {
        out.v6 = true;
        std::memcpy(out.bytes.data(), raw.data(), 16);
        return out;
    }
    return std::nullopt;
}

std::optional<Address> Address::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    Address out;
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

bool Address::isUnspecified() const {
    for (std::size_t i = 0; i < length(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

std::string Address::toString() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::string FullAddress::toString() const {
    // Brackets keep the port's colon apart from those in the address, as in [::1]:443.
    if (address.v6) return "[" + address.toString() + "]:" + std::to_string(port);
    return address.toString() + ":" + std::to_string(port);
}

std::size_t FlowIdHash::operator()(const FlowId& id) const noexcept {
    // FNV-1a over the tuple; the demultiplexer only needs a good spread.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    // An IPv4 address adds 4 bytes to the hash, an IPv6 one 16.
    mix(id.localAddress.bytes.data(), id.localAddress.length());
    mix(id.remoteAddress.bytes.data(), id.remoteAddress.length());
    // Ports are split high byte first, so 443 gives 0x01, 0xBB whatever the host's byte order.
    const uint8_t ports[4] = {static_cast<uint8_t>(id.localPort >> 8), static_cast<uint8_t>(id.localPort),
                              static_cast<uint8_t>(id.remotePort >> 8), static_cast<uint8_t>(id.remotePort)};
    mix(ports, 4);
    return static_cast<std::size_t>(h);
}

}  // namespace zavo::netstack
