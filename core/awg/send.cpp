// Device: everything that leaves towards the peer. Packets from the tunnel
// interface are routed by destination to a peer, encrypted with its current
// keypair, or queued while a handshake runs. Handshake initiations go out as
// a burst: signature packets, junk, then the initiation.
#include <algorithm>
#include <cstring>

#include "zavo/awg/device.hpp"
#include "zavo/awg/peer.hpp"

namespace zavo::awg {

namespace {

// The destination address of an IP packet, or nothing for a malformed one.
std::optional<net::IPAddress> destinationOf(ByteView packet) {
    // The length checks cover the fixed headers, 20 bytes for IPv4 and 40 for IPv6, so the address
    // reads stay inside the packet.
    if (packet.empty()) return std::nullopt;
    const int version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20) return net::IPAddress::fromBytes(packet.subspan(16, 4));
    if (version == 6 && packet.size() >= 40) return net::IPAddress::fromBytes(packet.subspan(24, 16));
    return std::nullopt;
}

}  // namespace

// Takes over the bytes. Without a known endpoint the datagram is counted as dropped, and txBytes
// stays unchanged.
void Device::sendDatagram(Peer& peer, std::vector<uint8_t>&& bytes, Outbox& out) {
    if (!peer.endpoint) {
        ++counters_.droppedPackets;
        return;
    }
    peer.txBytes += bytes.size();
    out.addDatagram(*peer.endpoint) = std::move(bytes);
}

// Starts a handshake, or does nothing if one was sent too recently, so callers may ask freely. A
// non-retry resets the attempt count and draws a new limit even when the suppression check then
// returns.
void Device::sendInitiation(Peer& peer, bool isRetry, Outbox& out) {
    if (!peer.running || !identity_) return;
    const Timing timing(config_.timing);
    if (!isRetry) {
        peer.handshakeAttempts = 0;
        peer.maxHandshakeAttempts = timing.maxAttempts(random_);
    }
    const Instant now = clock_.now();
    // sendResponse sets the same time, so having just answered the peer also holds back an
    // initiation of our own.
    if (peer.lastSentHandshake && now - *peer.lastSentHandshake < timing.suppression()) return;
    peer.lastSentHandshake = now;

    // Gives up the unfinished attempt: once its index is freed, a late response to it finds no
    // entry.
    if (peer.handshake.localIndex != 0) freeIndex(peer.handshake.localIndex);
    peer.handshake.localIndex = 0;
    PrivateKey ephemeral;
    random_.fill(ephemeral);
    clampPrivateKey(ephemeral);
    // Allocated before the message is built, because the message carries it as the sender; the
    // failure path has to free it.
    const uint32_t index = allocateIndex(peer, nullptr);
    const auto& obfuscation = config_.obfuscation;
    const int64_t unixNanos = clock_.unixNanos();
    const auto message =
        createInitiation(peer.handshake, *identity_, peer.identity, ephemeral,
                         tai64n(unixNanos / 1'000'000'000, static_cast<uint32_t>(unixNanos % 1'000'000'000)), index,
                         obfuscation.pickType(MessageKind::initiation, random_));
    if (!message) {
        freeIndex(index);
        return;
    }
    std::array<uint8_t, kInitiationSize> bytes{};
    message->serialize(bytes);
    // The MACs cover the serialized bytes, so they come after serialize and before framing; the
    // receiver unmasks before it checks them.
    peer.cookies.addMacs(bytes, kInitiationMacs, now);

    onTraversal(peer);
    onSent(peer);
    const auto unixSeconds = static_cast<uint32_t>(unixNanos / 1'000'000'000);
    for (const auto& signature : obfuscation.signaturePackets) {
        if (signature) sendDatagram(peer, signature->build(random_, unixSeconds), out);
    }
    for (uint32_t i = 0; i < obfuscation.jc; ++i) {
        // Each junk datagram draws its own size, and its bytes count towards txBytes like the rest
        // of the burst.
        std::vector<uint8_t> junk(pickJunkSize(obfuscation, random_));
        random_.fill(junk);
        sendDatagram(peer, std::move(junk), out);
    }
    sendDatagram(peer, frameHandshake(obfuscation, random_, MessageKind::initiation, bytes, peer.udpWindow), out);
    onHandshakeInitiated(peer);
}

// Answers the initiation that receiveInitiation has just committed; in another handshake state
// createResponse refuses and the index is freed again.
void Device::sendResponse(Peer& peer, Outbox& out) {
    const Instant now = clock_.now();
    peer.lastSentHandshake = now;
    PrivateKey ephemeral;
    random_.fill(ephemeral);
    clampPrivateKey(ephemeral);
    const uint32_t index = allocateIndex(peer, nullptr);
    const auto& obfuscation = config_.obfuscation;
    const auto message = createResponse(peer.handshake, peer.identity, ephemeral, index,
                                        obfuscation.pickType(MessageKind::response, random_));
    if (!message) {
        freeIndex(index);
        return;
    }
    std::array<uint8_t, kResponseSize> bytes{};
    message->serialize(bytes);
    peer.cookies.addMacs(bytes, kResponseMacs, now);

    // A responder has everything it needs for the session keys now. They are installed before the
    // response goes out, so they are ready for the initiator's first packet.
    auto keys = deriveTransportKeys(peer.handshake, false);
    if (!keys) {
        freeIndex(index);
        return;
    }
    installKeypair(peer, std::move(*keys), false);
    onSessionDerived(peer);
    onTraversal(peer);
    onSent(peer);
    sendDatagram(peer, frameHandshake(obfuscation, random_, MessageKind::response, bytes, peer.udpWindow), out);
}

