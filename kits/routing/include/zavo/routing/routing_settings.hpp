// The user's routing choice: mode, built-in services and typed sites, with its
// stored JSON document and the validation both deliverables run on it.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/routing/site_domain.hpp"

namespace zavo {

enum class RoutingMode { smart, full, sites };

// In the order the routing screen lists them.
inline constexpr std::array<RoutingMode, 3> allRoutingModes{RoutingMode::smart, RoutingMode::full,
                                                            RoutingMode::sites};

std::string_view rawValue(RoutingMode mode);
// Exact, case-sensitive lookup of a raw value.
std::optional<RoutingMode> routingModeFromRawValue(std::string_view raw);
std::string_view title(RoutingMode mode);
std::string_view summary(RoutingMode mode);

class RoutingValidationError : public std::exception {
public:
    enum class Case { invalidDomain, privateDomain, duplicateSite, tooManySites, unknownService, emptySitesMode };

    static RoutingValidationError invalidDomain() { return RoutingValidationError(Case::invalidDomain); }
    static RoutingValidationError privateDomain() { return RoutingValidationError(Case::privateDomain); }
    static RoutingValidationError duplicateSite() { return RoutingValidationError(Case::duplicateSite); }
    static RoutingValidationError tooManySites() { return RoutingValidationError(Case::tooManySites); }
    static RoutingValidationError unknownService() { return RoutingValidationError(Case::unknownService); }
    static RoutingValidationError emptySitesMode() { return RoutingValidationError(Case::emptySitesMode); }

    explicit RoutingValidationError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const RoutingValidationError& a, const RoutingValidationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Case kind_;
};

struct CustomSite {
    std::string domain;
    bool enabled = true;

    const std::string& id() const { return domain; }

    friend bool operator==(const CustomSite&, const CustomSite&) = default;
};

struct RoutingSettings {
    static constexpr std::size_t maximumCustomSites = 128;

    RoutingMode mode = RoutingMode::full;
    std::set<std::string> services;
    std::vector<CustomSite> customSites;

    // The known service identifiers, in the order the catalog lists them.
    static const std::vector<std::string>& serviceIDs();

    // Mode full, every known service, no sites.
    static RoutingSettings defaultSettings();

    // A normalised copy; throws RoutingValidationError on the first rule broken.
    RoutingSettings validated() const;

    // A validated copy with one more enabled site; throws RoutingValidationError.
    RoutingSettings addingSite(std::string_view domain) const;

    // Compact JSON with the keys mode, services, customSites.
    std::string encodeJSON() const;
    // Nothing when a key is missing, a value has the wrong type or the mode is
    // unknown. Does not validate.
    static std::optional<RoutingSettings> decodeJSON(std::string_view json);

    friend bool operator==(const RoutingSettings&, const RoutingSettings&) = default;
};

}  // namespace zavo

template <>
struct std::hash<zavo::RoutingValidationError> {
    std::size_t operator()(const zavo::RoutingValidationError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};

template <>
struct std::hash<zavo::CustomSite> {
    std::size_t operator()(const zavo::CustomSite& site) const noexcept {
        return std::hash<std::string>()(site.domain) * 31 + (site.enabled ? 1 : 0);
    }
};
