/*
 * Writes, updates and reads the dictionary that carries a profile's settings to the tunnel.
 * importDictionary creates a complete one with the default policy, saveRoutingChoice and
 * replaceKeychainAccount change single entries, and readForTunnelStart turns it back into typed
 * settings. The policy and the routing settings travel as JSON in data values, so a value's type
 * matters as much as its key. Reading stops at the first bad entry and reports it as a
 * ProviderMetadataError naming that step.
 */
#include "zavo/profile_import/zavo_provider_metadata.hpp"

#include <array>
#include <random>

namespace zavo {

namespace {

// Returns string literals, so what() can hand out the pointer without allocating and without tying
// it to the lifetime of the error object.
const char* describe(ProviderMetadataError::Case kind) {
    switch (kind) {
        case ProviderMetadataError::Case::missingProviderConfiguration:
            return "Tunnel configuration has no provider dictionary.";
        case ProviderMetadataError::Case::invalidSchemaVersion:
            return "Tunnel configuration has no schema version 2.";
        case ProviderMetadataError::Case::invalidKeychainAccount:
            return "Tunnel configuration has no keychain account.";
        case ProviderMetadataError::Case::invalidSplitTunnelPolicy:
            return "Tunnel configuration has no usable split-tunnel policy.";
        case ProviderMetadataError::Case::invalidRoutingSettings:
            return "Tunnel configuration has unusable routing settings.";
    }
    // Reached just for a value outside the enumerators, which a cast could produce.
    return "Tunnel configuration was rejected.";
}

netext::Bytes bytesOf(std::string_view text) { return netext::Bytes(text.begin(), text.end()); }

std::string textOf(const netext::Bytes& data) { return std::string(data.begin(), data.end()); }

// Null means the key is missing. The pointer refers into the dictionary, so it is usable only
// while that entry stays in place.
const netext::ProviderValue* find(const netext::ProviderDictionary& dictionary, std::string_view key) {
    const auto it = dictionary.find(std::string(key));
    return it == dictionary.end() ? nullptr : &it->second;
}

}  // namespace

std::string ProviderMetadataError::errorDescription() const { return describe(kind_); }

const char* ProviderMetadataError::what() const noexcept { return describe(kind_); }

namespace ZavoProviderMetadata {

// Builds a random version 4 UUID in lower case: 16 random bytes, 6 bits of them overwritten by
// fixed ones, then printed as hex.
std::string makeProfileID() {
    std::random_device device;
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = device();
        // Spreads one 32-bit word over four bytes, lowest first: 0x0A0B0C0D gives 0D, 0C, 0B, 0A.
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    // Replaces the upper half of the byte and keeps the lower: 0xAB becomes 0x4B. The next line
    // fixes just the top two bits, so 0xFF becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits,
        // 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

// Leaves out the routing settings on purpose: the reader takes a missing entry as the defaults.
// The other entries it needs are set here, so the result can be read as it is.
netext::ProviderDictionary importDictionary(std::string account, std::string newProfileID) {
    netext::ProviderDictionary dictionary;
    dictionary.emplace(schemaVersion, netext::ProviderValue::integer(currentSchemaVersion));
    dictionary.emplace(keychainAccount, netext::ProviderValue::text(std::move(account)));
    dictionary.emplace(profileID, netext::ProviderValue::text(std::move(newProfileID)));
    dictionary.emplace(profileName, netext::ProviderValue::text(std::string(importedProfileName)));
    dictionary.emplace(splitTunnelPolicy,
                       netext::ProviderValue::data(bytesOf(SplitTunnelPolicy::defaultPolicy().encodeJSON())));
    return dictionary;
}

void saveRoutingChoice(std::optional<netext::ProviderDictionary>& dictionary, const SplitTunnelPolicy& policy,
                       const std::optional<RoutingSettings>& settings) {
    // Both are validated before anything is written, so a refused choice
    // leaves the stored one as it was.
    const SplitTunnelPolicy validPolicy = policy.validated();
    std::optional<RoutingSettings> validSettings;
    if (settings) validSettings = settings->validated();
    // Comes after validation, so a bad choice throws even when there is no dictionary to store it
    // in.
    if (!dictionary) return;

    dictionary->insert_or_assign(std::string(splitTunnelPolicy),
                                 netext::ProviderValue::data(bytesOf(validPolicy.encodeJSON())));
    if (validSettings) {
        dictionary->insert_or_assign(std::string(routingSettings),
                                     netext::ProviderValue::data(bytesOf(validSettings->encodeJSON())));
    } else {
        // Leaving the old entry would keep the previous choice in force; without it the reader
        // returns to the defaults.
        dictionary->erase(std::string(routingSettings));
    }
}

// Adds the entry if it is missing. The account text is stored unchecked.
void replaceKeychainAccount(netext::ProviderDictionary& dictionary, std::string account) {
    dictionary.insert_or_assign(std::string(keychainAccount), netext::ProviderValue::text(std::move(account)));
}

// A missing protocol and a protocol without a dictionary end in the same error, the second through
// the overload below.
TunnelStartSettings readForTunnelStart(const std::optional<netext::TunnelProviderProtocol>& protocol) {
    if (!protocol) throw ProviderMetadataError::missingProviderConfiguration();
    return readForTunnelStart(protocol->providerConfiguration);
}

TunnelStartSettings readForTunnelStart(const std::optional<netext::ProviderDictionary>& dictionary) {
    if (!dictionary) throw ProviderMetadataError::missingProviderConfiguration();

    const auto* version = find(*dictionary, schemaVersion);
    // A value of another type compares unequal too, so the text "2" and the real 2.0 are refused
    // like version 1 or 3.
    if (!version || version->asInteger() != currentSchemaVersion) throw ProviderMetadataError::invalidSchemaVersion();

    const auto* account = find(*dictionary, keychainAccount);
    auto accountText = account ? account->asText() : std::nullopt;
    if (!accountText) throw ProviderMetadataError::invalidKeychainAccount();

    // The default policy is a placeholder that is replaced below or abandoned by a throw; the
    // default routing settings remain when none are stored.
    TunnelStartSettings settings{std::move(*accountText), SplitTunnelPolicy::defaultPolicy(),
                                 RoutingSettings::defaultSettings()};

    const auto* policyValue = find(*dictionary, splitTunnelPolicy);
    const auto policyData = policyValue ? policyValue->asData() : std::nullopt;
    if (!policyData) throw ProviderMetadataError::invalidSplitTunnelPolicy();
    const auto policy = SplitTunnelPolicy::decodeJSON(textOf(*policyData));
    if (!policy) throw ProviderMetadataError::invalidSplitTunnelPolicy();
    // Translates the validation error, so callers see which entry failed without knowing the
    // policy's own error type.
    try {
        settings.splitTunnelPolicy = policy->validated();
    } catch (const RouteValidationError&) {
        throw ProviderMetadataError::invalidSplitTunnelPolicy();
    }

    // Optional: absent, or present with another type, means the defaults.
    const auto* routingValue = find(*dictionary, routingSettings);
    // Tests whether a data value is present, not whether it holds bytes. Empty data therefore goes
    // on to the decoder and is refused, not treated as absent.
    if (const auto routingData = routingValue ? routingValue->asData() : std::nullopt) {
        const auto routing = RoutingSettings::decodeJSON(textOf(*routingData));
        if (!routing) throw ProviderMetadataError::invalidRoutingSettings();
        try {
            settings.routingSettings = routing->validated();
        } catch (const RoutingValidationError&) {
            throw ProviderMetadataError::invalidRoutingSettings();
        }
    }
    return settings;
}

}  // namespace ZavoProviderMetadata

}  // namespace zavo
