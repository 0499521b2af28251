/*
 * Parses "address/length" text into a route whose address is rewritten in one standard spelling
 * with the host bits cleared. The checks run from cheap to strict: the split, the length, the
 * characters, the range for the family, and last the platform's address parser. Different
 * spellings of one network therefore end up as equal values.
 */
#include "zavo/split_tunnel/cidr_route.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "zavo/common/text.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {

namespace {

bool isAddressCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

// Keeps the top `prefixLength` bits of the address and zeroes the rest.
template <std::size_t N>
void clearHostBits(std::array<uint8_t, N>& bytes, int prefixLength) {
    for (std::size_t i = 0; i < N; ++i) {
        const int keep = prefixLength - 8 * static_cast<int>(i);
        if (keep >= 8) continue;
        if (keep <= 0) {
            bytes[i] = 0;
        } else {
            bytes[i] = static_cast<uint8_t>(bytes[i] & static_cast<uint8_t>(0xFFu << (8 - keep)));
        }
    }
}

// inet_pton/inet_ntop need NUL-terminated text; the address part is short
// and made of checked characters only, so a std::string copy is enough.
template <std::size_t N>
std::optional<std::string> normalise(int family, const std::string& address, int prefixLength) {
    std::array<uint8_t, N> bytes{};
    if (inet_pton(family, address.c_str(), bytes.data()) != 1) return std::nullopt;
    clearHostBits(bytes, prefixLength);
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    if (inet_ntop(family, bytes.data(), buffer.data(), static_cast<socklen_t>(buffer.size())) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

}  // namespace

const std::vector<CIDRRoute>& CIDRRoute::commonLocalNetworks() {
    // These entries bypass parse, so they must already be written in canonical form, or they would
    // not compare equal to parsed routes.
    static const std::vector<CIDRRoute> networks{
        {"10.0.0.0", 8},       {"172.16.0.0", 12}, {"192.168.0.0", 16},
        {"169.254.0.0", 16},   {"fc00::", 7},      {"fe80::", 10},
    };
    return networks;
}

CIDRRoute CIDRRoute::parse(std::string_view text) {
    const auto parts = text::split(text::trimWhitespace(text), '/');
    if (parts.size() != 2) throw RouteValidationError::invalidCIDR();
    const std::string_view addressPart = parts[0];
    const std::string_view lengthPart = parts[1];

    const auto length = text::parseSignedDecimal(lengthPart);
    if (!length) throw RouteValidationError::invalidCIDR();

    if (addressPart.empty()) throw RouteValidationError::invalidCIDR();
    for (char c : addressPart) {
        // Also keeps out NUL, which would end the C string early in normalise, and '%', which
        // starts a zone name.
        if (!isAddressCharacter(c)) throw RouteValidationError::invalidCIDR();
    }

    const bool isIPv6 = addressPart.find(':') != std::string_view::npos;
    const int64_t maxLength = isIPv6 ? 128 : 32;
    // Checked on the wide value, before the cast to int could change it.
    if (*length < 0 || *length > maxLength) throw RouteValidationError::invalidCIDR();
    const int prefixLength = static_cast<int>(*length);

    const std::string address(addressPart);
    const auto canonical = isIPv6 ? normalise<16>(AF_INET6, address, prefixLength)
                                  : normalise<4>(AF_INET, address, prefixLength);
    if (!canonical) throw RouteValidationError::invalidCIDR();
    return CIDRRoute{*canonical, prefixLength};
}

std::string CIDRRoute::description() const { return address + "/" + std::to_string(prefixLength); }

}  // namespace zavo
