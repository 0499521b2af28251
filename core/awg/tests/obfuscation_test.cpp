// Framing, classification, header protection and signature packets.
#include "zavo/awg/obfuscation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hex.hpp"
#include "test_random.hpp"
#include "zavo/awg/endian.hpp"

using namespace zavo::awg;
using namespace zavo::awg::testing;

namespace {

// The configuration of the reference's two-device test.
ObfuscationSettings configurationA() {
    // Padding and header entries run in the order initiation, response, cookie reply, transport.
    // The four ranges are disjoint, so a type value can belong to one kind only.
    ObfuscationSettings s;
    s.padding = {15, 18, 20, 25};
    s.headers = {UintRange{123456, 123500}, UintRange{67543, 67550}, UintRange{123123, 123200},
                 UintRange{32345, 32350}};
    return s;
}

// Fills the key with consecutive values, so keyFrom(0x20) gives the bytes 20..3f. The cast wraps
// past 0xff.
SymmetricKey keyFrom(uint8_t first) {
    SymmetricKey k;
    for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(first + i);
    return k;
}

// The type is written little-endian over a 0xEE filler, which read as a type lies far outside the
// ranges of configurationA, so no other kind matches by chance. The caller must keep typeOffset +
// 4 within size, since the store has no bounds to check.
std::vector<uint8_t> datagram(std::size_t size, std::size_t typeOffset, uint32_t type) {
    std::vector<uint8_t> d(size, 0xEE);
    storeLE32(d.data() + typeOffset, type);
    return d;
}

}  // namespace

// The accepted sizes are the padding plus the message size: 15 + 148 = 163, 18 + 92 = 110 and 20 +
// 64 = 84. Transport has a minimum instead, 25 + 32 = 57. Without trailers a handshake message
// must match its size exactly; with them, extra bytes at the end are allowed.
TEST(Obfuscation, ReceiverClassificationTable) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t typeOffset;
        uint32_t type;
        bool trailers;
        std::optional<MessageKind> expected;
        std::size_t offset;
    } cases[] = {
        {"initiation", 163, 15, 123456, false, MessageKind::initiation, 15},
        {"initiation header out of range", 163, 15, 123501, false, std::nullopt, 0},
        {"response", 110, 18, 67550, false, MessageKind::response, 18},
        {"cookie reply", 84, 20, 123200, false, MessageKind::cookieReply, 20},
        {"transport keepalive size", 57, 25, 32345, false, MessageKind::transport, 25},
        {"transport shorter than s4 + 32", 56, 25, 32345, false, std::nullopt, 0},
        {"longer initiation without trailers", 164, 15, 123456, false, std::nullopt, 0},
        {"longer initiation with trailers", 164, 15, 123456, true, MessageKind::initiation, 15},
        {"below the minimum size", 31, 25, 32345, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto settings = configurationA();
        settings.randomTrailers = c.trailers;
        // The clamp keeps the four type bytes inside a short datagram. For the 31-byte row the
        // limit is 27, so offset 25 stands. A row below four bytes would make the subtraction
        // wrap.
        auto d = datagram(c.size, std::min<std::size_t>(c.typeOffset, c.size - 4), c.type);
        const auto result = classify(settings, d);
        // Must stay an ASSERT: once both sides agree on having a value, c.expected can be
        // dereferenced below.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name;
        if (result) {
            EXPECT_EQ(result->kind, *c.expected) << c.name;
            EXPECT_EQ(result->offset, c.offset) << c.name;
        }
    }

    // A transport datagram that happens to look like an initiation is taken
    // for one: the order initiation, response, cookie, transport is fixed.
    auto settings = configurationA();
    // The datagram fits both kinds: 32346 at offset 25 is in the transport range, and 123470 at
    // offset 15 is in the initiation range, with 163 being the exact initiation size. The two
    // four-byte fields do not overlap.
    auto collision = datagram(163, 25, 32346);
    storeLE32(collision.data() + 15, 123470);
    EXPECT_EQ(classify(settings, collision)->kind, MessageKind::initiation);

    // Default mode: sizes and type bytes of plain WireGuard.
    ObfuscationSettings plain;
    // Type 2 is a response, but 148 bytes is the size of an initiation, so size and type have to
    // agree. The 92-byte datagram below satisfies both.
    auto wrongSize = datagram(148, 0, 2);
    EXPECT_FALSE(classify(plain, wrongSize));
    auto response = datagram(92, 0, 2);
    EXPECT_EQ(classify(plain, response)->kind, MessageKind::response);
}

