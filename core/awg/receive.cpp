// Device: everything that arrives from the network. A datagram is
// classified (obfuscation.hpp), then handled by kind: handshake messages pass
// mac1 and, under load, mac2 with cookies and a rate limit; transport packets
// are decrypted, replay-checked and routed by their inner source address.
#include <algorithm>
#include <cstring>

#include "zavo/awg/device.hpp"
#include "zavo/awg/endian.hpp"
#include "zavo/awg/peer.hpp"

namespace zavo::awg {

namespace {

// Shortest gap between two accepted initiations of one peer, and the number of handshake messages
// within a one-second window that switches the device to under load.
constexpr Duration kInitiationFloodInterval = std::chrono::milliseconds(20);
constexpr uint32_t kUnderLoadThreshold = 128;

}  // namespace

void Device::handleDatagram(MutableByteView datagram, const net::Endpoint& source, Outbox& out) {
    if (!up_) return;
    const auto classified = classify(config_.obfuscation, datagram);
    if (!classified) {
        ++counters_.droppedDatagrams;
        return;
    }
    // Cuts off the prefix and any handshake trailer, so the handlers see the bare message.
    const MutableByteView message = datagram.subspan(classified->offset, classified->length);
    switch (classified->kind) {
        case MessageKind::initiation:
        case MessageKind::response: {
            const Instant now = clock_.now();
            // Windows start with the first message after the old one has run out. Messages are
            // counted before any check, because junk costs work too.
            if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
                loadWindowStart_ = now;
                loadWindowCount_ = 0;
            }
            // The 128th message in a window starts the loaded state, and each further one extends
            // it to a second from its own arrival.
            if (++loadWindowCount_ >= kUnderLoadThreshold) underLoadUntil_ = now + std::chrono::seconds(1);
            if (classified->kind == MessageKind::initiation) {
                receiveInitiation(message, source, out);
            } else {
                receiveResponse(message, source, out);
            }
            break;
        }
        case MessageKind::cookieReply:
            receiveCookieReply(message);
            break;
        case MessageKind::transport:
            receiveTransport(message, source, out);
            break;
    }
}

// Decides whether a handshake message deserves curve operations, with the cheapest check first. A
// true result also guarantees that identity_ is set, which both callers rely on when they
// dereference it.
bool Device::admitHandshake(ByteView message, MacOffsets offsets, const net::Endpoint& source, Outbox& out) {
    if (!identity_ || !cookieChecker_.checkMac1(message, offsets)) return false;
    if (!underLoad()) return true;
    const Instant now = clock_.now();
    // A valid mac2 shows that the sender received a cookie at this source address. Without one the
    // message is refused even when a reply goes out, and the sender has to try again with the
    // cookie.
    if (!cookieChecker_.checkMac2(message, offsets, source, now)) {
        if (!config_.disableCookies) {
            const auto& obfuscation = config_.obfuscation;
            const auto reply = cookieChecker_.createReply(
                message, offsets, source, obfuscation.pickType(MessageKind::cookieReply, random_), now, random_);
            std::array<uint8_t, kCookieReplySize> bytes{};
            reply.serialize(bytes);
            // Sent by the device to whoever asked, not by a peer: no peer counts it.
            out.addDatagram(source) =
                frameHandshake(obfuscation, random_, MessageKind::cookieReply, bytes, kDefaultUdpWindow);
            ++counters_.cookieRepliesSent;
        }
        return false;
    }
    // The limit per address counts only once the address is proven, so a faked source cannot use
    // up someone else's allowance.
    return rateLimitAllows(source.address);
}

// Follows a peer to a new address. Callers use it only after the message has authenticated, or
// anyone could redirect the peer's traffic.
void Device::updateEndpoint(Peer& peer, const net::Endpoint& source) {
    if (roamingDisabled_ && peer.endpointConfigured) return;
    if (peer.endpoint != source) {
        peer.endpoint = source;
        // The larger window was learned on the old path and may not hold on the new one.
        peer.udpWindow = kDefaultUdpWindow;
    }
}

