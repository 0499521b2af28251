// One IP network of the split-tunnel rules, always held in canonical form:
// the family's standard text form with the host bits cleared.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

struct CIDRRoute {
    std::string address;
    int prefixLength = 0;

    // Addresses of the two default routes (with prefix length 0).
    static constexpr std::string_view defaultIPv4 = "0.0.0.0";
    static constexpr std::string_view defaultIPv6 = "::";

    // Private and link-local networks that "bypass local networks" keeps out
    // of the tunnel, in a fixed order.
    static const std::vector<CIDRRoute>& commonLocalNetworks();

    // Reads "address/length" and normalises it. Throws
    // RouteValidationError::invalidCIDR on any malformed input.
    static CIDRRoute parse(std::string_view text);

    // "address/length".
    std::string description() const;

    friend bool operator==(const CIDRRoute&, const CIDRRoute&) = default;
};

}  // namespace zavo

template <>
struct std::hash<zavo::CIDRRoute> {
    std::size_t operator()(const zavo::CIDRRoute& route) const noexcept {
        const std::size_t h = std::hash<std::string>{}(route.address);
        return h ^ (std::hash<int>{}(route.prefixLength) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
