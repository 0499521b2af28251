// Unwraps the text found in a QR code or on the clipboard into
// quick-configuration text: plain text, base64 (standard or URL-safe, padded
// or not, broken over lines), a "data:text/plain;base64," URL, or a link with
// scheme amneziawg/awg/zavovpn carrying the profile in its "config" query
// item. Full "vpn://" bundles are refused on purpose: they wrap a whole
// client setup rather than one profile, and this client cannot use them.
#pragma once

#include <string>
#include <string_view>

#include "zavo/profile_import/awg_profile_import_error.hpp"

namespace zavo::QRProfilePayloadDecoder {

// Largest accepted payload in UTF-8 bytes (inclusive): twice the profile
// limit, room for a base64 or percent-encoded profile.
inline constexpr std::size_t maximumPayloadBytes = 524'288;

// The quick-configuration text inside a payload; throws AWGProfileImportError.
// The result is not parsed and may still fail in the parser.
std::string nativeConfiguration(std::string_view payload);

// Both section headers occur somewhere, in any letter case and order.
bool looksLikeNativeConfiguration(std::string_view text);

}  // namespace zavo::QRProfilePayloadDecoder
