/*
 * Runs the WireGuard handshake as plain functions over a Handshake record; clock readings, indices
 * and ephemeral keys come in as arguments. An initiator calls createInitiation and later
 * consumeResponse; a responder calls openInitiationStatic, openInitiationTimestamp,
 * commitInitiation and createResponse; both end with deriveTransportKeys. Two running values tie
 * the steps together: a hash over what was exchanged and a chaining key fed by the Diffie-Hellman
 * results. Both sides must mix the same inputs in the same order, or the next aeadOpen fails.
 * createResponse, consumeResponse and deriveTransportKeys check the state and refuse a call out of
 * turn.
 */
#include "zavo/awg/noise.hpp"

#include <cstring>
#include <string_view>

namespace zavo::awg {

namespace {

ByteView ascii(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Hashed byte for byte into the starting values, so one changed character leaves this side unable
// to open a peer's messages.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// The two labels keep the keys apart that are both hashed from the same public key.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Ci and Hi, computed once.
struct InitialState {
    SymmetricKey chainingKey;
    Hash hash{};
};
const InitialState& initialState() {
    // A function-local static is built on the first call, and C++ makes other threads wait until
    // it is ready.
    static const InitialState state = [] {
        InitialState s;
        s.chainingKey.bytes = blake2s({ascii(kConstruction)});
        s.hash = blake2s({s.chainingKey, ascii(kIdentifier)});
        return s;
    }();
    return state;
}

void mixHash(Hash& hash, ByteView data) { hash = blake2s({hash, data}); }

// The length of the output array tells kdf how many keys to produce; here the single one replaces
// the chaining key.
void mixKey(SymmetricKey& chainingKey, ByteView input) {
    SymmetricKey out[1];
    kdf(chainingKey, input, out);
    chainingKey = out[0];
}

// (C, k) = KDF2(C, input)
void mixKeyAndGetKey(SymmetricKey& chainingKey, ByteView input, SymmetricKey& key) {
    SymmetricKey out[2];
    kdf(chainingKey, input, out);
    chainingKey = out[0];
    key = out[1];
}

const SymmetricKey kZeroKey{};

}  // namespace

std::optional<LocalIdentity> LocalIdentity::fromPrivateKey(const PrivateKey& key) {
    // Must come before clamping: clamping sets a high bit, so an all-zero key would no longer look
    // like zero afterwards.
    if (key.isZero()) return std::nullopt;
    LocalIdentity id;
    id.privateKey = key;
    clampPrivateKey(id.privateKey);
    if (!publicKeyFor(id.privateKey, id.publicKey)) return std::nullopt;
    id.mac1Key = blake2s({ascii(kLabelMac1), id.publicKey});
    id.cookieKey = blake2s({ascii(kLabelCookie), id.publicKey});
    return id;
}

// A null local is allowed: the keys that depend on the peer alone are still made, and
// createInitiation and openInitiationTimestamp refuse to run until rebind succeeds with an
// identity.
RemoteIdentity RemoteIdentity::make(const LocalIdentity* local, const PublicKey& peer, const SymmetricKey& psk) {
    RemoteIdentity r;
    r.publicKey = peer;
    r.presharedKey = psk;
    r.mac1Key = blake2s({ascii(kLabelMac1), peer});
    r.cookieKey = blake2s({ascii(kLabelCookie), peer});
    r.rebind(local);
    return r;
}

// Must run again whenever the local identity changes, because staticStatic caches the
// Diffie-Hellman result of both static keys. It reads publicKey, so make sets that first.
void RemoteIdentity::rebind(const LocalIdentity* local) {
    staticStaticValid = local != nullptr && x25519(local->privateKey, publicKey, staticStatic);
    // Removes a secret left from an earlier identity or a failed computation, so that staticStatic
    // never holds a value that staticStaticValid disowns.
    if (!staticStaticValid) secureWipe(staticStatic.data(), staticStatic.size());
}

// Leaves lastTimestamp alone on purpose: receiveInitiation compares new initiations with it, and
// losing it would let an old one be replayed after a clear.
void Handshake::clear() {
    state = State::zeroed;
    secureWipe(hash.data(), hash.size());
    secureWipe(chainingKey.data(), chainingKey.size());
    secureWipe(localEphemeral.data(), localEphemeral.size());
    remoteEphemeral.fill(0);
    localIndex = 0;
    remoteIndex = 0;
}

MAC computeMac1(const Hash& mac1Key, ByteView bytesBeforeMac1) { return blake2sMAC(mac1Key, {bytesBeforeMac1}); }

// Works on local copies of hash and chaining key and writes the handshake after the last step that
// can fail, so a nullopt return leaves the handshake as it was.
std::optional<MessageInitiation> createInitiation(Handshake& handshake, const LocalIdentity& local,
                                                  const RemoteIdentity& remote, const PrivateKey& ephemeral,
                                                  const Timestamp& timestamp, uint32_t senderIndex, uint32_t type) {
    if (!remote.staticStaticValid) return std::nullopt;
    const InitialState& init = initialState();
    // Starts from the responder's public key, which the initiator must know beforehand;
    // openInitiationStatic starts from its own public key and so reaches the same hash.
    Hash hash = blake2s({init.hash, remote.publicKey});
    SymmetricKey chainingKey = init.chainingKey;

    MessageInitiation msg;
    msg.type = type;
    msg.sender = senderIndex;
    if (!publicKeyFor(ephemeral, msg.ephemeral)) return std::nullopt;
    mixKey(chainingKey, msg.ephemeral);
    mixHash(hash, msg.ephemeral);

    SymmetricKey shared, key;
    if (!x25519(ephemeral, remote.publicKey, shared)) return std::nullopt;
    mixKeyAndGetKey(chainingKey, shared, key);
    // The current hash goes in as associated data, so the sealed key opens only for a reader with
    // the same transcript. Counter 0 is fine here because each derived key seals one message.
    if (!aeadSeal(key, 0, local.publicKey, hash, msg.encryptedStatic)) return std::nullopt;
    // Mixes the ciphertext, not the plaintext, because both sides hold exactly those bytes.
    mixHash(hash, msg.encryptedStatic);

    // Uses the cached static-static result, which saves one curve operation per handshake and
    // proves that the initiator owns the static key it just sent.
    mixKeyAndGetKey(chainingKey, remote.staticStatic, key);
    if (!aeadSeal(key, 0, timestamp, hash, msg.encryptedTimestamp)) return std::nullopt;
    mixHash(hash, msg.encryptedTimestamp);

    handshake.clear();
    handshake.hash = hash;
    handshake.chainingKey = chainingKey;
    handshake.localEphemeral = ephemeral;
    handshake.localIndex = senderIndex;
    handshake.state = Handshake::State::initiationCreated;
    return msg;
}

// First half of reading an initiation. It stops once the initiator's static key is known, because
// the caller needs that key to find the peer whose RemoteIdentity the second half requires. No
// Handshake is touched.
std::optional<InitiationStatic> openInitiationStatic(const MessageInitiation& message, const LocalIdentity& local) {
    const InitialState& init = initialState();
    InitiationStatic out;
    out.hash = blake2s({init.hash, local.publicKey});
    mixHash(out.hash, message.ephemeral);
    out.chainingKey = init.chainingKey;
    mixKey(out.chainingKey, message.ephemeral);

    SymmetricKey shared, key;
    // The same secret as the initiator's x25519 of its ephemeral key with our public key.
    if (!x25519(local.privateKey, message.ephemeral, shared)) return std::nullopt;
    mixKeyAndGetKey(out.chainingKey, shared, key);
    if (!aeadOpen(key, 0, message.encryptedStatic, out.hash, out.initiatorStatic)) return std::nullopt;
    mixHash(out.hash, message.encryptedStatic);
    return out;
}

// Second half: continues from the hash and chaining key in first. The handshake is still
// untouched, so the caller can reject a replayed timestamp before commitInitiation overwrites
// anything.
std::optional<OpenedInitiation> openInitiationTimestamp(const MessageInitiation& message, InitiationStatic&& first,
                                                        const RemoteIdentity& remote) {
    if (!remote.staticStaticValid) return std::nullopt;
    OpenedInitiation out;
    out.hash = first.hash;
    out.chainingKey = first.chainingKey;
    SymmetricKey key;
    mixKeyAndGetKey(out.chainingKey, remote.staticStatic, key);
    if (!aeadOpen(key, 0, message.encryptedTimestamp, out.hash, out.timestamp)) return std::nullopt;
    mixHash(out.hash, message.encryptedTimestamp);
    return out;
}

// clear() sets localIndex to 0, so a caller that still holds an index there must free it
// beforehand, as receiveInitiation does.
void commitInitiation(Handshake& handshake, const MessageInitiation& message, OpenedInitiation&& opened) {
    handshake.clear();
    handshake.hash = opened.hash;
    handshake.chainingKey = opened.chainingKey;
    handshake.remoteIndex = message.sender;
    handshake.remoteEphemeral = message.ephemeral;
    // Raises the mark that later initiations from this peer must exceed.
    handshake.lastTimestamp = opened.timestamp;
    handshake.state = Handshake::State::initiationConsumed;
}

std::optional<MessageResponse> createResponse(Handshake& handshake, const RemoteIdentity& remote,
                                              const PrivateKey& ephemeral, uint32_t senderIndex, uint32_t type) {
    if (handshake.state != Handshake::State::initiationConsumed) return std::nullopt;
    MessageResponse msg;
    msg.type = type;
    msg.sender = senderIndex;
    msg.receiver = handshake.remoteIndex;
    if (!publicKeyFor(ephemeral, msg.ephemeral)) return std::nullopt;

    Hash hash = handshake.hash;
    SymmetricKey chainingKey = handshake.chainingKey;
    mixHash(hash, msg.ephemeral);
    mixKey(chainingKey, msg.ephemeral);

    SymmetricKey shared;
    // Ephemeral with ephemeral, then ephemeral with the initiator's static key. consumeResponse
    // repeats both from the other side and in this order.
    if (!x25519(ephemeral, handshake.remoteEphemeral, shared)) return std::nullopt;
    mixKey(chainingKey, shared);
    if (!x25519(ephemeral, remote.publicKey, shared)) return std::nullopt;
    mixKey(chainingKey, shared);

    // One kdf call gives three values: the next chaining key, a value for the hash and the key for
    // the empty seal. A differing preshared key changes all three, so the peer's open fails.
    SymmetricKey out[3];
    kdf(chainingKey, remote.presharedKey, out);
    chainingKey = out[0];
    mixHash(hash, out[1]);
    // The plaintext is empty, so the output is just the tag, which shows that the responder
    // reached the same keys and transcript.
    if (!aeadSeal(out[2], 0, {}, hash, msg.encryptedNothing)) return std::nullopt;
    mixHash(hash, msg.encryptedNothing);

    handshake.hash = hash;
    handshake.chainingKey = chainingKey;
    handshake.localEphemeral = ephemeral;
    handshake.localIndex = senderIndex;
    handshake.state = Handshake::State::responseCreated;
    return msg;
}

bool consumeResponse(Handshake& handshake, const MessageResponse& message, const LocalIdentity& local,
                     const RemoteIdentity& remote) {
    // The receiver field must echo the index sent in our initiation, so a response to an earlier
    // attempt is refused before any curve work.
    if (handshake.state != Handshake::State::initiationCreated || message.receiver != handshake.localIndex)
        return false;
    Hash hash = handshake.hash;
    SymmetricKey chainingKey = handshake.chainingKey;
    mixHash(hash, message.ephemeral);
    mixKey(chainingKey, message.ephemeral);

    SymmetricKey shared;
    if (!x25519(handshake.localEphemeral, message.ephemeral, shared)) return false;
    mixKey(chainingKey, shared);
    if (!x25519(local.privateKey, message.ephemeral, shared)) return false;
    mixKey(chainingKey, shared);

    SymmetricKey out[3];
    kdf(chainingKey, remote.presharedKey, out);
    chainingKey = out[0];
    mixHash(hash, out[1]);
    // C++ has no zero-length arrays, so one unused byte backs an empty output view.
    uint8_t nothing[1];
    if (!aeadOpen(out[2], 0, message.encryptedNothing, hash, MutableByteView(nothing, 0))) return false;
    mixHash(hash, message.encryptedNothing);

    // Reached only after the tag has verified; a forged response returns earlier and leaves the
    // handshake waiting for the real one.
    handshake.hash = hash;
    handshake.chainingKey = chainingKey;
    handshake.remoteIndex = message.sender;
    handshake.state = Handshake::State::responseConsumed;
    return true;
}

// Works once per handshake: clear() resets the state and wipes the chaining key, so a second call
// returns nullopt.
std::optional<TransportKeys> deriveTransportKeys(Handshake& handshake, bool isInitiator) {
    const auto expected = isInitiator ? Handshake::State::responseConsumed : Handshake::State::responseCreated;
    if (handshake.state != expected) return std::nullopt;
    SymmetricKey out[2];
    kdf(handshake.chainingKey, {}, out);
    TransportKeys keys;
    // The roles mirror each other: out[0] is the initiator's sending key and the responder's
    // receiving key, out[1] the reverse.
    keys.send = isInitiator ? out[0] : out[1];
    keys.receive = isInitiator ? out[1] : out[0];
    const Timestamp keep = handshake.lastTimestamp;
    const uint32_t localIndex = handshake.localIndex;
    const uint32_t remoteIndex = handshake.remoteIndex;
    handshake.clear();
    // The indices stay readable for the keypair the caller builds next.
    handshake.lastTimestamp = keep;
    handshake.localIndex = localIndex;
    handshake.remoteIndex = remoteIndex;
    return keys;
}

}  // namespace zavo::awg
