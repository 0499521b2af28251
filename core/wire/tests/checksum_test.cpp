/*
 * Tests the Internet checksum in its different forms: one-shot, accumulated in pieces,
 * incrementally updated, and over pseudo-headers. Most checks compare two ways to the same result,
 * such as an update against a full recomputation, and random data comes from fixed seeds so that a
 * failure repeats. The last test uses a plain word-by-word sum as its reference.
 */
#include "zavo/wire/checksum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "packets.hpp"

namespace zavo::wire {
namespace {

using test::fromHex;

TEST(Checksum, KnownIPv4HeaderVector) {
    // The classic worked example: this header's checksum field holds 0xb861.
    auto header = fromHex("450000730000400040110000c0a80001c0a800c7");
    EXPECT_EQ(internetChecksum(header), 0xb861);
    // With the right checksum in place the words add up to 0xFFFF, whose complement is 0. This is
    // how a receiver verifies a header.
    header[10] = 0xb8;
    header[11] = 0x61;
    EXPECT_EQ(internetChecksum(header), 0);
}

// Three adds, some of them empty, must equal one. Odd cuts matter most: they split a 16-bit word
// between two calls, so the next piece has to start with the low half.
TEST(Checksum, SplitAccumulationMatchesContiguousAtEveryCut) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(37);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint16_t whole = internetChecksum(data);
    for (std::size_t a = 0; a <= data.size(); ++a) {
        for (std::size_t b = a; b <= data.size(); b += 3) {
            Checksum sum;
            sum.add(Bytes(data).first(a));
            sum.add(Bytes(data).subspan(a, b - a));
            sum.add(Bytes(data).subspan(b));
            ASSERT_EQ(sum.finish(), whole) << a << " " << b;
        }
    }
}

// The last odd byte is the high half of a word: 0x1234 + 0x5600 = 0x6834, whose complement is
// 0x97cb.
TEST(Checksum, OddLengthPadsWithZero) {
    const std::vector<uint8_t> odd{0x12, 0x34, 0x56};
    const std::vector<uint8_t> even{0x12, 0x34, 0x56, 0x00};
    EXPECT_EQ(internetChecksum(odd), internetChecksum(even));
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
    std::mt19937 rng(42);
    for (int round = 0; round < 2000; ++round) {
        // Even sizes from 4 to 82 bytes, so a 32-bit field always fits.
        std::vector<uint8_t> data(2 * (2 + rng() % 40));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const bool wide = round % 2 == 0;
        // The field starts on a 16-bit boundary, as the update works on whole words. Leaving out
        // the last word keeps a 4-byte write inside: with 10 bytes the highest offset is 6.
        const std::size_t field = 2 * (rng() % (data.size() / 2 - 1));
        const uint16_t before = internetChecksum(data);
        uint16_t updated = 0;
        if (wide) {
            const uint32_t oldValue = loadBE32(&data[field]);
            const uint32_t newValue = static_cast<uint32_t>(rng());
            storeBE32(&data[field], newValue);
            updated = checksumUpdate32(before, oldValue, newValue);
        } else {
            const uint16_t oldValue = loadBE16(&data[field]);
            const uint16_t newValue = static_cast<uint16_t>(rng());
            storeBE16(&data[field], newValue);
            updated = checksumUpdate16(before, oldValue, newValue);
        }
        ASSERT_EQ(updated, internetChecksum(data)) << "round " << round;
    }
}

TEST(Checksum, PseudoHeadersFollowTheirLayouts) {
    const IPv4Address a4{10, 0, 0, 1}, b4{10, 0, 0, 2};
    // The layout is both addresses, a zero byte, protocol 6 and the 16-bit length, 0x0014 = 20.
    const auto v4 = fromHex("0a0000010a0000020006" "0014");
    EXPECT_EQ(PseudoHeader::v4(a4, b4).sum(6, 20).finish(), internetChecksum(v4));

    IPv6Address a6{}, b6{};
    a6[0] = 0x20, a6[15] = 1, b6[0] = 0x20, b6[15] = 2;
    std::vector<uint8_t> v6(a6.begin(), a6.end());
    v6.insert(v6.end(), b6.begin(), b6.end());
    // Length 0x10000 has its only set bit in the upper half of the 32-bit field, so a sum that
    // dropped that half would fail.
    for (uint8_t b : {0, 1, 0, 0, 0, 0, 0, 17}) v6.push_back(b);
    EXPECT_EQ(PseudoHeader::v6(a6, b6).sum(17, 0x10000).finish(), internetChecksum(v6));
    EXPECT_TRUE(PseudoHeader::v6(a6, b6).isIPv6());
    EXPECT_FALSE(PseudoHeader::v4(a4, b4).isIPv6());
}

}  // namespace
}  // namespace zavo::wire

namespace zavo::wire {
namespace {

// Word by word, as RFC 1071 states it: the reference the fast sum must match.
uint16_t referenceChecksum(Bytes bytes) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<uint64_t>(bytes[i]) << 8;
        if (i + 1 < bytes.size()) sum += bytes[i + 1];
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

TEST(Checksum, WideSumMatchesTheWordByWordDefinition) {
    std::mt19937 random(7);
    // The lengths sit on both sides of 8, 32 and 64 bytes, where a sum taken in wide blocks
    // changes over to its remainder.
    for (std::size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 1279u, 1280u, 9001u}) {
        for (const bool saturated : {false, true}) {  // all-ones data drives every carry
            std::vector<uint8_t> data(length, 0xFF);
            if (!saturated) {
                for (auto& b : data) b = static_cast<uint8_t>(random());
            }
            ASSERT_EQ(internetChecksum(data), referenceChecksum(data)) << length << " " << saturated;
            // Starting at an odd offset within the stream must not change the result either.
            if (length > 3) {
                Checksum split;
                split.add(Bytes(data).first(3));
                split.add(Bytes(data).subspan(3));
                ASSERT_EQ(split.finish(), referenceChecksum(data)) << length;
            }
        }
    }
}

}  // namespace
}  // namespace zavo::wire
