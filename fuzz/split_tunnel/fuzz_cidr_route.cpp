// CIDRRoute::parse on arbitrary text: it either refuses with invalidCIDR or
// yields a canonical route that reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/split_tunnel/cidr_route.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zavo::CIDRRoute route;
    try {
        route = zavo::CIDRRoute::parse(text);
    } catch (const zavo::RouteValidationError& error) {
        if (error.kind() != zavo::RouteValidationError::Case::invalidCIDR) std::abort();
        return 0;
    }
    const int maxLength = route.address.find(':') != std::string_view::npos ? 128 : 32;
    if (route.prefixLength < 0 || route.prefixLength > maxLength) std::abort();
    // Canonical form is a fixed point.
    if (zavo::CIDRRoute::parse(route.description()) != route) std::abort();
    return 0;
}