TEST(Obfuscation, ClassificationUnderHeaderProtection) {
    auto settings = configurationA();
    settings.padding = {15, 18, 20, 25};
    // With a key set, every padding must be at least 12, as SettingsValidation checks. The
    // smallest here is 15.
    settings.headerProtectionKey = keyFrom(0x20);
    struct Case {
        std::size_t size, typeOffset;
        uint32_t type;
        MessageKind kind;
    } cases[] = {{163, 15, 123456, MessageKind::initiation},
                 {110, 18, 67550, MessageKind::response},
                 {84, 20, 123200, MessageKind::cookieReply},
                 {57, 25, 32345, MessageKind::transport}};
    for (const auto& c : cases) {
        auto d = datagram(c.size, c.typeOffset, c.type);
        // Taken before protection, because both applyHeaderProtection and classify rewrite the
        // bytes of d in place.
        const auto plainCopy = d;
        // Protection starts at the type offset and is given the message size of the kind, so the
        // padding in front stays as it was.
        applyHeaderProtection(settings, d, c.typeOffset, messageSize(c.kind));
        auto protectedCopy = d;
        const auto result = classify(settings, d);
        ASSERT_TRUE(result) << c.size;
        EXPECT_EQ(result->kind, c.kind);
        EXPECT_EQ(d, plainCopy) << "message bytes are unprotected in place";
        // Without protection applied, the raw type bytes do not classify.
        auto unprotected = plainCopy;
        // Works on a copy of its own, since classify may change the bytes it is given. The key and
        // the bytes are fixed, so the outcome is the same on every run.
        EXPECT_FALSE(classify(settings, unprotected)) << c.size;
    }
}

TEST(Obfuscation, ReproducesTheProtectedInitiationAndKeepaliveVectors) {
    // The reference's AWG initiation: h1 pick 123456, s1 = 16 with prefix a0..af,
    // header protection key 20..3f.
    const auto message = fromHex(
        "40e2010004030201ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad575272"
        "07feb56253c9c94a9e496782ecfcb2a75fbcaf752d6cf9956f6a4cc1a138d6de1e87238cbd2c462d6bf53d84c83619a6663feb6f8d"
        "477c30b0c2f2ef2b3aedbb8b500075ac32b615379a1693a692a400000000000000000000000000000000");
    ObfuscationSettings settings;
    settings.padding = {16, 0, 0, 12};
    // Single-value ranges leave one valid type per kind. The message above already starts with 40
    // e2 01 00, which is 123456 in little-endian, and the keepalive below carries 09 03 00 00,
    // which is 777.
    settings.headers = {UintRange::single(123456), UintRange::single(2), UintRange::single(3), UintRange::single(777)};
    settings.headerProtectionKey = keyFrom(0x20);
    TestRandom random;
    // These 16 bytes become the s1 prefix, so the expected datagram opens with a0..af. Drawing
    // anything else from the random source before the padding would shift them and break the
    // vector.
    random.queue(sequence(0xa0, 16));
    const auto framed = frameHandshake(settings, random, MessageKind::initiation, message, kDefaultUdpWindow);
    EXPECT_EQ(toHex(framed),
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf6d8625c924facce3a45dfbf6b7cb64af4aef5cb600e884df6f963d8a993fc4ddfd9061"
              "5896bd74828b4d5b2f628d4313e35787e969194cab3fc16af1b8ed3f59d853e1746eb93ca503f038589a2b8ae4db4476faa4ec"
              "840e883cd4f322c3f316d0d5dc01ac13adfed0aeb85f7a6aff6500f61b4fde21e930446a6644c2bbea4a488d54d612500b4801"
              "e1b3e5c2afe1f4cec69a6f");

    // Keepalive: prefix c0..cb, h4 777, then protection of the 16-byte header only.
    auto keepalive = fromHex("c0c1c2c3c4c5c6c7c8c9cacb090300000d0c0b0a00000000000000000382c91a49a8cf83a69aeb24cf1372f7");
    // The 44 bytes are a 12-byte prefix, the 16-byte header and a 16-byte tag. Only the middle
    // part differs in the expected result.
    applyHeaderProtection(settings, keepalive, 12, kTransportHeaderSize);
    EXPECT_EQ(toHex(keepalive),
              "c0c1c2c3c4c5c6c7c8c9cacb09480e3b75aff02d51c733029846fa850382c91a49a8cf83a69aeb24cf1372f7");
    const auto back = classify(settings, keepalive);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, MessageKind::transport);
    // Reads the type from the same buffer: classify has removed the protection in place, so a
    // caller can parse the header right after it.
    EXPECT_EQ(loadLE32(keepalive.data() + 12), 777u);
}

