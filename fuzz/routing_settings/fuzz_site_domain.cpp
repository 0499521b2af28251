// Typed site names: normalisation must never crash, must refuse only with its
// own error, and a normalised name must normalise to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zavo/routing/routing_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string host;
    try {
        host = zavo::SiteDomain::normalize(text);
    } catch (const zavo::RoutingValidationError&) {
        return 0;
    }
    if (host.empty() || host.size() > 253) std::abort();
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) std::abort();
    }
    try {
        if (zavo::SiteDomain::normalize(host) != host) std::abort();
    } catch (const zavo::RoutingValidationError&) {
        std::abort();
    }
    if (!zavo::SiteDomain::matches(host, host)) std::abort();
    return 0;
}
