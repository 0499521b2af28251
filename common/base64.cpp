/*
 * Converts bytes to padded base64 and back, with the decode table derived at compile time from the
 * same alphabet the encoder uses. decodeStrict takes only whole four-character groups and yields
 * raw bytes. decodeBase64Text sits in front of it for looser input: it drops white space, maps the
 * URL-safe characters and restores missing padding, then holds the decoded result to a size limit
 * and to UTF-8.
 */
#include "zavo/common/base64.hpp"

#include <array>

#include "zavo/common/text.hpp"

namespace zavo::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet. Bytes outside it stay -1, and so does '=', which is why decodeStrict has
// to set the padding aside before it looks characters up.
constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> decodeTable = makeDecodeTable();

// The cast is needed where char is signed: byte 0xC3 would otherwise become a negative index.
int sextet(char c) { return decodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode(std::span<const uint8_t> data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        out.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t rest = data.size() - i;
    // One byte is 8 bits, filled with zeros to 12 for two characters: "M" (0x4D) splits into 19
    // and 16 and becomes "TQ==".
    if (rest == 1) {
        const uint32_t group = uint32_t{data[i]} << 16;
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

std::string encode(std::string_view data) {
    return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Empty text is valid and gives empty bytes, not a failure.
std::optional<Bytes> decodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t dataChars = text.size() - padding;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const int value = sextet(text[i]);
        // A third "=" ("x===", "===="), an inner "=", white space or any other
        // byte outside the alphabet.
        if (value < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // At most one byte is ready per character. For "TWE=" the count goes 6, then 12 (0x4D out,
        // 4 left), then 10 (0x61 out, 2 left). Bits already used simply shift off the top of the
        // unsigned accumulator.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<std::string> decodeBase64Text(std::string_view text) {
    std::string compact;
    compact.reserve(text.size() + 3);
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = zavo::text::decodeScalar(text, pos);
        if (!decoded) {
            // Not UTF-8: kept, so that the strict decoder refuses it.
            compact.push_back(text[pos]);
            ++pos;
            continue;
        }
        if (!zavo::text::isWhitespaceOrNewline(decoded->scalar)) {
            if (decoded->length == 1 && text[pos] == '-') {
                compact.push_back('+');
            } else if (decoded->length == 1 && text[pos] == '_') {
                compact.push_back('/');
            } else {
                compact.append(text.substr(pos, decoded->length));
            }
        }
        pos += decoded->length;
    }
    // Six characters gain "==". A remainder of one gains "===", which decodeStrict then refuses,
    // because it counts at most two as padding.
    if (const std::size_t rest = compact.size() % 4; rest != 0) compact.append(4 - rest, '=');

    auto data = decodeStrict(compact);
    // The limit applies to the decoded bytes, not to the length of the input.
    if (!data || data->size() > maximumTextBytes) return std::nullopt;
    std::string result(data->begin(), data->end());
    if (!zavo::text::isValidUTF8(result)) return std::nullopt;
    return result;
}

}  // namespace zavo::base64
