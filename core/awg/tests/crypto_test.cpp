// Known-answer tests of the primitives: RFC 7693, RFC 7748, RFC 8439,
// draft-irtf-cfrg-xchacha-03, the HMAC-BLAKE2s KDF vectors that WireGuard
// implementations share, and the protocol's constant hashes.
#include "zavo/awg/crypto.hpp"
#include "zavo/awg/random.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "hex.hpp"

using namespace zavo::awg;
using namespace zavo::awg::testing;

namespace {

// The view borrows the string's storage. A temporary made from a literal lasts until the end of
// the full expression, so the view may be passed to a call but not kept.
ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// 114 bytes long, which is one full 64-byte ChaCha20 block plus 50 bytes, so the tests that use it
// also cover the step to a second block.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";

// The hex must decode to at least N bytes, because the copy takes N bytes without looking at the
// vector's size.
template <std::size_t N>
Secret<N> secretFromHex(std::string_view hex) {
    Secret<N> s;
    const auto bytes = fromHex(hex);
    std::memcpy(s.data(), bytes.data(), N);
    return s;
}

}  // namespace

TEST(Crypto, Blake2sAndProtocolConstants) {
    EXPECT_EQ(toHex(blake2s({bytesOf("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // An empty list of parts must give the hash of the empty string.
    EXPECT_EQ(toHex(blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    // Parts are hashed as one concatenation.
    EXPECT_EQ(blake2s({bytesOf("a"), bytesOf("bc")}), blake2s({bytesOf("abc")}));

    // The result is used as the first part of the next hash, so an error here also shows up in the
    // expected value below it.
    const Hash ci = blake2s({bytesOf("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    EXPECT_EQ(toHex(ci), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(toHex(blake2s({ci, bytesOf("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
              "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");

    // The same public key is hashed behind two labels of eight characters each. The first result
    // is the mac1 key in the keyed BLAKE2s test, and the second is the key of the cookie reply in
    // the XChaCha20 test.
    const auto responderPublic = fromHex("31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
    EXPECT_EQ(toHex(blake2s({bytesOf("mac1----"), responderPublic})),
              "49f9a27543e44e87740826853a4d1090a5e4b149ddc1096b9ff31db725d4f4ce");
    EXPECT_EQ(toHex(blake2s({bytesOf("cookie--"), responderPublic})),
              "6d3aeef16e9251e8a904ae3a8926c7828239871061752e0e34bf1bd59c7d1623");
}

TEST(Crypto, KeyedBlake2sIsTheNativeKeyedModeWith16ByteOutput) {
    // mac2 of the reference's derived initiation: keyed BLAKE2s over the first
    // 132 bytes with the cookie 00..0f as key.
    const auto initiation = fromHex(
        "0100000004030201ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad5752"
        "7207feb56253c9c94a9e496782ecfcb2a75fbcaf752d6cf9956f6a4cc1a138d6de1e87238cbd2c462d6bf53d84c83619a6663feb"
        "6f8d477c30b0c2f2ef2b3aed03dd0fe4467aa370925b913471f05a6c00000000000000000000000000000000");
    // The offsets used below depend on this size: 116 bytes come before mac1, mac1 ends at 116 +
    // 16 = 132, and mac2 fills the last 16 bytes up to 148.
    ASSERT_EQ(initiation.size(), 148u);
    const auto cookie = sequence(0x00, 16);
    // The first 132 bytes include mac1, so mac2 covers it too. The mac2 field of the message
    // itself is left as zeros and stays outside the input.
    EXPECT_EQ(toHex(blake2sMAC(cookie, {ByteView(initiation).first(132)})), "f61143fdb34f7359383d8300477e97ad");
    const auto mac1Key = fromHex("49f9a27543e44e87740826853a4d1090a5e4b149ddc1096b9ff31db725d4f4ce");
    // The expected value is the same 16 bytes that stand at offset 116 of the initiation above, so
    // the message confirms its own mac1.
    EXPECT_EQ(toHex(blake2sMAC(mac1Key, {ByteView(initiation).first(116)})), "03dd0fe4467aa370925b913471f05a6c");
}

// Each case gives a key, an input and the three outputs expected from one call. The last case has
// an empty key and an empty input, which covers views of length zero.
TEST(Crypto, KDFChainVectors) {
    struct Case {
        std::string key, input, t0, t1, t2;
    } cases[] = {
        {"test-key", "test-input", "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
         "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
         "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
        {"wireguard", "wireguard", "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
         "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
         "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
        {"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
         "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
         "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
    };
    for (const auto& c : cases) {
        // The array's length tells kdf how many outputs to derive, so one function serves both the
        // call for three keys and the call for one below.
        SymmetricKey out[3];
        kdf(bytesOf(c.key), bytesOf(c.input), out);
        EXPECT_EQ(toHex(out[0].bytes), c.t0) << c.key;
        EXPECT_EQ(toHex(out[1].bytes), c.t1) << c.key;
        EXPECT_EQ(toHex(out[2].bytes), c.t2) << c.key;
        SymmetricKey one[1];
        kdf(bytesOf(c.key), bytesOf(c.input), one);
        // Asking for fewer outputs must not change the first one, or callers that need different
        // numbers of keys would disagree on the chain.
        EXPECT_EQ(one[0].bytes, out[0].bytes);
    }
}

TEST(Crypto, X25519AgreesAndRefusesLowOrderPoints) {
    auto alice = secretFromHex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    auto bob = secretFromHex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
    PublicKey alicePublic{}, bobPublic{};
    // ASSERT rather than EXPECT, since every comparison below would be meaningless without the
    // public keys.
    ASSERT_TRUE(publicKeyFor(alice, alicePublic));
    ASSERT_TRUE(publicKeyFor(bob, bobPublic));
    EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    SymmetricKey ab, ba;
    ASSERT_TRUE(x25519(alice, bobPublic, ab));
    ASSERT_TRUE(x25519(bob, alicePublic, ba));
    EXPECT_EQ(toHex(ab.bytes), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own private key with the other's public key, and both must arrive at
    // the same secret.
    EXPECT_EQ(ab.bytes, ba.bytes);

    // The zero point and a point of small order give an all-zero secret.
    PublicKey zero{};
    SymmetricKey shared;
    EXPECT_FALSE(x25519(alice, zero, shared));
    PublicKey one{};
    // Curve25519 coordinates are little-endian, so setting byte 0 makes the value 1.
    one[0] = 1;
    EXPECT_FALSE(x25519(alice, one, shared));

    PrivateKey generated;
    ASSERT_TRUE(generatePrivateKey(generated));
    // Checks the clamping of a fresh key: the low three bits of the first byte must be clear.
    EXPECT_EQ(generated.bytes[0] & 7, 0);
    // 0xC0 selects the top two bits of the last byte. The result 0x40 means that the highest is
    // clear and the one below it is set.
    EXPECT_EQ(generated.bytes[31] & 0xC0, 0x40);
}

TEST(Crypto, ChaCha20Poly1305RFC8439) {
    const auto key = sequence(0x80, 32);
    const auto nonce = fromHex("070000004041424344454647");
    const auto ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
        "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
        "d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    // The output buffer must have room for the ciphertext and the tag behind it: 114 + 16 = 130
    // bytes.
    std::vector<uint8_t> sealed(kSunscreen.size() + kTagLength);
    ASSERT_TRUE(aeadSeal96(key, nonce, bytesOf(kSunscreen), ad, sealed));
    EXPECT_EQ(toHex(sealed), expected);

    std::vector<uint8_t> opened(kSunscreen.size());
    ASSERT_TRUE(aeadOpen96(key, nonce, sealed, ad, opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

    // One changed ciphertext bit must make opening fail. The same XOR afterwards restores the
    // byte, so the next failure can only come from the shortened associated data.
    sealed[5] ^= 1;
    EXPECT_FALSE(aeadOpen96(key, nonce, sealed, ad, opened));
    sealed[5] ^= 1;
    EXPECT_FALSE(aeadOpen96(key, nonce, sealed, ByteView(ad).first(11), opened));
    EXPECT_FALSE(aeadOpen96(key, nonce, ByteView(sealed).first(15), ad, opened));  // shorter than a tag
}

TEST(Crypto, AEADKeyMatchesOneShotAndWorksInPlace) {
    const auto key = fromHex("550e7ad836268eab13001e66b363ea04143f2912f4a5c863075546a513ae6740");
    // Two objects made from the same key play the two ends of one direction, so what one seals the
    // other must open.
    AEADKey sealer(key);
    AEADKey opener(key);
    ASSERT_TRUE(sealer.valid());

    // The reference's keepalive from the initiator: counter 0, empty payload.
    std::vector<uint8_t> tag(kTagLength);
    // With an empty payload the output is the tag alone, which is why the buffer holds just
    // kTagLength bytes.
    ASSERT_TRUE(sealer.seal(0, {}, {}, tag));
    EXPECT_EQ(toHex(tag), "0382c91a49a8cf83a69aeb24cf1372f7");

    // Data at counter 1: 20 bytes 0x45.. plus 12 zero bytes, sealed in place.
    std::vector<uint8_t> buffer = sequence(0x45, 20);
    // One resize adds both the 12 zero bytes of padding and the 16 bytes of room for the tag: 20 +
    // 12 + 16 = 48.
    buffer.resize(32 + kTagLength, 0);
    // Input and output share their start address, so this also checks that sealing does not
    // overwrite plaintext it has yet to read. The view covers only the first 32 bytes, as the tag
    // room is not part of the message.
    ASSERT_TRUE(sealer.seal(1, ByteView(buffer).first(32), {}, buffer));
    EXPECT_EQ(toHex(buffer),
              "bad2f5d723a1681ee7505683aabcaabf1fbebf7541187e76a4da429c610ed537e47d3f9c7a3d00f59a4a6fedb50df3e6");
    std::vector<uint8_t> oneShot(32 + kTagLength);
    std::vector<uint8_t> plain = sequence(0x45, 20);
    plain.resize(32, 0);
    ASSERT_TRUE(aeadSeal(key, 1, plain, {}, oneShot));
    // The key object and the one-shot function must produce identical bytes for the same key,
    // counter and plaintext.
    EXPECT_EQ(oneShot, buffer);

    ASSERT_TRUE(opener.open(1, buffer, {}, buffer));
    // Only the first 32 bytes are compared, because the buffer is still 48 bytes long after
    // opening. This has to come before the next call, which names `plain` as its output.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 32), plain);
    EXPECT_FALSE(opener.open(2, oneShot, {}, plain));  // wrong counter
    // A key one byte short is reported through valid(), so callers have to ask before they use the
    // object.
    EXPECT_FALSE(AEADKey(ByteView(key).first(31)).valid());
}

TEST(Crypto, HChaCha20AndXChaCha20Poly1305) {
    SymmetricKey subkey;
    // HChaCha20 takes a 16-byte nonce. XChaCha20 spends the first 16 bytes of its 24-byte nonce on
    // this step and the other 8 on the cipher that runs under the derived subkey.
    hchacha20(sequence(0x00, 32), fromHex("000000090000004a0000000031415927"), subkey);
    EXPECT_EQ(toHex(subkey.bytes), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    const auto key = sequence(0x80, 32);
    const auto nonce = sequence(0x40, 24);
    const auto ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    std::vector<uint8_t> sealed(kSunscreen.size() + kTagLength);
    ASSERT_TRUE(xaeadSeal(key, nonce, bytesOf(kSunscreen), ad, sealed));
    EXPECT_EQ(toHex(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c670"
              "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9"
              "768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<uint8_t> opened(kSunscreen.size());
    ASSERT_TRUE(xaeadOpen(key, nonce, sealed, ad, opened));
    // The last byte belongs to the tag, so here the damage is in the tag, while the ChaCha20 test
    // damages the ciphertext.
    sealed.back() ^= 0x80;
    EXPECT_FALSE(xaeadOpen(key, nonce, sealed, ad, opened));

    // The reference's cookie reply: cookie 00..0f, nonce 10..27, AD = mac1,
    // key = HASH("cookie--" || S_r).
    const auto cookieKey = fromHex("6d3aeef16e9251e8a904ae3a8926c7828239871061752e0e34bf1bd59c7d1623");
    // A 16-byte cookie plus a 16-byte tag gives the 32 bytes compared below.
    std::vector<uint8_t> encryptedCookie(16 + kTagLength);
    ASSERT_TRUE(xaeadSeal(cookieKey, sequence(0x10, 24), sequence(0x00, 16),
                          fromHex("03dd0fe4467aa370925b913471f05a6c"), encryptedCookie));
    EXPECT_EQ(toHex(encryptedCookie), "2a1edb8c315b571536bb61ecce89dff3b0c162d5ec926becad59ece641ba4d79");
}

TEST(Crypto, ChaCha20Keystream) {
    std::vector<uint8_t> out(kSunscreen.size());
    ASSERT_TRUE(chacha20Xor(sequence(0x00, 32), 1, fromHex("000000000000004a00000000"), bytesOf(kSunscreen), out));
    const std::string hex = toHex(out);
    // 64 hex digits are the first 32 bytes of the output.
    EXPECT_EQ(hex.substr(0, 64), "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b");
    // 36 hex digits are the last 18 bytes. They lie in the second block, so they are right only if
    // the counter moved from 1 to 2.
    EXPECT_EQ(hex.substr(hex.size() - 36), "5af90bbf74a35be6b40b8eedf2785e42874d");

    // Header protection keystream: counter 0, nonce a0..ab.
    std::vector<uint8_t> zeros(16, 0), stream(16);
    // XOR with zeros leaves the keystream itself in the output.
    ASSERT_TRUE(chacha20Xor(sequence(0x20, 32), 0, sequence(0xa0, 12), zeros, stream));
    EXPECT_EQ(toHex(stream), "2d6424c920f9cee26e682503199daa6c");
}

TEST(Crypto, OwnChaCha20BlockMatchesLibcrypto) {
    const auto key = sequence(0x20, 32);
    const auto nonce = sequence(0xa0, 12);
    // The largest counter value is included. Each call asks for exactly one 64-byte block, so no
    // run has to step past it.
    for (uint32_t counter : {0u, 1u, 0xFFFFFFFFu}) {
        std::array<uint8_t, 64> ours{};
        chacha20Block(key, counter, nonce, ours);
        std::vector<uint8_t> zeros(64, 0), theirs(64);
        ASSERT_TRUE(chacha20Xor(key, counter, nonce, zeros, theirs));
        EXPECT_EQ(toHex(ours), toHex(theirs)) << counter;
    }
}

TEST(Crypto, ConstantTimeEqualAndWipe) {
    const auto a = sequence(1, 16);
    auto b = a;
    EXPECT_TRUE(constantTimeEqual(a, b));
    // Only the last byte differs, so a comparison that stopped early would miss it.
    b[15] ^= 1;
    EXPECT_FALSE(constantTimeEqual(a, b));
    // Inputs of different length must compare unequal, even though the shorter one is a prefix of
    // the other.
    EXPECT_FALSE(constantTimeEqual(a, ByteView(a).first(15)));
    SymmetricKey key;
    // Filling the key with a nonzero pattern first makes sure that the zeros found afterwards come
    // from the wipe.
    key.bytes.fill(0xAA);
    secureWipe(key.data(), key.size());
    EXPECT_TRUE(key.isZero());
}

// The pooled system randomness: draws never repeat across the pool's refills,
// and a forked child does not hand out the bytes its parent will.
TEST(Crypto, SystemRandomPoolRefillsAndForkDoesNotShareIt) {
    auto& random = zavo::awg::SystemRandom::shared();
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {  // 16 KB: four refills of the pool
        uint64_t v = 0;
        random.fill(zavo::awg::MutableByteView(reinterpret_cast<uint8_t*>(&v), sizeof v));
        // Among 2000 random 64-bit values a chance repeat has odds of about one in ten trillion,
        // so a repeat points to reused pool bytes.
        EXPECT_TRUE(seen.insert(v).second) << "draw " << i << " repeated";
    }

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t v = 0;
        // The fork copies the parent's memory, including whatever the pool still holds. If the
        // child went on reading from that copy, it would get the same eight bytes the parent draws
        // next.
        random.fill(zavo::awg::MutableByteView(reinterpret_cast<uint8_t*>(&v), sizeof v));
        // The child reports its draw through the pipe and then leaves with _exit, which skips exit
        // handlers and stdio flushing, so the copied test runner does not carry on in a second
        // process.
        const bool ok = ::write(pipeFds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
        ::_exit(ok ? 0 : 1);
    }
    uint64_t fromChild = 0;
    // The read waits until the child has written, so the parent needs no other signal.
    ASSERT_EQ(::read(pipeFds[0], &fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    uint64_t ours = 0;
    // This must be the parent's first draw since the fork. An earlier one would move it past the
    // bytes that a copied pool would have given the child.
    random.fill(zavo::awg::MutableByteView(reinterpret_cast<uint8_t*>(&ours), sizeof ours));
    EXPECT_NE(fromChild, ours);
}
