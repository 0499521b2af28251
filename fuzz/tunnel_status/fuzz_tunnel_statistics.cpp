// The same bytes go to both readers of TunnelStatistics: the runtime status
// text and the JSON reply. Whatever either yields must survive a JSON round
// trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/tunnel_status/tunnel_statistics.hpp"

namespace {

void checkRoundTrip(const zavo::TunnelStatistics& statistics) {
    const auto again = zavo::TunnelStatistics::decodeJSON(statistics.encodeJSON());
    if (!again || *again != statistics) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto runtime = zavo::TunnelStatistics::parseRuntime(text);
    if (runtime.lastHandshake && !(*runtime.lastHandshake >= 1)) std::abort();
    checkRoundTrip(runtime);
    (void)runtime.hasRecentHandshake(1'700'000'000);

    if (const auto decoded = zavo::TunnelStatistics::decodeJSON(text)) checkRoundTrip(*decoded);
    return 0;
}
