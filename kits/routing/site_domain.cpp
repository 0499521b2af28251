// How a typed site name becomes a host name, in order: trim; size and white
// space checks; take the host out of an http(s) URL or refuse URL syntax in a
// bare name; strip outer dots and lower-case; re-read the candidate as the host
// of an https URL; convert labels in other scripts to their xn-- form; then the
// checks on the ASCII host (length, IP literal, labels, reserved last label).
#include "zavo/routing/site_domain.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "zavo/common/text.hpp"
#include "zavo/common/url.hpp"
#include "zavo/routing/routing_settings.hpp"

namespace zavo::SiteDomain {

namespace {

constexpr std::size_t maximumInputBytes = 2048;
constexpr std::size_t maximumHostBytes = 253;
constexpr std::size_t maximumLabelBytes = 63;

[[noreturn]] void refuse() { throw RoutingValidationError::invalidDomain(); }

bool isLineBreakScalar(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isLabelByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

url::URLComponents parseURL(std::string_view text) {
    // Users type names in their own script; the parser percent-encodes those
    // bytes for RFC 3986 and hands the host back decoded.
    auto components = url::parse(text, {.allowNonASCII = true});
    if (!components) refuse();
    return std::move(*components);
}

// One label that holds non-ASCII text, turned into its ASCII-compatible form
// (UTS 46 non-transitional mapping, then Punycode). The mapping may yield more
// than one label (an ideographic full stop maps to "."); the label checks run
// on the result afterwards.
std::string toASCIILabel(std::string_view label) {
    // The ASCII characters of such a label must already be ones a label may
    // hold: the mapping would otherwise drop or keep them in ways the ASCII
    // rules do not allow (an underscore, for one).
    for (char c : label) {
        if (static_cast<unsigned char>(c) < 0x80 && !isLabelByte(c)) refuse();
    }
    if (!text::isValidUTF8(label)) refuse();
    const std::string input(label);
    char* output = nullptr;
    const int status = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, void (*)(void*)> owned(output, std::free);
    if (status != IDN2_OK || output == nullptr) refuse();
    return std::string(output);
}

std::string toASCIIHost(std::string_view host) {
    if (isASCII(host)) return std::string(host);
    std::string result;
    result.reserve(host.size() * 2);
    bool first = true;
    for (const auto label : text::split(host, '.')) {
        if (!first) result.push_back('.');
        first = false;
        if (isASCII(label)) {
            result.append(label);
        } else {
            result.append(toASCIILabel(label));
        }
        // Bounded so a long name in another script cannot grow without limit
        // before the length check.
        if (result.size() > maximumHostBytes + 1) refuse();
    }
    return result;
}

bool isIPLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    std::size_t parts = 0;
    for (const auto part : text::split(host, '.')) {
        if (part.empty()) continue;
        ++parts;
        const auto value = text::parseSignedDecimal(part);
        if (!value || *value < 0 || *value > 255) return false;
    }
    return parts == 4;
}

}  // namespace

std::string normalize(std::string_view typed) {
    const std::string_view trimmed = text::trimWhitespace(typed);
    if (trimmed.empty() || trimmed.size() > maximumInputBytes) refuse();
    // Text that is not UTF-8 cannot have been typed; refusing it here keeps
    // every later step working on well-formed scalars.
    if (!text::isValidUTF8(trimmed)) refuse();
    if (text::containsWhitespace(trimmed)) refuse();
    if (const auto first = text::decodeScalar(trimmed, 0); !first || isLineBreakScalar(first->scalar)) refuse();

    std::string candidate;
    if (trimmed.find("://") != std::string_view::npos) {
        const auto components = parseURL(trimmed);
        const std::string scheme = text::asciiLower(components.scheme.value_or(""));
        if (std::find(acceptedSchemes.begin(), acceptedSchemes.end(), scheme) == acceptedSchemes.end()) refuse();
        if (components.user || components.password || components.port || components.query || components.fragment) {
            refuse();
        }
        if (!components.host || components.host->empty()) refuse();
        candidate = *components.host;
    } else {
        if (trimmed.find_first_of("/\\?#@:%*[]") != std::string_view::npos) refuse();
        candidate = std::string(trimmed);
    }

    const std::size_t begin = candidate.find_first_not_of('.');
    if (begin == std::string::npos) refuse();
    const std::size_t end = candidate.find_last_not_of('.');
    candidate = text::asciiLower(std::string_view(candidate).substr(begin, end - begin + 1));

    const auto reread = parseURL("https://" + candidate);
    if (!reread.host) refuse();
    const std::string host = toASCIIHost(text::asciiLower(*reread.host));

    if (host.size() > maximumHostBytes) refuse();
    if (isIPLiteral(host)) refuse();

    const auto labels = text::split(host, '.');
    if (labels.size() < 2) refuse();
    for (const auto label : labels) {
        if (label.empty() || label.size() > maximumLabelBytes) refuse();
        if (label.front() == '-' || label.back() == '-') refuse();
        if (!std::all_of(label.begin(), label.end(), isLabelByte)) refuse();
    }
    const std::string_view last = labels.back();
    if (last.size() < 2) refuse();
    if (std::find(reservedLastLabels.begin(), reservedLastLabels.end(), last) != reservedLastLabels.end()) {
        throw RoutingValidationError::privateDomain();
    }
    return host;
}

bool matches(std::string_view host, std::string_view suffix) {
    const std::string lowerHost = text::asciiLower(host);
    const std::string lowerSuffix = text::asciiLower(suffix);
    if (lowerHost == lowerSuffix) return true;
    return lowerHost.size() > lowerSuffix.size() && text::endsWith(lowerHost, lowerSuffix) &&
           lowerHost[lowerHost.size() - lowerSuffix.size() - 1] == '.';
}

}  // namespace zavo::SiteDomain
