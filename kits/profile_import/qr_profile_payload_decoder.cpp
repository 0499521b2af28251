#include "zavo/profile_import/qr_profile_payload_decoder.hpp"

#include <array>
#include <optional>

#include "zavo/common/text.hpp"
#include "zavo/common/url.hpp"
#include "zavo/common/base64.hpp"

namespace zavo::QRProfilePayloadDecoder {

namespace {

constexpr std::array<std::string_view, 3> linkSchemes{"amneziawg", "awg", "zavovpn"};
constexpr std::string_view configItemName = "config";
constexpr std::string_view dataURLPrefix = "data:text/plain;base64,";

std::optional<std::string> nativeFromBase64(std::string_view text) {
    auto decoded = base64::decodeBase64Text(text);
    if (decoded && looksLikeNativeConfiguration(*decoded)) return decoded;
    return std::nullopt;
}

// A link of one of our schemes whose first "config" item holds the profile,
// as text or as base64.
std::optional<std::string> nativeFromLink(std::string_view text) {
    // A URL's scheme is the text before its first ":", so only a text that
    // starts with one of ours can parse to one of ours. Checking that first
    // spares the URL parser every large base64 payload.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string prefix = zavo::text::asciiLower(text.substr(0, colon));
    bool known = false;
    for (const auto candidate : linkSchemes) known = known || prefix == candidate;
    if (!known) return std::nullopt;

    const auto components = url::parse(text);
    if (!components || !components->scheme || zavo::text::asciiLower(*components->scheme) != prefix) {
        return std::nullopt;
    }

    for (const auto& item : components->queryItems) {
        if (zavo::text::asciiLower(item.name) != configItemName) continue;
        // Only the first "config" item counts. A value whose percent-escapes
        // do not form UTF-8 is no text at all and counts as no value.
        if (!item.value || !zavo::text::isValidUTF8(*item.value)) return std::nullopt;
        if (looksLikeNativeConfiguration(*item.value)) return *item.value;
        return nativeFromBase64(*item.value);
    }
    return std::nullopt;
}

}  // namespace

bool looksLikeNativeConfiguration(std::string_view text) {
    const std::string lower = zavo::text::asciiLower(text);
    return lower.find("[interface]") != std::string::npos && lower.find("[peer]") != std::string::npos;
}

std::string nativeConfiguration(std::string_view payload) {
    if (payload.size() > maximumPayloadBytes) throw AWGProfileImportError::payloadTooLarge();
    const std::string_view trimmed = zavo::text::trimWhitespace(payload);
    if (trimmed.empty()) throw AWGProfileImportError::emptyPayload();

    // Checked before every other form: such a bundle may also contain section
    // headers, and importing half of it would be worse than refusing it.
    const std::string lower = zavo::text::asciiLower(trimmed);
    if (zavo::text::startsWith(lower, "vpn://")) throw AWGProfileImportError::unsupportedAmneziaVPNBundle();

    // What comes out is text; bytes that are not UTF-8 are not a profile in
    // any wrapping (the base64 and link steps check their own results).
    if (!zavo::text::isValidUTF8(trimmed)) throw AWGProfileImportError::unsupportedPayload();

    if (looksLikeNativeConfiguration(trimmed)) return std::string(trimmed);

    if (zavo::text::startsWith(lower, dataURLPrefix)) {
        const std::size_t comma = trimmed.find(',');
        if (auto text = nativeFromBase64(trimmed.substr(comma + 1))) return std::move(*text);
    }
    if (auto text = nativeFromLink(trimmed)) return std::move(*text);
    if (auto text = nativeFromBase64(trimmed)) return std::move(*text);
    throw AWGProfileImportError::unsupportedPayload();
}

}  // namespace zavo::QRProfilePayloadDecoder