void Device::receiveInitiation(MutableByteView bytes, const net::Endpoint& source, Outbox& out) {
    if (!admitHandshake(bytes, kInitiationMacs, source, out)) {
        ++counters_.droppedDatagrams;
        return;
    }
    const auto message = MessageInitiation::parse(bytes);
    // The static key has to be decrypted before the peer is known, which is why opening is split
    // in two around the lookup.
    auto first = message ? openInitiationStatic(*message, *identity_) : std::nullopt;
    Peer* peer = first ? peerByKey(first->initiatorStatic) : nullptr;
    if (peer == nullptr || !peer->running) {
        ++counters_.droppedDatagrams;
        return;
    }
    auto opened = openInitiationTimestamp(*message, std::move(*first), peer->identity);
    const Instant now = clock_.now();
    // The timestamp must be strictly newer, so an exact copy of the last accepted initiation is
    // refused as well.
    const bool replayed = !opened || !(opened->timestamp > peer->handshake.lastTimestamp);
    // An initiation 15 ms after the last accepted one is dropped, one after 20 ms passes. Dropped
    // ones do not restart the interval.
    const bool flooding = peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed < kInitiationFloodInterval;
    if (replayed || flooding) {
        ++counters_.droppedDatagrams;
        return;
    }
    // Has to come before commitInitiation, which resets localIndex and would leave the old index
    // allocated.
    if (peer->handshake.localIndex != 0) freeIndex(peer->handshake.localIndex);
    commitInitiation(peer->handshake, *message, std::move(*opened));
    peer->lastInitiationConsumed = now;

    onTraversal(*peer);
    onReceived(*peer);
    updateEndpoint(*peer, source);
    peer->rxBytes += kInitiationSize;
    sendResponse(*peer, out);
}

void Device::receiveResponse(MutableByteView bytes, const net::Endpoint& source, Outbox& out) {
    if (!admitHandshake(bytes, kResponseMacs, source, out)) {
        ++counters_.droppedDatagrams;
        return;
    }
    const auto message = MessageResponse::parse(bytes);
    const auto entry = message ? indices_.find(message->receiver) : indices_.end();
    // An index that already has a keypair belongs to a finished session, so it cannot be waiting
    // for a response.
    if (entry == indices_.end() || entry->second.keypair != nullptr || !entry->second.peer->running) {
        ++counters_.droppedDatagrams;
        return;
    }
    Peer& peer = *entry->second.peer;
    // On failure the handshake still waits, so a forged response does not block the genuine one.
    if (!consumeResponse(peer.handshake, *message, *identity_, peer.identity)) {
        ++counters_.droppedDatagrams;
        return;
    }
    updateEndpoint(peer, source);
    peer.rxBytes += kResponseSize;
    onTraversal(peer);
    onReceived(peer);
    auto keys = deriveTransportKeys(peer.handshake, true);
    if (!keys) return;
    installKeypair(peer, std::move(*keys), true);
    onSessionDerived(peer);
    onHandshakeComplete(peer);
    // Confirms the key to the responder, which cannot send before it.
    sendKeepalive(peer, out);
}

// Skips admitHandshake; consumeReply decides whether the reply is accepted. The receiver field is
// an index we sent earlier and leads to the peer.
void Device::receiveCookieReply(ByteView bytes) {
    const auto message = MessageCookieReply::parse(bytes);
    const auto entry = message ? indices_.find(message->receiver) : indices_.end();
    if (entry == indices_.end() || !entry->second.peer->running ||
        !entry->second.peer->cookies.consumeReply(*message, clock_.now())) {
        ++counters_.droppedDatagrams;
    }
}

