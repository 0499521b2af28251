/*
 * Wraps libcrypto for the hashes, MACs, key agreement and AEAD ciphers used by the protocol code,
 * and adds HChaCha20 and a raw ChaCha20 block written by hand. The AEAD calls all end in aeadRun,
 * either through a one-shot context or through an AEADKey that keeps its keyed contexts between
 * packets. Sealed output is the ciphertext followed by its tag. Operations that return bool report
 * failure that way, and callers must check it before using the output.
 */
#include "zavo/awg/crypto.hpp"

#include "zavo/awg/endian.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

namespace zavo::awg {

namespace {

// These deleters let unique_ptr free libcrypto objects on every return path.
struct MDContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MACContextDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyContextDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Algorithms are fetched once per process; the fetched objects are immutable
// and safe to share between threads.
const EVP_MD* blake2sDigest() {
    // Initialisation of a local static is thread-safe, so concurrent first calls fetch only once.
    // The object is kept for the life of the process.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}
EVP_MAC* blake2sMACAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    return mac;
}
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}
const EVP_CIPHER* chacha20() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

// The libcrypto calls used with this check take int lengths, and a larger size_t would be cut or
// turn negative in the cast.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// Four zero bytes followed by the counter in little-endian: counter 1 gives 00 00 00 00 01 and
// then seven zeros. A counter must not be used twice for sealing under one key, since that would
// repeat the keystream.
std::array<uint8_t, 12> counterNonce(uint64_t counter) {
    std::array<uint8_t, 12> nonce{};
    storeLE64(nonce.data() + 4, counter);
    return nonce;
}

// One AEAD operation on a context whose cipher (and possibly key) is set.
bool aeadRun(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* nonce, ByteView in, ByteView ad,
             MutableByteView out) {
    if (!fitsInt(in.size()) || !fitsInt(ad.size())) return false;
    int len = 0;
    if (encrypt) {
        if (out.size() < in.size() + kTagLength) return false;
        // The null cipher keeps the one already set on the context, and a null key likewise keeps
        // the earlier key. One-shot calls pass their key here, whereas AEADKey passes null and
        // changes only the nonce.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) != 1) return false;
        // Associated data has to go in before the text; the null output pointer marks it as data
        // that is authenticated but not encrypted.
        if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
            return false;
        if (!in.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
            return false;
        // The tag exists only after the final call, and it is then written straight behind the
        // ciphertext.
        if (EVP_EncryptFinal_ex(ctx, out.data() + in.size(), &len) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                                   out.data() + in.size()) == 1;
    }
    // Input of exactly kTagLength is valid: it is an empty plaintext whose tag is still checked.
    if (in.size() < kTagLength) return false;
    const std::size_t plainLength = in.size() - kTagLength;
    if (out.size() < plainLength) return false;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) != 1) return false;
    // The tag is copied first so that in-place decryption cannot clobber it.
    uint8_t tag[kTagLength];
    std::memcpy(tag, in.data() + plainLength, kTagLength);
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), tag) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (plainLength > 0 &&
        EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(plainLength)) != 1)
        return false;
    if (EVP_DecryptFinal_ex(ctx, out.data() + plainLength, &len) != 1) {
        // DecryptUpdate writes plaintext before the tag has been checked, so on a mismatch the
        // unauthenticated bytes are wiped from the caller's buffer.
        secureWipe(out.data(), plainLength);
        return false;
    }
    return true;
}

bool aeadOneShot(bool encrypt, ByteView key, const uint8_t* nonce12, ByteView in, ByteView ad,
                 MutableByteView out) {
    // Only a bare pointer goes on to libcrypto, which reads a full key from it, so the length has
    // to be checked here.
    if (key.size() != kKeyLength) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // Selects the cipher only; aeadRun supplies key and nonce together in a second init.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), chachaPoly(), nullptr, nullptr, nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), chachaPoly(), nullptr, nullptr, nullptr);
    if (ok != 1) return false;
    return aeadRun(ctx.get(), encrypt, key.data(), nonce12, in, ad, out);
}

}  // namespace

void secureWipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool constantTimeEqual(ByteView a, ByteView b) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a MAC matched. The lengths are compared openly and decide first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool randomBytes(MutableByteView out) {
    // An empty request succeeds without touching the generator.
    return out.empty() || (fitsInt(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

// Hashes the parts as one run of bytes without marking their borders: {"ab", "c"} and {"a", "bc"}
// give the same hash.
Hash blake2s(std::initializer_list<ByteView> parts) {
    Hash out{};
    std::unique_ptr<EVP_MD_CTX, MDContextDeleter> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (ctx && EVP_DigestInit_ex(ctx.get(), blake2sDigest(), nullptr) == 1) {
        for (ByteView part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
    }
    return out;
}

// Keyed BLAKE2s with a short output. This is a different function from hmacBlake2s, and the two
// are not interchangeable.
MAC blake2sMAC(ByteView key, std::initializer_list<ByteView> parts) {
    MAC out{};
    std::unique_ptr<EVP_MAC_CTX, MACContextDeleter> ctx(EVP_MAC_CTX_new(blake2sMACAlgorithm()));
    if (!ctx) return out;
    // BLAKE2 mixes the output length into its starting state, so asking for kMACLength bytes is
    // not the same as cutting a longer MAC. The parameter holds a pointer to size, which has to
    // live until the init call.
    std::size_t size = kMACLength;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return out;
    for (ByteView part : parts) EVP_MAC_update(ctx.get(), part.data(), part.size());
    std::size_t written = 0;
    EVP_MAC_final(ctx.get(), out.data(), &written, out.size());
    return out;
}

Hash hmacBlake2s(ByteView key, std::initializer_list<ByteView> parts) {
    Hash out{};
    std::unique_ptr<EVP_MAC_CTX, MACContextDeleter> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) return out;
    // The parameter constructor takes a non-const char pointer, hence the local array; the length
    // 0 makes it measure the string itself.
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    // HMAC accepts an empty key; libcrypto wants a non-null pointer for it.
    static const uint8_t emptyKey = 0;
    const uint8_t* keyData = key.empty() ? &emptyKey : key.data();
    if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1) return out;
    for (ByteView part : parts) EVP_MAC_update(ctx.get(), part.data(), part.size());
    std::size_t written = 0;
    EVP_MAC_final(ctx.get(), out.data(), &written, out.size());
    return out;
}

// HKDF with HMAC-BLAKE2s: the first HMAC condenses the input under the chaining key, and each
// output is then an HMAC of the previous output and a counter byte. For two outputs, T1 =
// HMAC(prk, 01) and T2 = HMAC(prk, T1 01).
void kdf(ByteView chainingKey, ByteView input, std::span<SymmetricKey> out) {
    SymmetricKey prk;
    prk.bytes = hmacBlake2s(chainingKey, {input});
    Hash previous{};
    std::size_t previousLength = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The counter is a single byte starting at 1, so out may hold at most 255 keys before it
        // wraps.
        const uint8_t counter = static_cast<uint8_t>(i + 1);
        // In the first round previousLength is 0 and the view is empty. Later rounds read previous
        // while computing a separate result, which replaces it only after the call returns.
        previous = hmacBlake2s(prk, {ByteView(previous.data(), previousLength), ByteView(&counter, 1)});
        previousLength = previous.size();
        out[i].bytes = previous;
    }
    // previous still holds a copy of the last derived key.
    secureWipe(previous.data(), previous.size());
}

// The X25519 clamp clears the three lowest bits of the scalar and the top bit, and sets the bit
// below it. A last byte of FF becomes 7F, and 00 becomes 40.
void clampPrivateKey(PrivateKey& key) {
    key.bytes[0] &= 248;
    key.bytes[31] = static_cast<uint8_t>((key.bytes[31] & 127) | 64);
}

bool generatePrivateKey(PrivateKey& out) {
    if (!randomBytes(out)) return false;
    clampPrivateKey(out);
    return true;
}

bool publicKeyFor(const PrivateKey& privateKey, PublicKey& out) {
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeyLength));
    // Goes in as the buffer size and comes back as the bytes written, so a key of another size is
    // caught.
    std::size_t length = out.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) == 1 && length == out.size();
}

// Computes the shared secret from our private key and the peer's public key. Both sides get the
// same value, which is normally fed to a KDF before use as a key.
bool x25519(const PrivateKey& privateKey, const PublicKey& peerPublic, SymmetricKey& shared) {
    std::unique_ptr<EVP_PKEY, PKeyDeleter> mine(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeyLength));
    std::unique_ptr<EVP_PKEY, PKeyDeleter> theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), kKeyLength));
    if (!mine || !theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, PKeyContextDeleter> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
        return false;
    std::size_t length = kKeyLength;
    // libcrypto itself refuses an all-zero result; the explicit check keeps the
    // rule visible and independent of that.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kKeyLength) {
        // The buffer may have been partly written, so nothing from a failed derivation is left in
        // it.
        secureWipe(shared.data(), kKeyLength);
        return false;
    }
    // A peer key of small order gives an all-zero secret whatever our private key is, so such a
    // result counts as failure.
    return !shared.isZero();
}

