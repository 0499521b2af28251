// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as the tunnel protocol
// uses it (prologue = the protocol identifier, initiator payload = TAI64N,
// responder payload empty), without I/O: randomness (ephemeral keys, indices)
// and time come in as arguments, so every step is reproducible in tests.
//
// Message flow: the initiator calls createInitiation; the responder opens it
// in two stages (first learning who the initiator claims to be, then, with
// that peer's keys, the timestamp), checks replay and flood rules itself,
// commits, and calls createResponse; the initiator calls consumeResponse.
// Each side then takes its transport keys with deriveTransportKeys.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/awg/crypto.hpp"
#include "zavo/awg/messages.hpp"

namespace zavo::awg {

// The device's own static key and the hashes derived from it.
struct LocalIdentity {
    PrivateKey privateKey;
    PublicKey publicKey{};
    Hash mac1Key{};    // checks mac1 of messages sent to us
    Hash cookieKey{};  // encrypts the cookie replies we send

    // Nothing for an all-zero key ("no key") or a key libcrypto refuses.
    static std::optional<LocalIdentity> fromPrivateKey(const PrivateKey& key);
};

// What we know about a peer's static identity.
struct RemoteIdentity {
    PublicKey publicKey{};
    SymmetricKey presharedKey;   // all zeros when none is configured (still mixed in)
    SymmetricKey staticStatic;   // DH(own static, peer static)
    bool staticStaticValid = false;
    Hash mac1Key{};    // mac1 of messages we send to this peer
    Hash cookieKey{};  // decrypts cookie replies from this peer

    static RemoteIdentity make(const LocalIdentity* local, const PublicKey& peer, const SymmetricKey& psk);
    // Recomputes staticStatic after the device key changed.
    void rebind(const LocalIdentity* local);
};

struct Handshake {
    enum class State { zeroed, initiationCreated, initiationConsumed, responseCreated, responseConsumed };

    State state = State::zeroed;
    Hash hash{};
    SymmetricKey chainingKey;
    PrivateKey localEphemeral;
    PublicKey remoteEphemeral{};
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    Timestamp lastTimestamp{};  // largest timestamp accepted from this peer; survives clear()

    // Forgets the session in progress and wipes its secrets.
    void clear();
};

// Initiator, step 1. `handshake` must belong to the peer `remote`.
std::optional<MessageInitiation> createInitiation(Handshake& handshake, const LocalIdentity& local,
                                                  const RemoteIdentity& remote, const PrivateKey& ephemeral,
                                                  const Timestamp& timestamp, uint32_t senderIndex, uint32_t type);

// Responder, first stage: decrypts the initiator's static key.
struct InitiationStatic {
    PublicKey initiatorStatic{};
    Hash hash{};
    SymmetricKey chainingKey;
};
std::optional<InitiationStatic> openInitiationStatic(const MessageInitiation& message, const LocalIdentity& local);

// Responder, second stage: with the peer found, decrypts the timestamp. The
// caller checks that it is newer than the peer's last one and that the peer
// is not flooding, and only then commits with commitInitiation.
struct OpenedInitiation {
    Timestamp timestamp{};
    Hash hash{};
    SymmetricKey chainingKey;
};
std::optional<OpenedInitiation> openInitiationTimestamp(const MessageInitiation& message, InitiationStatic&& first,
                                                        const RemoteIdentity& remote);
void commitInitiation(Handshake& handshake, const MessageInitiation& message, OpenedInitiation&& opened);

// Responder, step 2: requires a consumed initiation.
std::optional<MessageResponse> createResponse(Handshake& handshake, const RemoteIdentity& remote,
                                              const PrivateKey& ephemeral, uint32_t senderIndex, uint32_t type);

// Initiator, step 3: requires an initiation we created. On failure nothing changes.
bool consumeResponse(Handshake& handshake, const MessageResponse& message, const LocalIdentity& local,
                     const RemoteIdentity& remote);

struct TransportKeys {
    SymmetricKey send;
    SymmetricKey receive;
};
// After createResponse (responder) or consumeResponse (initiator). Clears the
// handshake's session secrets.
std::optional<TransportKeys> deriveTransportKeys(Handshake& handshake, bool isInitiator);

// mac1 over a message's bytes before the mac1 field.
MAC computeMac1(const Hash& mac1Key, ByteView bytesBeforeMac1);

}  // namespace zavo::awg