void Device::receiveTransport(MutableByteView message, const net::Endpoint& source, Outbox& out) {
    const auto header = TransportHeader::parse(message);
    const auto entry = header ? indices_.find(header->receiver) : indices_.end();
    if (entry == indices_.end() || entry->second.keypair == nullptr || !entry->second.peer->running) {
        ++counters_.droppedDatagrams;
        return;
    }
    Peer& peer = *entry->second.peer;
    Keypair& keypair = *entry->second.keypair;
    const Instant now = clock_.now();
    const Timing timing(config_.timing);
    // Age is checked before decryption, so an expired keypair costs no cipher work.
    if (now - keypair.created >= timing.rejectAfter()) {
        ++counters_.droppedDatagrams;
        return;
    }
    const MutableByteView sealed = message.subspan(kTransportHeaderSize);
    // Cannot wrap below zero, because classify accepts only transport messages of at least
    // kMinTransportSize.
    const std::size_t plainLength = sealed.size() - kTagLength;
    // Decrypts in place. The counter is recorded after the tag has verified; the other order would
    // let forged packets use up counters and block real ones.
    if (!keypair.receive.open(header->counter, sealed, {}, sealed) || !keypair.replay.accept(header->counter)) {
        ++counters_.droppedDatagrams;
        return;
    }
    const ByteView plain = ByteView(sealed).first(plainLength);

    // As responder we hold new keys in next until a packet arrives under them, which proves that
    // the initiator has them too. The old current moves to previous, so packets still on the way
    // can be decrypted.
    if (&keypair == peer.next.get()) {
        // The initiator used the new keys: they become current.
        deleteKeypair(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        onHandshakeComplete(peer);
        // Must follow the rotation, because sendStaged encrypts with peer.current.
        if (!peer.staged.empty()) sendStaged(peer, out);
    }
    updateEndpoint(peer, source);
    peer.rxBytes += plainLength + kMinTransportSize;
    peer.udpWindow = std::max<uint32_t>(
        peer.udpWindow,
        static_cast<uint32_t>(config_.obfuscation.prefix(MessageKind::transport) + kTransportHeaderSize + plainLength));
    onTraversal(peer);
    onReceived(peer);

    // An empty plaintext, or one starting with a zero byte (a padded
    // keepalive: IP packets never start with 0), is a keepalive.
    const bool keepalive = plain.empty() || plain[0] == 0;
    if (!keepalive) {
        onDataReceived(peer);
        std::size_t length = 0;
        std::optional<net::IPAddress> sourceAddress;
        const int version = plain[0] >> 4;
        if (version == 4 && plain.size() >= 20) {
            // The IP header's own length removes the sender's padding: a 100-byte packet padded to
            // 112 is delivered as 100 bytes. A length beyond the plaintext leaves sourceAddress
            // empty and the packet is dropped.
            length = loadBE16(plain.data() + 2);
            if (length >= 20 && length <= plain.size())
                sourceAddress = net::IPAddress::fromBytes(plain.subspan(12, 4));
        } else if (version == 6 && plain.size() >= 40) {
            // The IPv6 field leaves out the 40-byte header, so a value of 60 means 100 bytes in
            // all.
            length = 40 + static_cast<std::size_t>(loadBE16(plain.data() + 4));
            if (length <= plain.size()) sourceAddress = net::IPAddress::fromBytes(plain.subspan(8, 16));
        }
        // Cryptokey routing: the inner source must belong to this peer.
        if (sourceAddress && config_.allowedIPs.lookup(*sourceAddress) == peer.id) {
            auto& packet = out.addPacket();
            packet.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
        } else {
            ++counters_.droppedDatagrams;
        }
    }

    // An initiator that mostly receives would not notice in its send path that the keys are
    // ageing, so receipt also triggers a new handshake. The flag keeps this from repeating with
    // each packet.
    if (peer.current && peer.current->isInitiator && !peer.sentLastMinuteHandshake &&
        now - peer.current->created > timing.lastMinuteRekey(random_)) {
        peer.sentLastMinuteHandshake = true;
        sendInitiation(peer, false, out);
    }
}

}  // namespace zavo::awg
