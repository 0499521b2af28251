/*
 * Provides byte-level text helpers that need no locale. One strict UTF-8 decoder serves
 * validation, trimming and the white-space search, and each caller decides for itself what to do
 * with bytes it cannot decode. The decimal readers share one overflow-checked digit loop and add
 * their own sign rules. Trimming and splitting return views into the caller's text, so that text
 * must outlive the results.
 */
#include "zavo/common/text.hpp"

#include <limits>

namespace zavo::text {

bool isWhitespaceOrNewline(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The zero-width space 0x200B lies just past this range and so does not count as white
            // space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns the scalar at pos with its byte length, or nothing at the end of the text or on a
// malformed sequence. For C2 A0 the lead byte gives 0x02, and the next byte makes it (0x02 << 6) |
// 0x20 = 0xA0, length 2.
std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return DecodedScalar{b0, 1};
    std::size_t length;
    char32_t scalar;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, scalar = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, scalar = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, scalar = b0 & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up cannot start a
        // sequence.
        return std::nullopt;
    }
    // pos is below the size here, so the subtraction cannot wrap, whereas pos + length in a sum
    // could.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and should
    // have taken one byte.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
    return DecodedScalar{scalar, length};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decodeScalar(text, pos);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

namespace {

// Length of the white-space scalar that ends at `end`, or 0.
std::size_t trailingWhitespaceLength(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const auto decoded = decodeScalar(text, end - length);
        // The scalar has to end exactly at `end`. With "a" before a truncated E3 80, trying length
        // 3 decodes "a" with length 1, so there is no match and trimming stops.
        if (decoded && decoded->length == length) {
            return isWhitespaceOrNewline(decoded->scalar) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decodeScalar(text, begin);
        if (!decoded || !isWhitespaceOrNewline(decoded->scalar)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    // Text made only of white space is used up by the first loop, so this one does not run and the
    // result is empty.
    while (end > begin) {
        const std::size_t length = trailingWhitespaceLength(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool containsWhitespace(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decodeScalar(text, pos);
        if (!decoded) {
            // A malformed byte is stepped over singly, so white space after it is still found.
            ++pos;
            continue;
        }
        if (isWhitespaceOrNewline(decoded->scalar)) return true;
        pos += decoded->length;
    }
    return false;
}

// Bytes outside A to Z pass through unchanged, which keeps multi-byte UTF-8 sequences intact.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

// Gives one piece more than there are separators, so the result is never empty.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        // After a trailing separator, start equals the size; substr allows that and gives the
        // final empty piece.
        start = found + 1;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

std::optional<uint64_t> parseDigits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // just fits, while digit 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // Only one sign is removed, so "+-8" fails on the second sign and a lone "+" fails as
        // empty digits.
        text.remove_prefix(1);
    }
    const auto magnitude = parseDigits(text);
    if (!magnitude) return std::nullopt;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (*magnitude > maxPositive + 1) return std::nullopt;
        // This magnitude, 2^63, has no positive int64_t counterpart, so it is returned directly
        // and not negated.
        if (*magnitude == maxPositive + 1) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(*magnitude);
    }
    if (*magnitude > maxPositive) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parseUnsignedDecimal(std::string_view text) {
    // A minus sign is left in place and parseDigits refuses it, even for "-0".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parseDigits(text);
}

}  // namespace zavo::text
