// The JSON tree readers and writers behind serialization.hpp, shared with the
// control protocol so that configurations travel in one form everywhere.
// Readers return nothing on the first mismatch; writers never throw.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/provider_protocol.hpp"

namespace zavo::netext::detail {

using nlohmann::json;

// Parses without exceptions and refuses repeated keys.
std::optional<json> parseStrict(std::string_view text);
bool hasOnlyKeys(const json& object, std::initializer_list<std::string_view> allowed);
const json* member(const json& object, const char* key);

json writeText(const std::string& value);
std::optional<std::string> readText(const json& value);
std::optional<int64_t> readInt64(const json& value);
std::optional<bool> readBool(const json& value);

json writeNetworkSettings(const TunnelNetworkSettings& settings);
std::optional<TunnelNetworkSettings> readNetworkSettings(const json& value);
json writeDictionary(const ProviderDictionary& dictionary);
std::optional<ProviderDictionary> readDictionary(const json& value);
json writeProtocol(const TunnelProviderProtocol& protocol);
std::optional<TunnelProviderProtocol> readProtocol(const json& value);

// Reads a required key with `read`; false when missing or unreadable.
template <typename T, typename Read>
bool readRequired(const json& object, const char* key, Read read, T& out) {
    const json* value = member(object, key);
    if (value == nullptr) return false;
    auto result = read(*value);
    if (!result) return false;
    out = std::move(*result);
    return true;
}

// Reads an optional key: absent leaves `out` empty; present must read.
template <typename T, typename Read>
bool readOptional(const json& object, const char* key, Read read, std::optional<T>& out) {
    const json* value = member(object, key);
    if (value == nullptr) return true;
    auto result = read(*value);
    if (!result) return false;
    out = std::move(*result);
    return true;
}

// Compact dump; the tree holds only valid UTF-8, so it cannot throw.
std::string dump(const json& document);

}  // namespace zavo::netext::detail
