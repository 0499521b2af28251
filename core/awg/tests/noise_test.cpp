// The handshake against the reference's derived vectors (cacophony keys,
// clamped; zero PSK; fixed timestamp and indices), then the failure paths.
#include "zavo/awg/noise.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "hex.hpp"

using namespace zavo::awg;
using namespace zavo::awg::testing;

namespace {

// Drives both sides of a handshake in memory and compares messages, hashes and transport keys with
// stored hex, then checks that altered, misdirected or repeated messages are refused. Vectors
// supplies the fixed inputs, and the helpers below turn a message into wire bytes. Each side keeps
// one Handshake that carries its state between calls, so the order matters: create the initiation,
// open its static part, open its timestamp, commit, create the response, consume it, derive keys.
// Literals given to secret must decode to at least N bytes, because exactly N are copied.
template <std::size_t N>
Secret<N> secret(std::string_view hex) {
    Secret<N> s;
    const auto bytes = fromHex(hex);
    std::memcpy(s.data(), bytes.data(), N);
    return s;
}

// Members are initialised in declaration order, so both local identities must stay above the
// RemoteIdentity members built from them.
struct Vectors {
    LocalIdentity initiator = *LocalIdentity::fromPrivateKey(
        secret<32>("e6154a70103e72cf47569e0590b3019c1b3f4d47c1c87ee29bb70421ae1ce017"));
    LocalIdentity responder = *LocalIdentity::fromPrivateKey(
        secret<32>("4a362507e9fe2d27812c198405fd287088d09317c5a86fcf8ced5bda39e2e65f"));
    PrivateKey initiatorEphemeral = secret<32>("893bf26ae2e3070dd5f2f5140fe7e8ebfd41d67dab9702ad3701a43e3ac93cbb");
    PrivateKey responderEphemeral = secret<32>("bbd2a72b5d076505598d37bf219749d1c66408dcdd6d6558d1c8d5aca2203197");
    // Each remote identity is one side's view of the other: the viewer's own identity goes in
    // first, then the peer's public key.
    RemoteIdentity responderAsSeen = RemoteIdentity::make(&initiator, responder.publicKey, SymmetricKey{});
    RemoteIdentity initiatorAsSeen = RemoteIdentity::make(&responder, initiator.publicKey, SymmetricKey{});
    Timestamp timestamp = tai64n(1700000000, 0);
};

// Integers are little-endian on the wire: after the four type bytes, sender index 0x01020304 reads
// 04030201. The closing 16 zero bytes are mac2, which the helpers below leave unset.
const char* kInitiationHex =
    "0100000004030201ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207fe"
    "b56253c9c94a9e496782ecfcb2a75fbcaf752d6cf9956f6a4cc1a138d6de1e87238cbd2c462d6bf53d84c83619a6663feb6f8d477c30b0"
    "c2f2ef2b3aed03dd0fe4467aa370925b913471f05a6c00000000000000000000000000000000";
// Two indices follow the type here: the responder's own 0x0a0b0c0d as 0d0c0b0a, then the
// initiator's 0x01020304, echoed back as the receiver.
const char* kResponseHex =
    "020000000d0c0b0a0403020195ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884333475635b957067b14b11b"
    "45ec301ad533759ce120945a69c6c99b866a54c1d400000000000000000000000000000000";

// Serializes twice because mac1 is computed over the bytes that precede it: the first pass lays
// those out, the second writes the finished mac1 into place. The message is taken by value, so the
// caller's copy keeps its old mac1. The key must be the recipient's, as the recipient checks it
// with its own.
std::array<uint8_t, kInitiationSize> serialized(MessageInitiation m, const Hash& mac1Key) {
    std::array<uint8_t, kInitiationSize> out{};
    m.serialize(out);
    m.mac1 = computeMac1(mac1Key, ByteView(out).first(kInitiationMac1Offset));
    m.serialize(out);
    return out;
}

// Same two passes with the response's own mac1 offset. The recipient is now the initiator, so
// callers pass the mac1 key from initiatorAsSeen.
std::array<uint8_t, kResponseSize> serialized(MessageResponse m, const Hash& mac1Key) {
    std::array<uint8_t, kResponseSize> out{};
    m.serialize(out);
    m.mac1 = computeMac1(mac1Key, ByteView(out).first(kResponseMac1Offset));
    m.serialize(out);
    return out;
}

}  // namespace