// out needs room for the plaintext plus kTagLength bytes; aeadRun refuses a smaller buffer.
bool aeadSeal(ByteView key, uint64_t counter, ByteView plaintext, ByteView ad, MutableByteView out) {
    const auto nonce = counterNonce(counter);
    return aeadOneShot(true, key, nonce.data(), plaintext, ad, out);
}

bool aeadOpen(ByteView key, uint64_t counter, ByteView ciphertext, ByteView ad, MutableByteView out) {
    const auto nonce = counterNonce(counter);
    return aeadOneShot(false, key, nonce.data(), ciphertext, ad, out);
}

bool aeadSeal96(ByteView key, ByteView nonce12, ByteView plaintext, ByteView ad, MutableByteView out) {
    // aeadOneShot gets the nonce as a bare pointer, so its size has to be checked before the call.
    return nonce12.size() == 12 && aeadOneShot(true, key, nonce12.data(), plaintext, ad, out);
}

bool aeadOpen96(ByteView key, ByteView nonce12, ByteView ciphertext, ByteView ad, MutableByteView out) {
    return nonce12.size() == 12 && aeadOneShot(false, key, nonce12.data(), ciphertext, ad, out);
}

namespace {

// n must be 1 to 31, because a shift by 32 is undefined. The quarter round uses 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The additions wrap modulo 2^32 as the cipher requires, which is well defined for uint32_t. Each
// step uses the result of the one before, so the order is fixed.
inline void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b, d ^= a, d = rotl(d, 16);
    c += d, b ^= c, b = rotl(b, 12);
    a += b, d ^= a, d = rotl(d, 8);
    c += d, b ^= c, b = rotl(b, 7);
}

}  // namespace

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Each pass is two rounds, twenty in all. The first four calls mix the columns of the 4x4 state
// and the last four its diagonals, such as words 0, 5, 10 and 15.
void doubleRounds(uint32_t (&s)[16]) {
    for (int round = 0; round < 10; ++round) {
        quarterRound(s[0], s[4], s[8], s[12]);
        quarterRound(s[1], s[5], s[9], s[13]);
        quarterRound(s[2], s[6], s[10], s[14]);
        quarterRound(s[3], s[7], s[11], s[15]);
        quarterRound(s[0], s[5], s[10], s[15]);
        quarterRound(s[1], s[6], s[11], s[12]);
        quarterRound(s[2], s[7], s[8], s[13]);
        quarterRound(s[3], s[4], s[9], s[14]);
    }
}

}  // namespace

// Derives a subkey from a key and the first 16 nonce bytes. It runs the ChaCha rounds but leaves
// out the final addition of the input, and returns only words 0 to 3 and 12 to 15.
void hchacha20(ByteView key, ByteView nonce16, SymmetricKey& subkey) {
    uint32_t s[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3]};
    // Input of the wrong size is read as zeros and not past its end; xaead checks both lengths
    // before it calls.
    for (int i = 0; i < 8; ++i) s[4 + i] = key.size() == kKeyLength ? loadLE32(key.data() + 4 * i) : 0;
    for (int i = 0; i < 4; ++i) s[12 + i] = nonce16.size() == 16 ? loadLE32(nonce16.data() + 4 * i) : 0;
    doubleRounds(s);
    for (int i = 0; i < 4; ++i) storeLE32(subkey.data() + 4 * i, s[i]);
    for (int i = 0; i < 4; ++i) storeLE32(subkey.data() + 16 + 4 * i, s[12 + i]);
    secureWipe(s, sizeof s);
}

// Writes one 64-byte keystream block for the given counter. A key or nonce of the wrong size
// counts as zeros here, with no error reported, so callers must pass exact sizes.
void chacha20Block(ByteView key, uint32_t counter, ByteView nonce12, std::span<uint8_t, 64> out) {
    uint32_t input[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3]};
    for (int i = 0; i < 8; ++i) input[4 + i] = key.size() == kKeyLength ? loadLE32(key.data() + 4 * i) : 0;
    input[12] = counter;
    for (int i = 0; i < 3; ++i) input[13 + i] = nonce12.size() == 12 ? loadLE32(nonce12.data() + 4 * i) : 0;
    uint32_t s[16];
    // The rounds work on a copy because the starting state is needed again for the final addition.
    std::memcpy(s, input, sizeof s);
    doubleRounds(s);
    // Adding the input back is what keeps the block from being run backwards to the key.
    for (int i = 0; i < 16; ++i) storeLE32(out.data() + 4 * i, s[i] + input[i]);
    secureWipe(s, sizeof s);
    secureWipe(input, sizeof input);
}

