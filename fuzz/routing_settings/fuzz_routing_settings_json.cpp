// The routing settings document as it arrives from the tunnel configuration:
// reading must never crash; whatever reads must write and read back to the
// same value, and validation must either refuse it or give a value that
// validates to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/routing/routing_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = zavo::RoutingSettings::decodeJSON(text);
    if (!settings) return 0;

    const auto again = zavo::RoutingSettings::decodeJSON(settings->encodeJSON());
    if (!again || !(*again == *settings)) std::abort();

    try {
        const auto valid = settings->validated();
        if (!(valid.validated() == valid)) std::abort();
    } catch (const zavo::RoutingValidationError&) {
    }
    return 0;
}