TEST(Noise, ReproducesTheDerivedHandshakeAndTransportVectors) {
    Vectors v;
    EXPECT_EQ(toHex(v.initiator.publicKey), "6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a");
    // The seconds field is 2^62 + 1700000000 + 10, which is 0x400000006553f10a, followed by four
    // zero bytes of nanoseconds.
    EXPECT_EQ(toHex(v.timestamp), "400000006553f10a00000000");
    EXPECT_EQ(toHex(v.responderAsSeen.mac1Key), "49f9a27543e44e87740826853a4d1090a5e4b149ddc1096b9ff31db725d4f4ce");
    EXPECT_EQ(toHex(v.initiatorAsSeen.mac1Key), "52027a3699e02dc5d13e5bb2732302760fd6f33d1cd9eb1505ecb22778105e62");

    Handshake initiatorSide;
    const auto initiation =
        createInitiation(initiatorSide, v.initiator, v.responderAsSeen, v.initiatorEphemeral, v.timestamp, 0x01020304, 1);
    ASSERT_TRUE(initiation);
    const auto initiationBytes = serialized(*initiation, v.responderAsSeen.mac1Key);
    EXPECT_EQ(toHex(initiationBytes), kInitiationHex);
    EXPECT_EQ(toHex(initiatorSide.hash), "404d4edca2b31dce2f5a377ee9594310101f138d6334c9158f3042e15052567e");
    EXPECT_EQ(toHex(initiatorSide.chainingKey.bytes), "6eaa7c1429137171870245587d78b1c533b57140a829eb7490f5ed9ca665af2a");

    // Responder: parse the wire bytes, check mac1, open in two stages.
    const auto received = MessageInitiation::parse(initiationBytes);
    ASSERT_TRUE(received);
    // The sender used the key in responderAsSeen and this side uses its own, so equality also
    // shows that both derive the same mac1 key.
    EXPECT_EQ(received->mac1, computeMac1(v.responder.mac1Key, ByteView(initiationBytes).first(kInitiationMac1Offset)));
    auto first = openInitiationStatic(*received, v.responder);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->initiatorStatic, v.initiator.publicKey);
    auto opened = openInitiationTimestamp(*received, std::move(*first), v.initiatorAsSeen);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->timestamp, v.timestamp);
    Handshake responderSide;
    // The two opening stages never receive responderSide; it takes on the initiation's state only
    // here, once both have succeeded.
    commitInitiation(responderSide, *received, std::move(*opened));
    // Equal hashes mean both sides have absorbed the same transcript, which the response builds
    // on.
    EXPECT_EQ(responderSide.hash, initiatorSide.hash);

    const auto response = createResponse(responderSide, v.initiatorAsSeen, v.responderEphemeral, 0x0a0b0c0d, 2);
    ASSERT_TRUE(response);
    const auto responseBytes = serialized(*response, v.initiatorAsSeen.mac1Key);
    EXPECT_EQ(toHex(responseBytes), kResponseHex);

    ASSERT_TRUE(consumeResponse(initiatorSide, *MessageResponse::parse(responseBytes), v.initiator, v.responderAsSeen));
    // The flag tells which side is deriving. It swaps the two directions, so one side's send key
    // is the other's receive key, as checked below.
    const auto initiatorKeys = deriveTransportKeys(initiatorSide, true);
    const auto responderKeys = deriveTransportKeys(responderSide, false);
    ASSERT_TRUE(initiatorKeys && responderKeys);
    EXPECT_EQ(toHex(initiatorKeys->send.bytes), "550e7ad836268eab13001e66b363ea04143f2912f4a5c863075546a513ae6740");
    EXPECT_EQ(toHex(initiatorKeys->receive.bytes), "fbd57e11a93044ea22da83105401d052396bcb009e59c445f63a82e8dac4e704");
    EXPECT_EQ(responderKeys->send.bytes, initiatorKeys->receive.bytes);
    EXPECT_EQ(responderKeys->receive.bytes, initiatorKeys->send.bytes);
    // Session secrets are gone once the keys are out; the peer's replay state stays.
    EXPECT_EQ(initiatorSide.state, Handshake::State::zeroed);
    EXPECT_TRUE(initiatorSide.chainingKey.isZero());
    EXPECT_EQ(responderSide.lastTimestamp, v.timestamp);

    // The responder's keepalive at counter 0.
    std::array<uint8_t, kMinTransportSize> keepalive{};
    // The receiver field carries the initiator's index, since the recipient looks up its session
    // by the number it chose itself.
    TransportHeader{4, 0x01020304, 0}.serialize(std::span<uint8_t, kTransportHeaderSize>(keepalive.data(), 16));
    // The plaintext is empty, so sealing adds just the 16-byte tag: 16 header bytes + 16 = 32 in
    // total. The counter given here must match the 0 in the header, because it forms the nonce.
    ASSERT_TRUE(aeadSeal(responderKeys->send, 0, {}, {}, MutableByteView(keepalive).subspan(16)));
    EXPECT_EQ(toHex(keepalive), "040000000403020100000000000000006823b8d55bd7681c42c625ee86ab0bb3");
}

