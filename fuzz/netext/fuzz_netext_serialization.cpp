// The inter-process form of tunnel settings and configurations. Every decoded
// value must encode to a document that decodes to the same value and encodes
// to the same bytes (reals are compared through their encoding, which holds
// their exact bits, because NaN != NaN). The raw input also becomes text and
// data of a hand-built value, to cover text that is not UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zavo/netext/serialization.hpp"

namespace {

using namespace zavo::netext;

// Returns the value read back from its own encoding.
template <typename T, typename Decode>
T roundTrip(const T& value, Decode decode) {
    const auto json = encodeJSON(value);
    auto again = decode(json);
    if (!again) std::abort();
    if (encodeJSON(*again) != json) std::abort();
    return std::move(*again);
}

bool holdsNaN(const ProviderDictionary& dictionary) {
    for (const auto& [key, value] : dictionary) {
        if (const auto real = value.asReal(); real && *real != *real) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto settings = decodeTunnelNetworkSettingsJSON(text)) {
        if (roundTrip(*settings, decodeTunnelNetworkSettingsJSON) != *settings) std::abort();
    }
    if (const auto protocol = decodeTunnelProviderProtocolJSON(text)) {
        const auto again = roundTrip(*protocol, decodeTunnelProviderProtocolJSON);
        const bool nan = protocol->providerConfiguration && holdsNaN(*protocol->providerConfiguration);
        if (!nan && again != *protocol) std::abort();
    }
    if (const auto dictionary = decodeProviderDictionaryJSON(text)) {
        const auto again = roundTrip(*dictionary, decodeProviderDictionaryJSON);
        if (!holdsNaN(*dictionary) && again != *dictionary) std::abort();
    }

    const std::string raw(text);
    TunnelNetworkSettings settings(raw);
    settings.dnsSettings = DNSSettings{{""}, std::vector<std::string>{raw}};
    if (roundTrip(settings, decodeTunnelNetworkSettingsJSON) != settings) std::abort();

    ProviderDictionary dictionary{{raw, ProviderValue::text(raw)},
                                  {"data", ProviderValue::data(Bytes(data, data + size))}};
    if (size >= 8) {
        double real = 0;
        __builtin_memcpy(&real, data, sizeof real);
        dictionary.emplace("real", ProviderValue::real(real));
    }
    const TunnelProviderProtocol protocol{"id", "", size % 2 == 0, dictionary};
    const auto again = roundTrip(protocol, decodeTunnelProviderProtocolJSON);
    if (!holdsNaN(dictionary) && again != protocol) std::abort();
    return 0;
}
