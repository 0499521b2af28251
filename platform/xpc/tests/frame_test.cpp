/*
 * Checks the framing of messages on a byte stream and the call envelope that travels inside a
 * frame. Frames built by encodeFrame go into a FrameDecoder through feed() in pieces, and next()
 * hands back each completed body, up to a size limit given to the decoder. CallEnvelope is tested
 * on bare bodies, without the length prefix around them.
 */
#include "zavo/xpc/frame.hpp"
#include "zavo/xpc/call_channel.hpp"

#include <gtest/gtest.h>

namespace zavo::xpc {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Frame, EncodesBigEndianLength) {
    const auto frame = encodeFrame(bytes("abc"));
    EXPECT_EQ(frame, (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
    // The length 0x010203 gives the header four different bytes, so a wrong byte order cannot pass
    // unnoticed.
    const Bytes big(0x010203, 7);
    const auto header = encodeFrame(big);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), (Bytes{0, 1, 2, 3}));
}

TEST(FrameDecoder, ReassemblesFramesFedInAnySplit) {
    Bytes stream;
    // The empty body encodes as four zero bytes, and next() has to return it as a present but
    // empty value.
    for (const auto* body : {"", "one", "second frame"}) {
        const auto frame = encodeFrame(bytes(body));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The stream is 4 + 7 + 16 = 27 bytes, so step 1 cuts inside headers and bodies while step 100
    // feeds everything at once.
    for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 100u}) {
        FrameDecoder decoder(64);
        std::vector<Bytes> out;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            const auto n = std::min(step, stream.size() - at);
            ASSERT_TRUE(decoder.feed(std::span(stream.data() + at, n)));
            while (auto body = decoder.next()) {
                out.push_back(*body);
            }
        }
        ASSERT_EQ(out.size(), 3u) << "step " << step;
        EXPECT_EQ(out[0], Bytes{});
        EXPECT_EQ(out[1], bytes("one"));
        EXPECT_EQ(out[2], bytes("second frame"));
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(FrameDecoder, CapIsInclusiveAndOversizeFailsForGood) {
    struct Case { std::size_t body; bool ok; };
    for (const auto& c : {Case{16, true}, Case{17, false}}) {
        FrameDecoder decoder(16);
        const auto frame = encodeFrame(Bytes(c.body, 'x'));
        EXPECT_EQ(decoder.feed(frame), c.ok) << c.body;
        EXPECT_EQ(decoder.next().has_value(), c.ok);
        EXPECT_EQ(decoder.failed(), !c.ok);
    }
    // The header alone is enough to refuse: the body is never waited for.
    FrameDecoder decoder(16);
    EXPECT_FALSE(decoder.feed(Bytes{0xff, 0xff, 0xff, 0xff}));
    // A well-formed frame is refused as well, because the decoder stays failed after an oversize
    // header.
    EXPECT_FALSE(decoder.feed(encodeFrame(bytes("ok"))));
    EXPECT_FALSE(decoder.next().has_value());
}

TEST(CallEnvelope, RoundTripsAndRejectsMalformedBodies) {
    const CallEnvelope envelope{CallEnvelope::Kind::reply, 0x01020304, bytes("hi")};
    const auto body = envelope.encode();
    EXPECT_EQ(body, (Bytes{2, 1, 2, 3, 4, 'h', 'i'}));
    auto decoded = CallEnvelope::decode(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, CallEnvelope::Kind::reply);
    EXPECT_EQ(decoded->id, 0x01020304u);
    EXPECT_EQ(decoded->payload, bytes("hi"));

    // In order: no bytes, a body one byte short of kind plus id, the unknown kinds 0, 4 and 0xff,
    // and kind 3 with a payload, which that kind may not carry.
    const std::vector<Bytes> malformed = {
        {}, {1, 0, 0, 0}, {0, 0, 0, 0, 1}, {4, 0, 0, 0, 1}, {0xff, 0, 0, 0, 1}, {3, 0, 0, 0, 1, 'x'},
    };
    for (const auto& bad : malformed) {
        EXPECT_FALSE(CallEnvelope::decode(bad)) << bad.size();
    }
    EXPECT_TRUE(CallEnvelope::decode(Bytes{3, 0, 0, 0, 1}));
    EXPECT_TRUE(CallEnvelope::decode(Bytes{1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace zavo::xpc
