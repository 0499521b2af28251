// The stored split-tunnel document: decoding never throws, a decoded policy
// survives encode -> decode unchanged, and validation either refuses it with
// a route error or yields a policy that is valid, canonical and stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/split_tunnel/split_tunnel_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto policy = zavo::SplitTunnelPolicy::decodeJSON(text);
    if (!policy) return 0;

    const auto again = zavo::SplitTunnelPolicy::decodeJSON(policy->encodeJSON());
    if (!again || *again != *policy) std::abort();

    try {
        const auto valid = policy->validated();
        if (valid.mode != policy->mode || valid.bypassLocalNetworks != policy->bypassLocalNetworks) std::abort();
        if (valid.validated() != valid) std::abort();
        if (valid.mode == zavo::SplitTunnelMode::fullVPN && !valid.selectedRoutes.empty()) std::abort();
        const auto compiled = zavo::SplitTunnelCompiler::compile(valid);
        if (compiled.includedRoutes.empty()) std::abort();
    } catch (const zavo::RouteValidationError&) {
    }
    return 0;
}