TEST(Obfuscation, TransportPaddingRules) {
    struct Case {
        const char* name;
        UintRange content;
        bool trailers;
        // A zero ip stands for a keepalive, and a zero mtu means that no cap applies.
        std::size_t ip, mtu;
        // Equal bounds pin one exact length. In the trailer row 467 is the 500-byte window less 32
        // bytes of transport header and tag, less one more because the datagram has to stay below
        // the window.
        std::size_t low, high;  // expected plaintext length range
    } cases[] = {
        {"pad 20 to 32", {}, false, 20, 1420, 32, 32},
        {"1405 to 1408", {}, false, 1405, 1420, 1408, 1408},
        {"1410 capped at the MTU", {}, false, 1410, 1420, 1420, 1420},
        {"1420 stays", {}, false, 1420, 1420, 1420, 1420},
        {"no MTU: multiple of 16", {}, false, 17, 0, 32, 32},
        {"keepalive gets nothing", {}, false, 0, 1420, 0, 0},
        {"content padding replaces pad-to-16", UintRange::single(5), false, 20, 1420, 25, 25},
        {"content padding capped by the MTU", UintRange::single(100), false, 1400, 1420, 1420, 1420},
        {"padded keepalive", UintRange{3, 7}, false, 0, 1420, 3, 7},
        {"trailers fill below the window", {}, true, 100, 1420, 100, 500 - 32 - 1},
        {"trailers: packet already at the window", {}, true, 600, 1420, 600, 600},
    };
    TestRandom random;
    for (const auto& c : cases) {
        ObfuscationSettings s;
        // An empty range selects the default rule of rounding up to 16 and then capping: 1410
        // rounds to 1424 and is cut to the MTU of 1420. A non-empty range is added without
        // rounding, so 20 + 5 gives 25.
        s.contentPaddingAddition = c.content;
        s.randomTrailers = c.trailers;
        std::set<std::size_t> seen;
        // Repeats the call because some rows draw a random length. The bounds must hold on each
        // draw, and the set collects which lengths occurred.
        for (int i = 0; i < 200; ++i) {
            const std::size_t n = transportPlaintextLength(s, random, c.ip, c.mtu, kDefaultUdpWindow);
            EXPECT_GE(n, c.low) << c.name;
            EXPECT_LE(n, c.high) << c.name;
            seen.insert(n);
        }
        if (c.content == UintRange{3, 7}) {
            // All of 3, 4, 5, 6 and 7 must turn up, which shows that both ends of the range are
            // included. The seeded source keeps this from failing at random.
            EXPECT_EQ(seen.size(), 5u);
        }
    }
}

TEST(Obfuscation, SenderFramingAndJunkSizes) {
    TestRandom random;
    ObfuscationSettings s;
    // The sizes checked below follow from these values: 20 + 148 = 168 for an initiation and 8 +
    // 64 = 72 for a cookie reply.
    s.padding = {20, 20, 8, 25};
    s.headers[0] = UintRange{100, 200};
    std::vector<uint8_t> message(kInitiationSize, 0x11);
    const auto a = frameHandshake(s, random, MessageKind::initiation, message, kDefaultUdpWindow);
    const auto b = frameHandshake(s, random, MessageKind::initiation, message, kDefaultUdpWindow);
    EXPECT_EQ(a.size(), 168u);
    // Two calls with the same message must differ in their first 20 bytes, so the padding is drawn
    // afresh for each datagram.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 20), std::vector<uint8_t>(b.begin(), b.begin() + 20));
    // The message is copied as it stands. Its first four bytes are 0x11 and no type in 100..200,
    // yet they survive, so the caller has to write a type from pickType before framing.
    EXPECT_TRUE(std::equal(message.begin(), message.end(), a.begin() + 20));
    EXPECT_EQ(frameHandshake(s, random, MessageKind::cookieReply, std::vector<uint8_t>(64), 500).size(), 72u);

    std::set<uint32_t> types;
    // 2000 draws over 101 possible values are enough to meet both ends, and the fixed seed makes
    // the result repeatable. The header range includes its upper bound.
    for (int i = 0; i < 2000; ++i) types.insert(s.pickType(MessageKind::initiation, random));
    EXPECT_EQ(*types.begin(), 100u);
    EXPECT_EQ(*types.rbegin(), 200u);

    // A trailer only adds bytes after the message, so 168 stays the lower bound, while the whole
    // datagram remains below the window.
    s.randomTrailers = true;
    for (int i = 0; i < 300; ++i) {
        const auto t = frameHandshake(s, random, MessageKind::initiation, message, kDefaultUdpWindow);
        EXPECT_GE(t.size(), 168u);
        EXPECT_LT(t.size(), 500u);
    }

    // Unlike the header ranges, the junk range leaves out its upper bound: 10 and 20 give sizes
    // from 10 to 19.
    s.jmin = 10;
    s.jmax = 20;
    std::set<std::size_t> sizes;
    for (int i = 0; i < 1000; ++i) sizes.insert(pickJunkSize(s, random));
    EXPECT_EQ(*sizes.begin(), 10u);
    EXPECT_EQ(*sizes.rbegin(), 19u);
    // Equal bounds would be an empty half-open range, so this case has its own result, the bound
    // itself.
    s.jmin = s.jmax = 40;
    EXPECT_EQ(pickJunkSize(s, random), 40u);

    // The full 32-bit range picks across the range, not always the low end.
    UintRange full{0, UINT32_MAX};
    // The number of values in this range is 2^32, which wraps to 0 in 32-bit arithmetic, so a pick
    // has to handle the width with care.
    std::set<uint32_t> picks;
    for (int i = 0; i < 10; ++i) picks.insert(full.pick(random));
    EXPECT_GT(picks.size(), 1u);
}

