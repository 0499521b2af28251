// Hex helpers for known-answer tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::awg::testing {

// Converts hex text to bytes and back, so tests can state keys and messages as string literals,
// and builds runs of consecutive bytes. Decoding takes letters of either case, but encoding yields
// lower case, so literals compared with encoded output must be lower case.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Only whole pairs are read: "abc" yields the single byte 0xab, and empty input yields an
    // empty vector.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

template <typename Bytes>
std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Bytes 0x<first>, 0x<first+1>, ... of the given length.
inline std::vector<uint8_t> sequence(uint8_t first, std::size_t length) {
    std::vector<uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

}  // namespace zavo::awg::testing
