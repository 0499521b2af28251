// Small text helpers shared by the parsers of user and network input.
// All functions work on UTF-8 and never read outside the given view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::text {

// Unicode white space and line breaks: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhitespaceOrNewline(char32_t scalar);

// Decodes one UTF-8 scalar at `pos`. Returns the scalar and its length, or
// nothing when the bytes there are not well-formed UTF-8.
struct DecodedScalar {
    char32_t scalar;
    std::size_t length;
};
std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8 (no overlongs, no surrogates).
bool isValidUTF8(std::string_view text);

// Removes Unicode white space and line breaks from both ends. Bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trimWhitespace(std::string_view text);

// True when any scalar of the text is Unicode white space or a line break.
bool containsWhitespace(std::string_view text);

// ASCII-only case mapping; other bytes pass through unchanged.
std::string asciiLower(std::string_view text);
char asciiLower(char c);

// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Reads a decimal integer the way a standard integer reader does: an optional
// leading "+" or "-" followed by one or more ASCII digits, nothing else.
// Nothing on overflow of the target type.
std::optional<int64_t> parseSignedDecimal(std::string_view text);
std::optional<uint64_t> parseUnsignedDecimal(std::string_view text);  // optional leading "+" only

}  // namespace zavo::text