void Device::sendKeepalive(Peer& peer, Outbox& out) {
    // An empty packet is queued only if nothing else waits, since queued data shows the peer the
    // same thing. Without a usable keypair it stays queued while sendStaged starts a handshake.
    if (peer.staged.empty()) peer.staged.emplace_back();
    sendStaged(peer, out);
}

// Builds the datagram directly in the outbox buffer, so the packet is copied once and encrypted in
// place. A false result means that nothing was queued.
bool Device::sendTransport(Peer& peer, Keypair& keypair, ByteView packet, Outbox& out) {
    if (!peer.endpoint) return false;
    const auto& obfuscation = config_.obfuscation;
    const std::size_t prefix = obfuscation.prefix(MessageKind::transport);
    const std::size_t plainLength =
        transportPlaintextLength(obfuscation, random_, packet.size(), mtu_, peer.udpWindow);
    auto& bytes = out.addDatagram(*peer.endpoint, true);
    bytes.resize(prefix + kTransportHeaderSize + plainLength + kTagLength);
    if (prefix > 0) fillPrefix(random_, MutableByteView(bytes).first(prefix));

    // Each counter value serves as the nonce for one packet under this key. A failed seal returns
    // the number, as nothing was sent with it.
    const uint64_t counter = keypair.sendCounter++;
    TransportHeader{obfuscation.pickType(MessageKind::transport, random_), keypair.remoteIndex, counter}.serialize(
        std::span<uint8_t, kTransportHeaderSize>(bytes.data() + prefix, kTransportHeaderSize));
    uint8_t* plain = bytes.data() + prefix + kTransportHeaderSize;
    if (!packet.empty()) std::memcpy(plain, packet.data(), packet.size());
    // Zeros after the packet are cut off by the receiver using the IP length. In a padded
    // keepalive the first byte is zero too, which is how the receiver recognises it.
    std::memset(plain + packet.size(), 0, plainLength - packet.size());
    const MutableByteView body(plain, plainLength + kTagLength);
    if (!keypair.send.seal(counter, body.first(plainLength), {}, body)) {
        out.dropLastDatagram();  // never reached with a valid key; send nothing half-written
        --keypair.sendCounter;
        return false;
    }
    // Comes last, when prefix and header are final. Only the header is masked, since the payload
    // is already encrypted.
    applyHeaderProtection(obfuscation, bytes, prefix, kTransportHeaderSize);
    peer.txBytes += bytes.size();
    // Uses the packet's size without padding, so random padding does not widen the window that
    // later padding is drawn from.
    peer.udpWindow = std::max<uint32_t>(peer.udpWindow,
                                        static_cast<uint32_t>(prefix + kMinTransportSize + packet.size()));
    return true;
}

void Device::sendStaged(Peer& peer, Outbox& out) {
    if (!peer.running) return;
    if (!hasUsableKeypair(peer)) {
        sendInitiation(peer, false, out);
        return;
    }
    Keypair& keypair = *peer.current;
    bool sentAny = false;
    bool sentData = false;
    while (!peer.staged.empty()) {
        // At the message limit the key must not be used again. Packets not yet sent stay queued
        // for the keys of the handshake started here.
        if (keypair.sendCounter >= kRejectAfterMessages) {
            keypair.sendCounter = kRejectAfterMessages;
            sendInitiation(peer, false, out);
            return;
        }
        std::vector<uint8_t> packet = std::move(peer.staged.front());
        peer.staged.pop_front();
        // A packet that cannot be sent is dropped, not put back, so the loop always ends.
        if (!sendTransport(peer, keypair, packet, out)) {
            ++counters_.droppedPackets;
            continue;
        }
        sentAny = true;
        sentData = sentData || !packet.empty();
    }
    if (sentAny) afterTransportSent(peer, keypair, sentData, out);
}

// Runs once after a batch from sendStaged or after a single fast-path packet. sentData is false
// when only keepalives went out, so those do not count as data for the timers.
void Device::afterTransportSent(Peer& peer, Keypair& keypair, bool sentData, Outbox& out) {
    onTraversal(peer);
    onSent(peer);
    if (sentData) onDataSent(peer);
    // Keep the keys fresh: the initiator rekeys on age, anyone on count.
    const Timing timing(config_.timing);
    // Only the initiator acts on age; if both sides did, their handshakes could cross.
    if (keypair.sendCounter > kRekeyAfterMessages ||
        (keypair.isInitiator && clock_.now() - keypair.created > timing.rekeyAfter(random_))) {
        sendInitiation(peer, false, out);
    }
}

void Device::handlePacket(ByteView packet, Outbox& out) {
    if (!up_) return;
    const auto destination = destinationOf(packet);
    // Picks the peer by destination with the same table that receiveTransport uses to check the
    // inner source.
    const auto owner = destination ? config_.allowedIPs.lookup(*destination) : std::nullopt;
    Peer* peer = owner ? peerById(*owner) : nullptr;
    if (peer == nullptr || !peer->running) {
        ++counters_.droppedPackets;
        return;
    }
    // Fast path: nothing waiting and keys ready, so no copy into the queue.
    if (peer->staged.empty() && hasUsableKeypair(*peer)) {
        Keypair& keypair = *peer->current;
        if (sendTransport(*peer, keypair, packet, out)) {
            afterTransportSent(*peer, keypair, true, out);
        } else {
            ++counters_.droppedPackets;
        }
        return;
    }
    // A full queue gives up its oldest packet in favour of the newest.
    if (peer->staged.size() >= Peer::kMaxStaged) peer->staged.pop_front();
    peer->staged.emplace_back(packet.begin(), packet.end());
    // Starts a handshake if keys are missing, or sends the whole queue in order, so this packet
    // cannot overtake earlier ones.
    sendStaged(*peer, out);
}

}  // namespace zavo::awg
