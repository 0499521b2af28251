// Base64 (RFC 4648, standard alphabet): key material, profile payloads and
// binary values in stored documents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::base64 {

using Bytes = std::vector<uint8_t>;

// Standard alphabet with "=" padding; the length is always a multiple of 4.
std::string encode(std::span<const uint8_t> data);
std::string encode(std::string_view data);

// Strict decoding: only "A-Z a-z 0-9 + /", length a multiple of 4, at most two
// "=" and only at the very end, no white space. The unused low bits of the
// last character before the padding are ignored rather than required to be
// zero: profiles written by other tools sometimes carry them, the platform
// decoders they were made with accept them, and they cannot change the
// decoded bytes, so refusing them would only turn away working profiles.
std::optional<Bytes> decodeStrict(std::string_view text);

// The forgiving form used for pasted and scanned payloads: the URL-safe
// alphabet is mapped to the standard one, all Unicode white space (line
// breaks included) is removed, missing padding is added, and the result is
// decoded strictly. Nothing when it does not decode, decodes to more than
// `maximumTextBytes`, or is not valid UTF-8.
inline constexpr std::size_t maximumTextBytes = 262'144;
std::optional<std::string> decodeBase64Text(std::string_view text);

}  // namespace zavo::base64
