// The routing policy of the core: which names and addresses go through the
// tunnel and which go straight out. The extension hands it over once per start
// as a JSON document; ParsePolicy checks and compiles it into an immutable
// Policy that every task of the engine reads without locks.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zavo/common/ip_address.hpp"
#include "zavo/engine/prefix_set.hpp"

namespace re2 {
class RE2;
}

namespace zavo::engine {

class PolicyError : public std::exception {
  public:
    enum class Case {
        exceedsLimit,                // "routing policy exceeds limit"
        invalidPolicy,               // "invalid routing policy"
        unknownMode,                 // "unknown routing mode"
        tooManyRules,                // "too many routing rules"
        invalidDomainRule,           // "invalid domain rule"
        invalidDomainExpression,     // "invalid domain expression"
        invalidIPRule,               // "invalid IP routing rule"
        russianNetworksUnavailable,  // "Russian network database is unavailable"
        noSiteSelected,              // "select at least one site"
    };

    static PolicyError exceedsLimit() { return PolicyError(Case::exceedsLimit); }
    static PolicyError invalidPolicy() { return PolicyError(Case::invalidPolicy); }
    static PolicyError unknownMode() { return PolicyError(Case::unknownMode); }
    static PolicyError tooManyRules() { return PolicyError(Case::tooManyRules); }
    static PolicyError invalidDomainRule() { return PolicyError(Case::invalidDomainRule); }
    static PolicyError invalidDomainExpression() { return PolicyError(Case::invalidDomainExpression); }
    static PolicyError invalidIPRule() { return PolicyError(Case::invalidIPRule); }
    static PolicyError russianNetworksUnavailable() { return PolicyError(Case::russianNetworksUnavailable); }
    static PolicyError noSiteSelected() { return PolicyError(Case::noSiteSelected); }

    explicit PolicyError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const PolicyError& a, const PolicyError& b) { return a.kind_ == b.kind_; }

  private:
    Case kind_;
};

// Limits of the document.
inline constexpr std::size_t maximumPolicyBytes = 2097152;
inline constexpr std::size_t maximumRUCIDRs = 40000;
inline constexpr std::size_t maximumVPNCIDRs = 1000;
inline constexpr std::size_t maximumVPNDomains = 10000;
inline constexpr std::size_t maximumVPNPatterns = 64;
inline constexpr std::size_t maximumDomainRuleBytes = 253;

// Full Unicode lower-casing of UTF-8 text (per scalar, Unicode 14 mappings,
// including U+0130 to "i" + U+0307; no context-dependent final sigma). Bytes
// that are not well-formed UTF-8 are kept as they are.
std::string lowerUnicode(std::string_view text);

// What ViaVPN does to a name before matching: lower-cased, then one trailing
// "." removed.
std::string NormalizeHost(std::string_view host);

// Immutable once ParsePolicy returns it; share it as std::shared_ptr<const Policy>.
class Policy {
  public:
    // The document. Member names follow the document's field names.
    std::string Mode;                          // "full", "smart" or "sites"
    std::vector<std::string> VPNDomains;       // the name and every name below it
    std::vector<std::string> VPNExactDomains;  // the name only
    std::vector<std::string> VPNPatterns;      // RE2, unanchored search
    std::vector<std::string> VPNCIDRs;
    std::vector<std::string> DirectDomains;  // with names below, mode smart only
    std::vector<std::string> RUCIDRs;        // mode smart only
    bool DirectIPv6 = false;                 // not used for decisions

    // Derived by ParsePolicy.
    prefixSet vpnIPs;
    prefixSet ruIPs;
    std::vector<std::shared_ptr<const re2::RE2>> patterns;  // in document order

    // True when the already normalised `host` matches a VPN name rule.
    bool selected(std::string_view host) const;
    // The routing decision: true for via VPN. `host` is a name as asked for
    // (any case, optional trailing dot) or empty; `ip` is nothing when only the
    // name is known.
    bool ViaVPN(std::string_view host, const std::optional<net::IPAddress>& ip) const;

    // The same decisions by scanning the rule lists one by one, as reference
    // for tests and benchmarks of the hashed lookups above.
    bool selectedLinear(std::string_view host) const;
    bool ViaVPNLinear(std::string_view host, const std::optional<net::IPAddress>& ip) const;

  private:
    friend std::shared_ptr<const Policy> ParsePolicy(std::string_view text);

    // Hash sets over the rule lists: a name is matched by probing the name and
    // each of its suffixes that starts right after a ".".
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

    static bool matchesSuffixRule(const StringSet& rules, std::string_view host);
    bool matchesPattern(std::string_view host) const;
    bool directByName(std::string_view host) const;
    bool directByNameLinear(std::string_view host) const;

    StringSet vpnDomainSet_;
    StringSet vpnExactSet_;
    StringSet directDomainSet_;
};

// Checks and compiles a policy document. Throws PolicyError; the first failed
// check decides the error. Beyond the document's own rules the reader refuses
// repeated keys, keys that differ from the known ones in any way (letter case
// included), null values, a leading byte-order mark and anything but white
// space after the object.
std::shared_ptr<const Policy> ParsePolicy(std::string_view text);

}  // namespace zavo::engine