TEST(Obfuscation, SettingsValidation) {
    // Header ranges include both ends, so {10, 20} and {20, 30} share 20 and are refused. The s1
    // limit comes from the largest datagram: 65387 + 148 is 65535, and one byte more fails.
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and a row can
        // hold its change directly.
        void (*change)(ObfuscationSettings&);
        bool ok;
    } cases[] = {
        {"defaults", [](ObfuscationSettings&) {}, true},
        {"overlapping headers", [](ObfuscationSettings& s) { s.headers[0] = {10, 20}, s.headers[1] = {15, 30}; }, false},
        {"touching headers", [](ObfuscationSettings& s) { s.headers[0] = {10, 20}, s.headers[1] = {20, 30}; }, false},
        {"protection with s4 = 11",
         [](ObfuscationSettings& s) { s.headerProtectionKey = SymmetricKey{}, s.padding = {12, 12, 12, 11}; }, false},
        {"protection with all s = 12",
         [](ObfuscationSettings& s) { s.headerProtectionKey = SymmetricKey{}, s.padding = {12, 12, 12, 12}; }, true},
        {"s1 too long", [](ObfuscationSettings& s) { s.padding[0] = 65535 - 147; }, false},
        {"s1 at the limit", [](ObfuscationSettings& s) { s.padding[0] = 65535 - 148; }, true},
        {"inverted junk", [](ObfuscationSettings& s) { s.jc = 1, s.jmin = 50, s.jmax = 40; }, false},
        {"oversized junk", [](ObfuscationSettings& s) { s.jc = 1, s.jmin = 10, s.jmax = 70000; }, false},
        {"junk without size", [](ObfuscationSettings& s) { s.jc = 3; }, false},
    };
    for (const auto& c : cases) {
        // Each row starts from the defaults, so a change cannot leak into the next one.
        ObfuscationSettings s;
        c.change(s);
        // validate returns an error text, or nothing when the settings are good, hence the
        // negation.
        EXPECT_EQ(!s.validate().has_value(), c.ok) << c.name << ": " << s.validate().value_or("");
    }
}

