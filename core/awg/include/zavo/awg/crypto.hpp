// Cryptographic primitives of the tunnel protocol, on OpenSSL 3's libcrypto
// (HChaCha20 is ours: libcrypto does not offer it).
//
// Every function works on caller-owned buffers and reports failure by its
// return value; nothing here throws or allocates on the data path except the
// OpenSSL contexts, which AEADKey keeps for the life of a keypair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zavo::awg {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kHashLength = 32;
inline constexpr std::size_t kMACLength = 16;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kXNonceLength = 24;

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Overwrites memory in a way the compiler may not elide.
void secureWipe(void* data, std::size_t size);

// A fixed-size secret that wipes itself when it goes away.
template <std::size_t N>
struct Secret {
    std::array<uint8_t, N> bytes{};

    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { secureWipe(bytes.data(), N); }

    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
    operator ByteView() const { return {bytes.data(), N}; }
    operator MutableByteView() { return {bytes.data(), N}; }
    bool isZero() const {
        uint8_t acc = 0;
        for (uint8_t b : bytes) acc |= b;
        return acc == 0;
    }
};

using SymmetricKey = Secret<kKeyLength>;
using PrivateKey = Secret<kKeyLength>;
using PublicKey = std::array<uint8_t, kKeyLength>;
using Hash = std::array<uint8_t, kHashLength>;
using MAC = std::array<uint8_t, kMACLength>;

// Constant-time equality of two equally long byte strings.
bool constantTimeEqual(ByteView a, ByteView b);

// Cryptographically secure random bytes; false only if the system RNG fails.
bool randomBytes(MutableByteView out);

// BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<ByteView> parts);

// BLAKE2s keyed with `key` (1..32 bytes), 16-byte output. Not HMAC.
MAC blake2sMAC(ByteView key, std::initializer_list<ByteView> parts);

// HMAC over BLAKE2s-256.
Hash hmacBlake2s(ByteView key, std::initializer_list<ByteView> parts);

// The HKDF-style chain: outputs T1..Tn (n = out.size(), 1..3) from the chaining
// key (HMAC key) and new input material.
void kdf(ByteView chainingKey, ByteView input, std::span<SymmetricKey> out);

// X25519. `clampPrivateKey` applies the standard clamping in place.
void clampPrivateKey(PrivateKey& key);
bool generatePrivateKey(PrivateKey& out);
bool publicKeyFor(const PrivateKey& privateKey, PublicKey& out);
// False when the operation fails or the shared secret is all zeros.
bool x25519(const PrivateKey& privateKey, const PublicKey& peerPublic, SymmetricKey& shared);

// One-shot ChaCha20-Poly1305 with the 64-bit counter nonce (0^4 || LE64(n)).
// `out` must hold plaintext + 16 bytes when sealing, ciphertext - 16 when opening.
bool aeadSeal(ByteView key, uint64_t counter, ByteView plaintext, ByteView ad, MutableByteView out);
bool aeadOpen(ByteView key, uint64_t counter, ByteView ciphertext, ByteView ad, MutableByteView out);

// ChaCha20-Poly1305 with a full 12-byte nonce (used by XChaCha20 and tests).
bool aeadSeal96(ByteView key, ByteView nonce12, ByteView plaintext, ByteView ad, MutableByteView out);
bool aeadOpen96(ByteView key, ByteView nonce12, ByteView ciphertext, ByteView ad, MutableByteView out);

// HChaCha20 subkey derivation and XChaCha20-Poly1305 (cookie replies).
void hchacha20(ByteView key, ByteView nonce16, SymmetricKey& subkey);
bool xaeadSeal(ByteView key, ByteView nonce24, ByteView plaintext, ByteView ad, MutableByteView out);
bool xaeadOpen(ByteView key, ByteView nonce24, ByteView ciphertext, ByteView ad, MutableByteView out);

// Raw ChaCha20 keystream XOR (header protection): 32-bit block counter and a
// 12-byte nonce, as in the IETF variant.
bool chacha20Xor(ByteView key, uint32_t counter, ByteView nonce12, ByteView in, MutableByteView out);

// One 64-byte ChaCha20 keystream block, computed here without libcrypto's
// per-call context set-up: header protection needs a block or three per
// datagram, where that set-up would cost more than the block.
void chacha20Block(ByteView key, uint32_t counter, ByteView nonce12, std::span<uint8_t, 64> out);

// A transport key with its cipher context set up once, so each packet only
// loads a nonce. Owned by one keypair, used from one thread at a time.
class AEADKey {
public:
    AEADKey() = default;
    explicit AEADKey(ByteView key);
    ~AEADKey();
    AEADKey(AEADKey&& other) noexcept;
    AEADKey& operator=(AEADKey&& other) noexcept;
    AEADKey(const AEADKey&) = delete;
    AEADKey& operator=(const AEADKey&) = delete;

    bool valid() const { return encrypt_ != nullptr && decrypt_ != nullptr; }
    // In place is allowed (out.data() == plaintext.data()).
    bool seal(uint64_t counter, ByteView plaintext, ByteView ad, MutableByteView out);
    bool open(uint64_t counter, ByteView ciphertext, ByteView ad, MutableByteView out);

private:
    void reset();
    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
};

}  // namespace zavo::awg
