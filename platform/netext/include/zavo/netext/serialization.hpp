// A lossless JSON form of the tunnel value types, for handing them between
// processes. Every value comes back exactly as it was written:
// - absent optionals are left out, so "absent" and "empty" stay distinct;
// - provider values carry an explicit type tag ("integer", "text", "data",
//   "boolean", "real"), data travels as base64 and reals as the 16 hex digits
//   of their IEEE-754 bits (NaN payloads and -0 included);
// - text that is not UTF-8 is written as {"base64": "..."} instead of a string.
// Decoding is strict: any malformed input (wrong type, missing or unknown key,
// repeated key, out-of-range number, non-canonical base64) gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/provider_protocol.hpp"

namespace zavo::netext {

std::string encodeJSON(const TunnelNetworkSettings& settings);
std::string encodeJSON(const TunnelProviderProtocol& protocol);
std::string encodeJSON(const ProviderDictionary& dictionary);

std::optional<TunnelNetworkSettings> decodeTunnelNetworkSettingsJSON(std::string_view json);
std::optional<TunnelProviderProtocol> decodeTunnelProviderProtocolJSON(std::string_view json);
std::optional<ProviderDictionary> decodeProviderDictionaryJSON(std::string_view json);

// Standard base64 with padding; decoding accepts only the canonical form.
std::string encodeBase64(const Bytes& bytes);
std::optional<Bytes> decodeBase64(std::string_view text);

}  // namespace zavo::netext