// Text outside tags is skipped, so "x<b 0x01>y<b 0x02>z" yields 0102. Hex needs whole byte pairs
// and accepts only a lowercase 0x prefix. The size limit covers the sum of the tags: two of 40000
// make 80000 and are refused.
TEST(SignaturePacket, ParserTable) {
    struct Case {
        const char* text;
        // Cleared is an outcome of its own: text without a tag gives neither a packet nor an
        // error.
        enum { ok, cleared, error } result;
        const char* fixedHex;  // expected bytes when fully determined
        std::size_t size;
    } cases[] = {
        {"<b 0xdeadbeef>", Case::ok, "deadbeef", 4},
        {"<b deadbeef>", Case::ok, "deadbeef", 4},
        {"<b 0XDEADBEEF>", Case::error, nullptr, 0},
        {"<b 0xabc>", Case::error, nullptr, 0},
        {"<b 0x>", Case::error, nullptr, 0},
        {"<b>", Case::error, nullptr, 0},
        {"<r 10>", Case::ok, nullptr, 10},
        {"<rc 8>", Case::ok, nullptr, 8},
        {"<rd 8>", Case::ok, nullptr, 8},
        {"<t>", Case::ok, "65f1d3b0", 4},
        {"<dz 2>", Case::ok, "0000", 2},
        {"x<b 0x01>y<b 0x02>z", Case::ok, "0102", 2},
        {"<r 5 6>", Case::ok, nullptr, 5},
        {"<r +5>", Case::ok, nullptr, 5},
        {"<c>", Case::error, nullptr, 0},
        {"<x 1>", Case::error, nullptr, 0},
        {"<>", Case::error, nullptr, 0},
        {"<r abc>", Case::error, nullptr, 0},
        {"<r 5", Case::error, nullptr, 0},
        {"<r -1>", Case::error, nullptr, 0},
        {"<r 70000>", Case::error, nullptr, 0},
        {"<r 40000><r 40000>", Case::error, nullptr, 0},
        {"<r 0>", Case::error, nullptr, 0},
        {"<d>", Case::error, nullptr, 0},
        {"", Case::cleared, nullptr, 0},
        {"hello", Case::cleared, nullptr, 0},
    };
    TestRandom random;
    for (const auto& c : cases) {
        const auto parsed = SignaturePacket::parse(c.text);
        switch (c.result) {
            case Case::ok: {
                ASSERT_TRUE(parsed.packet) << c.text << ": " << parsed.error;
                EXPECT_EQ(parsed.packet->size(), c.size) << c.text;
                // The time is passed in, so the bytes of <t> are predictable: 0x65f1d3b0 comes out
                // most significant byte first as 65f1d3b0.
                const auto built = parsed.packet->build(random, 0x65f1d3b0);
                EXPECT_EQ(built.size(), c.size) << c.text;
                // Rows with random tags have no fixed bytes, so only their size is checked.
                if (c.fixedHex) {
                    EXPECT_EQ(toHex(built), c.fixedHex) << c.text;
                }
                // The source text is kept exactly as given, including the parts that produce no
                // bytes.
                EXPECT_EQ(parsed.packet->source(), c.text);
                break;
            }
            case Case::cleared:
                EXPECT_FALSE(parsed.packet) << c.text;
                EXPECT_TRUE(parsed.error.empty()) << c.text;
                break;
            case Case::error:
                EXPECT_FALSE(parsed.packet) << c.text;
                EXPECT_FALSE(parsed.error.empty()) << c.text;
                break;
        }
    }

    // Tags are emitted in the order written, so the letters fill bytes 0 to 63 and the digits 64
    // to 127.
    const auto letters = SignaturePacket::parse("<rc 64><rd 64>").packet->build(random, 0);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_TRUE(std::isalpha(letters[i])) << i;
    for (std::size_t i = 64; i < 128; ++i) EXPECT_TRUE(std::isdigit(letters[i])) << i;
    // Each of the three tags gives four bytes, 12 in all. Both builds use the same time, so the <r
    // 4> part alone can make them differ.
    const auto packet = SignaturePacket::parse("<b 0xdeadbeef><r 4><t>").packet;
    const auto first = packet->build(random, 1);
    const auto second = packet->build(random, 1);
    EXPECT_EQ(first.size(), 12u);
    EXPECT_NE(first, second);  // random part changes per burst
}

TEST(UintRange, ParsesAndPrints) {
    // Leading zeros are accepted and the base stays decimal, so "007-10" is 7 to 10. The largest
    // value is 4294967295; one more is refused rather than wrapped. Signs and spaces are refused
    // too, although the size in a signature tag may have a plus.
    EXPECT_EQ(UintRange::parse("7"), UintRange::single(7));
    EXPECT_EQ(UintRange::parse("007-10"), (UintRange{7, 10}));
    EXPECT_EQ(UintRange::parse("4294967295"), UintRange::single(UINT32_MAX));
    for (const char* bad : {"", "-", "20-10", "1-2-3", "4294967296", "+1", " 1", "1-", "-1", "a"}) {
        EXPECT_FALSE(UintRange::parse(bad)) << bad;
    }
    EXPECT_EQ((UintRange{22, 30}).toString(), "22-30");
    EXPECT_EQ(UintRange::single(4).toString(), "4");
}