namespace {

// Builds the 24-byte nonce form from the 12-byte one. Nonce bytes 0 to 15 go into the subkey, and
// bytes 16 to 23 fill the inner nonce behind four zero bytes. The long nonce makes random nonces
// practical.
bool xaead(bool encrypt, ByteView key, ByteView nonce24, ByteView in, ByteView ad, MutableByteView out) {
    if (key.size() != kKeyLength || nonce24.size() != kXNonceLength) return false;
    SymmetricKey subkey;
    hchacha20(key, nonce24.first(16), subkey);
    std::array<uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 4, nonce24.data() + 16, 8);
    return aeadOneShot(encrypt, subkey, nonce.data(), in, ad, out);
}

}  // namespace

bool xaeadSeal(ByteView key, ByteView nonce24, ByteView plaintext, ByteView ad, MutableByteView out) {
    return xaead(true, key, nonce24, plaintext, ad, out);
}

bool xaeadOpen(ByteView key, ByteView nonce24, ByteView ciphertext, ByteView ad, MutableByteView out) {
    return xaead(false, key, nonce24, ciphertext, ad, out);
}

// Encrypts and decrypts alike, since both XOR the same keystream. There is no tag, so changed data
// goes unnoticed unless the caller authenticates it separately.
bool chacha20Xor(ByteView key, uint32_t counter, ByteView nonce12, ByteView in, MutableByteView out) {
    if (key.size() != kKeyLength || nonce12.size() != 12 || out.size() < in.size() || !fitsInt(in.size()))
        return false;
    // libcrypto's plain ChaCha20 takes a 16-byte IV: the 32-bit block counter in little-endian,
    // then the 12-byte nonce.
    uint8_t iv[16];
    storeLE32(iv, counter);
    std::memcpy(iv + 4, nonce12.data(), 12);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), chacha20(), nullptr, key.data(), iv) == 1 &&
           (in.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) == 1);
}

// Sets up one context per direction with the key already loaded, so later packets supply only a
// nonce. If a step fails, reset() frees both, and the object never keeps a half-ready pair.
AEADKey::AEADKey(ByteView key) {
    if (key.size() != kKeyLength) return;
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    if (!encrypt_ || !decrypt_ ||
        EVP_EncryptInit_ex(encrypt_, chachaPoly(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(decrypt_, chachaPoly(), nullptr, key.data(), nullptr) != 1) {
        reset();
    }
}

AEADKey::~AEADKey() { reset(); }

AEADKey::AEADKey(AEADKey&& other) noexcept : encrypt_(other.encrypt_), decrypt_(other.decrypt_) {
    // The source gives up its pointers; otherwise both destructors would free the same contexts.
    other.encrypt_ = other.decrypt_ = nullptr;
}

AEADKey& AEADKey::operator=(AEADKey&& other) noexcept {
    // On self-assignment, reset() would free the very contexts about to be taken over.
    if (this != &other) {
        reset();
        encrypt_ = other.encrypt_;
        decrypt_ = other.decrypt_;
        other.encrypt_ = other.decrypt_ = nullptr;
    }
    return *this;
}

void AEADKey::reset() {
    // Freeing a cipher context cleanses its key schedule.
    EVP_CIPHER_CTX_free(encrypt_);
    // Freeing a null context does nothing, so reset() also works on an empty or moved-from key.
    EVP_CIPHER_CTX_free(decrypt_);
    // Clearing the pointers makes a second reset(), such as the one in the destructor, harmless.
    encrypt_ = decrypt_ = nullptr;
}

// Every call sets a new nonce on the shared encryption context, so two threads must not seal with
// one AEADKey at the same time. The caller supplies the counter and has to keep it unique.
bool AEADKey::seal(uint64_t counter, ByteView plaintext, ByteView ad, MutableByteView out) {
    if (!valid()) return false;
    const auto nonce = counterNonce(counter);
    return aeadRun(encrypt_, true, nullptr, nonce.data(), plaintext, ad, out);
}

// Uses its own context, so opening does not disturb the state for sealing. The counter must be the
// one the sender sealed with, and replays are not detected here.
bool AEADKey::open(uint64_t counter, ByteView ciphertext, ByteView ad, MutableByteView out) {
    if (!valid()) return false;
    const auto nonce = counterNonce(counter);
    return aeadRun(decrypt_, false, nullptr, nonce.data(), ciphertext, ad, out);
}

}  // namespace zavo::awg
