// Reading and checking the policy document. The reader is a SAX handler over
// the fixed shape of the document, so a 2 MiB list of networks is decoded
// straight into the Policy without an intermediate JSON tree.
#include <re2/re2.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {

namespace {

using json = nlohmann::json;

// Identifies a key once its text has been matched. A new field also needs a row in fieldNames and
// a case in listFor.
enum class Field {
    mode,
    vpnDomains,
    vpnExactDomains,
    vpnPatterns,
    vpnCIDRs,
    directDomains,
    ruCIDRs,
    directIPv6
};

struct FieldName {
    std::string_view key;
    Field field;
};

// The position of a row doubles as its index in seen_, while the stored Field decides where the
// value goes, so rows can be reordered without changing the result.
constexpr std::array<FieldName, 8> fieldNames{{
    {"mode", Field::mode},
    {"vpnDomains", Field::vpnDomains},
    {"vpnExactDomains", Field::vpnExactDomains},
    {"vpnPatterns", Field::vpnPatterns},
    {"vpnCIDRs", Field::vpnCIDRs},
    {"directDomains", Field::directDomains},
    {"ruCIDRs", Field::ruCIDRs},
    {"directIPv6", Field::directIPv6},
}};

// Accepts exactly one object whose keys are known, each at most once, with
// values of their JSON types. Every other event stops the parse.
class DocumentReader {
  public:
    // Keeps a reference and writes into the policy during the parse, so the policy has to outlive
    // the reader, and a failed parse leaves it partly filled.
    explicit DocumentReader(Policy& policy) : policy_(policy) {}

    bool null() { return false; }
    bool boolean(bool value) {
        if (state_ != State::value || field_ != Field::directIPv6)
            return false;
        policy_.DirectIPv6 = value;
        state_ = State::keys;
        return true;
    }
    bool number_integer(json::number_integer_t) { return false; }
    bool number_unsigned(json::number_unsigned_t) { return false; }
    bool number_float(json::number_float_t, const json::string_t&) { return false; }
    bool binary(json::binary_t&) { return false; }

    // The list state is tested first because strings in an array arrive one after another with no
    // new key. The parser passes its own buffer by non-const reference and permits moving from it,
    // which spares a copy per rule.
    bool string(json::string_t& value) {
        if (state_ == State::list) {
            list_->push_back(std::move(value));
            return true;
        }
        if (state_ != State::value || field_ != Field::mode)
            return false;
        policy_.Mode = std::move(value);
        state_ = State::keys;
        return true;
    }

    bool start_object(std::size_t) {
        if (state_ != State::start)
            return false;
        state_ = State::keys;
        return true;
    }
    // An empty object also reaches done; its missing mode is left for ParsePolicy to report.
    bool end_object() {
        if (state_ != State::keys)
            return false;
        state_ = State::done;
        return true;
    }

    // Names are compared byte for byte, so Mode does not match mode. A hit records which kind of
    // value has to follow; a name that matches no row returns false and stops the parse.
    bool key(json::string_t& name) {
        if (state_ != State::keys)
            return false;
        for (std::size_t i = 0; i < fieldNames.size(); ++i) {
            if (fieldNames[i].key != name)
                continue;
            if (seen_[i])
                return false;  // a repeated key would silently override
            seen_[i] = true;
            field_ = fieldNames[i].field;
            state_ = State::value;
            return true;
        }
        return false;
    }

