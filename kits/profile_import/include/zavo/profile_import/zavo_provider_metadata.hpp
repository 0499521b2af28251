// The provider dictionary of the tunnel configuration: how the app tells the
// extension which stored profile and which routing choices to use. Values
// keep their property-list type, and the reader checks types, not just
// contents: "2" as text is not schema version 2.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/netext/provider_protocol.hpp"
#include "zavo/routing/routing_settings.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"

namespace zavo {

// Why a stored tunnel configuration cannot start a tunnel; one case per
// reading step. Callers at the platform boundary collapse all of them into
// one generic message, so these texts are for developers only.
class ProviderMetadataError : public std::exception {
public:
    enum class Case {
        missingProviderConfiguration,
        invalidSchemaVersion,
        invalidKeychainAccount,
        invalidSplitTunnelPolicy,
        invalidRoutingSettings,
    };

    static ProviderMetadataError missingProviderConfiguration() {
        return ProviderMetadataError(Case::missingProviderConfiguration);
    }
    static ProviderMetadataError invalidSchemaVersion() { return ProviderMetadataError(Case::invalidSchemaVersion); }
    static ProviderMetadataError invalidKeychainAccount() {
        return ProviderMetadataError(Case::invalidKeychainAccount);
    }
    static ProviderMetadataError invalidSplitTunnelPolicy() {
        return ProviderMetadataError(Case::invalidSplitTunnelPolicy);
    }
    static ProviderMetadataError invalidRoutingSettings() {
        return ProviderMetadataError(Case::invalidRoutingSettings);
    }

    explicit ProviderMetadataError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const ProviderMetadataError& a, const ProviderMetadataError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Case kind_;
};

namespace ZavoProviderMetadata {

inline constexpr std::string_view schemaVersion = "schemaVersion";
inline constexpr std::string_view keychainAccount = "keychainAccount";
inline constexpr std::string_view profileID = "profileID";
inline constexpr std::string_view profileName = "profileName";
inline constexpr std::string_view splitTunnelPolicy = "splitTunnelPolicy";
inline constexpr std::string_view routingSettings = "routingSettingsV1";

inline constexpr int64_t currentSchemaVersion = 2;
// The display name written at import.
inline constexpr std::string_view importedProfileName = "Velkora Connect";

// A fresh random (version 4) UUID in canonical, lower-case text form.
std::string makeProfileID();

// The dictionary written at import: exactly schema version, account, profile
// identifier, profile name and the default split-tunnel policy. Nothing of an
// earlier dictionary survives, so a stored routing choice is reset.
netext::ProviderDictionary importDictionary(std::string account, std::string newProfileID = makeProfileID());

// Saving the routing choice: validates both values first (throwing
// RouteValidationError or RoutingValidationError and changing nothing), then
// replaces the policy, stores the settings or removes them when there are
// none, and keeps every other key. A configuration without a dictionary stays
// without one.
void saveRoutingChoice(std::optional<netext::ProviderDictionary>& dictionary, const SplitTunnelPolicy& policy,
                       const std::optional<RoutingSettings>& settings);

// Moving a legacy profile: only the account changes.
void replaceKeychainAccount(netext::ProviderDictionary& dictionary, std::string account);

// What a tunnel start needs from the dictionary, decoded and validated.
struct TunnelStartSettings {
    std::string keychainAccount;
    SplitTunnelPolicy splitTunnelPolicy;
    RoutingSettings routingSettings;

    friend bool operator==(const TunnelStartSettings&, const TunnelStartSettings&) = default;
};

// Applies the reading rules in order; throws ProviderMetadataError naming the
// first step that fails. Keys other than the ones read are ignored. An absent
// protocol stands for a configuration that is not a tunnel provider protocol.
TunnelStartSettings readForTunnelStart(const std::optional<netext::TunnelProviderProtocol>& protocol);
TunnelStartSettings readForTunnelStart(const std::optional<netext::ProviderDictionary>& dictionary);

}  // namespace ZavoProviderMetadata

}  // namespace zavo