TEST(Noise, RefusesTamperedOrOutOfOrderMessages) {
    Vectors v;
    Handshake initiatorSide;
    auto initiation =
        createInitiation(initiatorSide, v.initiator, v.responderAsSeen, v.initiatorEphemeral, v.timestamp, 7, 1);
    ASSERT_TRUE(initiation);

    // A flipped bit in the encrypted static or timestamp fails its stage.
    auto badStatic = *initiation;
    badStatic.encryptedStatic[3] ^= 1;
    EXPECT_FALSE(openInitiationStatic(badStatic, v.responder));
    auto badTimestamp = *initiation;
    badTimestamp.encryptedTimestamp[0] ^= 1;
    auto first = openInitiationStatic(badTimestamp, v.responder);
    // The first stage still succeeds because the static key is sealed separately and ahead of the
    // timestamp; only the second stage meets the flipped bit.
    ASSERT_TRUE(first);
    EXPECT_FALSE(openInitiationTimestamp(badTimestamp, std::move(*first), v.initiatorAsSeen));

    // Sent to the wrong responder: the static key does not open.
    const auto stranger = *LocalIdentity::fromPrivateKey(
        secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    EXPECT_FALSE(openInitiationStatic(*initiation, stranger));

    // A response cannot be made before an initiation was consumed, nor consumed twice.
    Handshake fresh;
    EXPECT_FALSE(createResponse(fresh, v.initiatorAsSeen, v.responderEphemeral, 9, 2));
    Handshake responderSide;
    auto opened = openInitiationTimestamp(*initiation, std::move(*openInitiationStatic(*initiation, v.responder)),
                                          v.initiatorAsSeen);
    commitInitiation(responderSide, *initiation, std::move(*opened));
    auto response = createResponse(responderSide, v.initiatorAsSeen, v.responderEphemeral, 9, 2);
    ASSERT_TRUE(response);

    auto wrongIndex = *response;
    // The initiation was created with index 7, so a response addressed to 8 does not belong to
    // this handshake.
    wrongIndex.receiver = 8;
    EXPECT_FALSE(consumeResponse(initiatorSide, wrongIndex, v.initiator, v.responderAsSeen));
    auto tampered = *response;
    // This field encrypts an empty payload and so consists of the authentication tag alone; one
    // changed bit is enough to fail it.
    tampered.encryptedNothing[0] ^= 1;
    EXPECT_FALSE(consumeResponse(initiatorSide, tampered, v.initiator, v.responderAsSeen));
    EXPECT_EQ(initiatorSide.state, Handshake::State::initiationCreated);  // failures change nothing
    // The genuine response must still work after the two refused ones, otherwise a forged packet
    // could end a pending handshake. Accepting it uses the handshake up, so the identical call
    // that follows fails.
    EXPECT_TRUE(consumeResponse(initiatorSide, *response, v.initiator, v.responderAsSeen));
    EXPECT_FALSE(consumeResponse(initiatorSide, *response, v.initiator, v.responderAsSeen));

    // A pre-shared key on one side only breaks the response.
    SymmetricKey psk;
    psk.bytes.fill(0x42);
    const auto withPsk = RemoteIdentity::make(&v.initiator, v.responder.publicKey, psk);
    Handshake again;
    // Ephemeral key, timestamp and index 7 match the earlier initiation, leaving the pre-shared
    // key as the only difference. It is mixed in with the response, not the initiation, so
    // creating succeeds and the mismatch shows only on consuming.
    ASSERT_TRUE(createInitiation(again, v.initiator, withPsk, v.initiatorEphemeral, v.timestamp, 7, 1));
    EXPECT_FALSE(consumeResponse(again, *response, v.initiator, withPsk));

    // No identity for an all-zero private key.
    EXPECT_FALSE(LocalIdentity::fromPrivateKey(PrivateKey{}));
}