    // A top-level array arrives in the start state and a nested one in the list state, so both are
    // refused. So is an array given to mode or directIPv6, for which listFor returns null.
    bool start_array(std::size_t) {
        if (state_ != State::value)
            return false;
        list_ = listFor(field_);
        if (list_ == nullptr)
            return false;
        state_ = State::list;
        return true;
    }
    bool end_array() {
        if (state_ != State::list)
            return false;
        list_ = nullptr;
        state_ = State::keys;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool complete() const { return state_ == State::done; }

  private:
    // A member goes from keys to value and back to keys, passing through list when it is an array.
    // For {"mode":"full"} the path is start, keys, value, keys, done.
    enum class State { start, keys, value, list, done };

    std::vector<std::string>* listFor(Field field) {
        switch (field) {
            case Field::vpnDomains:
                return &policy_.VPNDomains;
            case Field::vpnExactDomains:
                return &policy_.VPNExactDomains;
            case Field::vpnPatterns:
                return &policy_.VPNPatterns;
            case Field::vpnCIDRs:
                return &policy_.VPNCIDRs;
            case Field::directDomains:
                return &policy_.DirectDomains;
            case Field::ruCIDRs:
                return &policy_.RUCIDRs;
            // Named one by one with no default, so that a compiler which checks switches can point
            // out a new Field left unhandled.
            case Field::mode:
            case Field::directIPv6:
                return nullptr;
        }
        return nullptr;
    }

    Policy& policy_;
    State state_ = State::start;
    // Read only in the value state, which key() enters after setting it, so the initial value has
    // no effect.
    Field field_ = Field::mode;
    std::array<bool, fieldNames.size()> seen_{};
    std::vector<std::string>* list_ = nullptr;
};

bool decodeDocument(std::string_view text, Policy& policy) {
    // A byte-order mark is not JSON text; the reader would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return false;
    DocumentReader reader(policy);
    try {
        // The last argument demands that the whole text is consumed, so {"mode":"full"} followed
        // by x or by a second object fails.
        const bool parsed =
            json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
        return parsed && reader.complete();
    } catch (const std::exception&) {
        return false;
    }
}

// The length is counted in bytes, and a Cyrillic letter takes two in UTF-8. The colon is among the
// seven refused characters, which keeps out rules with a port such as a.test:443.
bool validDomainRule(std::string_view rule) {
    if (rule.empty() || rule.size() > maximumDomainRuleBytes)
        return false;
    if (rule.find_first_of(std::string_view(" /\\:@\n\r", 7)) != std::string_view::npos)
        return false;
    // Upper case is refused, not converted. Rules are later compared with names already in lower
    // case, so Example.test could not match anything.
    return lowerUnicode(rule) == rule;
}

bool allValidDomainRules(const std::vector<std::string>& rules) {
    for (const std::string& rule : rules) {
        if (!validDomainRule(rule))
            return false;
    }
    return true;
}

}  // namespace

std::string PolicyError::errorDescription() const {
    return what();
}

const char* PolicyError::what() const noexcept {
    switch (kind_) {
        case Case::exceedsLimit:
            return "routing policy exceeds limit";
        case Case::invalidPolicy:
            return "invalid routing policy";
        case Case::unknownMode:
            return "unknown routing mode";
        case Case::tooManyRules:
            return "too many routing rules";
        case Case::invalidDomainRule:
            return "invalid domain rule";
        case Case::invalidDomainExpression:
            return "invalid domain expression";
        case Case::invalidIPRule:
            return "invalid IP routing rule";
        case Case::russianNetworksUnavailable:
            return "Russian network database is unavailable";
        case Case::noSiteSelected:
            return "select at least one site";
    }
    return "invalid routing policy";
}

// The first failing check decides the error, so the order of the steps is part of the behaviour: a
// bad mode, for instance, is reported ahead of too many patterns.
std::shared_ptr<const Policy> ParsePolicy(std::string_view text) {
    if (text.size() > maximumPolicyBytes)
        throw PolicyError::exceedsLimit();

    auto policy = std::make_shared<Policy>();
    if (!decodeDocument(text, *policy))
        throw PolicyError::invalidPolicy();

    if (policy->Mode != "full" && policy->Mode != "smart" && policy->Mode != "sites") {
        throw PolicyError::unknownMode();
    }

    // A count equal to its limit passes. Counts come before content so that pattern compiling and
    // network parsing below run on bounded lists.
    if (policy->RUCIDRs.size() > maximumRUCIDRs || policy->VPNCIDRs.size() > maximumVPNCIDRs ||
        policy->VPNDomains.size() > maximumVPNDomains || policy->VPNPatterns.size() > maximumVPNPatterns) {
        throw PolicyError::tooManyRules();
    }

    if (!allValidDomainRules(policy->VPNDomains) || !allValidDomainRules(policy->VPNExactDomains) ||
        !allValidDomainRules(policy->DirectDomains)) {
        throw PolicyError::invalidDomainRule();
    }

    RE2::Options options;
    options.set_log_errors(false);  // a bad pattern is reported, not logged
    policy->patterns.reserve(policy->VPNPatterns.size());
    for (const std::string& pattern : policy->VPNPatterns) {
        // RE2 objects cannot be copied, so the vector holds pointers. The constructor does not
        // throw on a bad pattern; ok() has to be asked, and it is also false for backreferences,
        // which RE2 does not support.
        auto compiled = std::make_shared<const RE2>(pattern, options);
        if (!compiled->ok())
            throw PolicyError::invalidDomainExpression();
        policy->patterns.push_back(std::move(compiled));
    }

    // newPrefixSet throws invalidIPRule itself. Running it before the two mode checks below means
    // a malformed network is reported even when the mode would fail as well.
    policy->vpnIPs = newPrefixSet(policy->VPNCIDRs);
    policy->ruIPs = newPrefixSet(policy->RUCIDRs);

    if (policy->Mode == "smart" && policy->RUCIDRs.empty())
        throw PolicyError::russianNetworksUnavailable();
    // Patterns alone do not count as a selection: a sites policy with nothing but vpnPatterns ends
    // here.
    if (policy->Mode == "sites" && policy->VPNDomains.empty() && policy->VPNExactDomains.empty() &&
        policy->VPNCIDRs.empty()) {
        throw PolicyError::noSiteSelected();
    }

    // Built last, from rules that have passed their checks. From the return on, callers see the
    // policy through a pointer to const.
    policy->vpnDomainSet_ = Policy::StringSet(policy->VPNDomains.begin(), policy->VPNDomains.end());
    policy->vpnExactSet_ = Policy::StringSet(policy->VPNExactDomains.begin(), policy->VPNExactDomains.end());
    policy->directDomainSet_ = Policy::StringSet(policy->DirectDomains.begin(), policy->DirectDomains.end());
    return policy;
}

}  // namespace zavo::engine
