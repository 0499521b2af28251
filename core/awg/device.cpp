// Device: configuration, peers, indices, keypairs and timers.
// Sending lives in send.cpp, receiving in receive.cpp.
#include "zavo/awg/device.hpp"

#include <algorithm>

#include "zavo/awg/peer.hpp"

namespace zavo::awg {

// Keeps the live state of a tunnel device in step with its configuration. A set request is applied
// to a copy, and commit() then creates, updates, starts or removes peers to match it. Each peer
// carries optional deadlines: event hooks arm or clear them, nextDeadline() reports the earliest
// and advance() fires those that are due, with output going to the caller's Outbox. indices_ maps
// local indices to raw peer and keypair pointers, so an index has to be freed before the object
// behind it is destroyed. Outbox recycles its buffers, and its counters, not the vector sizes,
// tell how many entries are in use.
std::vector<uint8_t>& Outbox::addDatagram(const net::Endpoint& to, bool transport) {
    if (datagramCount_ == datagrams_.size()) datagrams_.emplace_back();
    Datagram& d = datagrams_[datagramCount_++];
    d.to = to;
    d.transport = transport;
    d.bytes.clear();
    return d.bytes;
}

// Recycles entries in the same way as addDatagram(), so a reused buffer must be cleared before the
// caller appends to it.
std::vector<uint8_t>& Outbox::addPacket() {
    if (packetCount_ == packets_.size()) packets_.emplace_back();
    auto& p = packets_[packetCount_++];
    p.clear();
    return p;
}

Device::Device(Clock& clock, Random& random) : clock_(clock), random_(random) {}

Device::~Device() = default;

// ---------------------------------------------------------------- config

ConfigResult Device::set(std::string_view body, Outbox& out) {
    // Working on a copy means that a request failing halfway changes neither config_ nor the
    // peers, and uses up no peer ids.
    DeviceConfig next = config_;
    ConfigResult result = applySetRequest(next, body);
    if (result.ok()) commit(std::move(next), out);
    return result;
}

Device::Peer* Device::peerById(PeerId id) {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

// A linear scan, because peers_ is keyed by id. It compares runtime identities, so a key from a
// new configuration is found only once commit() has built its peer.
Device::Peer* Device::peerByKey(const PublicKey& key) {
    for (auto& [id, peer] : peers_) {
        if (peer->identity.publicKey == key) return peer.get();
    }
    return nullptr;
}

bool Device::hasPeer(const PublicKey& key) const { return const_cast<Device*>(this)->peerByKey(key) != nullptr; }

// The order matters: the local identity is rebuilt before the peer loop, because make() and
// rebind() derive each peer's state from it.
void Device::commit(DeviceConfig&& next, Outbox& out) {
    // Has to be computed before config_ is overwritten. Presence is compared first, so the byte
    // comparison runs only when both sides hold a key.
    const bool keyChanged = next.privateKey.has_value() != config_.privateKey.has_value() ||
                            (next.privateKey && next.privateKey->bytes != config_.privateKey->bytes);
    config_ = std::move(next);

    if (keyChanged) {
        // Cleared first, so that removing the private key, or a key that yields no identity, does
        // not leave the old identity in place.
        identity_.reset();
        if (config_.privateKey) identity_ = LocalIdentity::fromPrivateKey(*config_.privateKey);
        if (identity_) {
            cookieChecker_.setKeys(identity_->mac1Key, identity_->cookieKey);
        } else {
            cookieChecker_.setKeys(Hash{}, Hash{});
        }
    }

    // Peers that are gone.
    std::vector<PeerId> removed;
    // Ids are collected first and removed afterwards, since erasing from peers_ inside this loop
    // would invalidate its iterator.
    for (const auto& entry : peers_) {
        const PeerId id = entry.first;
        // Peers match by id, not by public key. If replace_peers drops peer 3 and the same key is
        // listed again as peer 4, then 3 is removed with its session and 4 starts anew.
        if (std::none_of(config_.peers.begin(), config_.peers.end(), [&](const PeerConfig& p) { return p.id == id; }))
            removed.push_back(id);
    }
    for (PeerId id : removed) removePeer(id);

    for (const PeerConfig& pc : config_.peers) {
        Peer* peer = peerById(pc.id);
        const bool fresh = peer == nullptr;
        if (fresh) {
            auto created = std::make_unique<Peer>();
            created->id = pc.id;
            // The peer lives on the heap, so this pointer, and those kept in indices_, stay valid
            // after the unique_ptr moves into the map.
            peer = created.get();
            peers_.emplace(pc.id, std::move(created));
        }
        // The public key is fixed for a given id, so the preshared key is what can force a
        // rebuild. make() already uses the new local identity, so rebind() is needed only when the
        // private key alone has changed.
        const bool pskChanged = fresh || peer->identity.presharedKey.bytes != pc.presharedKey.bytes;
        if (fresh || pskChanged) {
            peer->identity = RemoteIdentity::make(identity_ ? &*identity_ : nullptr, pc.publicKey, pc.presharedKey);
            peer->cookies.setKeys(peer->identity.mac1Key, peer->identity.cookieKey);
        } else if (keyChanged) {
            peer->identity.rebind(identity_ ? &*identity_ : nullptr);
        }
        // Existing sessions were agreed under the old private key. A fresh peer has none to
        // expire.
        if (keyChanged && !fresh) expireKeys(*peer);
        // The configured endpoint is written again on each commit, also when the request changed
        // something else. Without one, the peer keeps the endpoint it has.
        if (pc.endpoint) {
            if (peer->endpoint != pc.endpoint) peer->udpWindow = kDefaultUdpWindow;
            peer->endpoint = pc.endpoint;
            peer->endpointConfigured = true;
        }
        // Read before the next line overwrites the old value. Going from off to 25 seconds sends a
        // keepalive at once on a running peer; going from 25 to 30 does not.
        const bool keepaliveSwitchedOn = peer->persistentKeepalive.isZero() && !pc.persistentKeepalive.isZero();
        peer->persistentKeepalive = pc.persistentKeepalive;
        if (up_) {
            // startPeer() sends its own keepalive when an interval is set, so the other branch is
            // for peers that were already running.
            if (!peer->running) {
                startPeer(*peer, out);
            } else if (keepaliveSwitchedOn) {
                sendKeepalive(*peer, out);
            }
        }
    }
}

void Device::removePeer(PeerId id) {
    Peer* peer = peerById(id);
    if (peer == nullptr) return;
    // Must come before the erase: it frees the indices whose entries point at this peer, and they
    // would dangle otherwise.
    stopPeer(*peer);
    peers_.erase(id);
}

// Used when the local private key changes while the peer stays configured.
void Device::expireKeys(Peer& peer) {
    // Keys stay for receiving until they age out; sending needs a new handshake.
    if (peer.handshake.localIndex != 0) freeIndex(peer.handshake.localIndex);
    peer.handshake.clear();
    // hasUsableKeypair() wants a counter below this limit, so the keypair counts as spent for
    // sending while its receive key and index remain.
    if (peer.current) peer.current->sendCounter = kRejectAfterMessages;
    if (peer.next) peer.next->sendCounter = kRejectAfterMessages;
}

// A second call does nothing. Peers added later, while the device is up, are started by commit().
void Device::up(Outbox& out) {
    if (up_) return;
    up_ = true;
    for (auto& [id, peer] : peers_) startPeer(*peer, out);
}

void Device::down() {
    if (!up_) return;
    up_ = false;
    for (auto& [id, peer] : peers_) stopPeer(*peer);
}

void Device::startPeer(Peer& peer, Outbox& out) {
    peer.running = true;
    // Back-dated so the first initiation is never suppressed.
    peer.lastSentHandshake = clock_.now() - Timing(config_.timing).suppression() - std::chrono::seconds(1);
    // The limit may be a range, so a new value is drawn here and again after each completed
    // handshake.
    peer.maxHandshakeAttempts = Timing(config_.timing).maxAttempts(random_);
    if (!peer.persistentKeepalive.isZero()) sendKeepalive(peer, out);
}

// Clears the five deadlines that nextDeadline() looks at. It does not test running, so one left
// behind would keep being reported while advance() skips the peer.
void Device::stopPeer(Peer& peer) {
    peer.running = false;
    peer.retransmitHandshake.reset();
    peer.sendKeepalive.reset();
    peer.newHandshake.reset();
    peer.zeroKeyMaterial.reset();
    peer.persistentKeepaliveAt.reset();
    zeroKeyMaterial(peer);
}

// ---------------------------------------------------------------- indices

uint32_t Device::allocateIndex(Peer& peer, Keypair* keypair) {
    // Draws again on 0, which stands for no index, and on an index already taken. emplace() tests
    // and reserves in one step.
    for (;;) {
        const uint32_t index = random_.next32();
        if (index != 0 && indices_.emplace(index, IndexEntry{&peer, keypair}).second) return index;
    }
}

void Device::freeIndex(uint32_t index) { indices_.erase(index); }

// ---------------------------------------------------------------- keypairs

void Device::deleteKeypair(std::unique_ptr<Keypair>& slot) {
    if (!slot) return;
    // The map entry holds a raw pointer to this keypair, so it goes first.
    freeIndex(slot->localIndex);
    slot.reset();
}

// Turns a finished handshake into a transport keypair and rotates the three slots. The keypair
// takes over the handshake's local index, so no new one is allocated.
void Device::installKeypair(Peer& peer, TransportKeys&& keys, bool isInitiator) {
    auto keypair = std::make_unique<Keypair>();
    keypair->send = AEADKey(keys.send);
    keypair->receive = AEADKey(keys.receive);
    keypair->isInitiator = isInitiator;
    keypair->created = clock_.now();
    keypair->localIndex = peer.handshake.localIndex;
    keypair->remoteIndex = peer.handshake.remoteIndex;
    // The handshake's index now names the keypair.
    indices_[keypair->localIndex] = IndexEntry{&peer, keypair.get()};
    // Ownership of the index has moved. Were it left here, the next cleanup of the handshake would
    // free the index of a live keypair.
    peer.handshake.localIndex = 0;

    // The initiator may send with the new keys at once, so they become current. The responder
    // parks them in next, as WireGuard lets it send only after the initiator has used them.
    if (isInitiator) {
        // With A previous, B current and C next, installing D deletes A and B, leaving C previous
        // and D current. With next empty, A is deleted, B becomes previous and D current.
        if (peer.next) {
            deleteKeypair(peer.previous);
            peer.previous = std::move(peer.next);
            deleteKeypair(peer.current);
        } else {
            deleteKeypair(peer.previous);
            peer.previous = std::move(peer.current);
        }
        // Both branches leave current empty, so this assignment cannot destroy a keypair whose
        // index is still listed.
        peer.current = std::move(keypair);
    } else {
        // With A previous, B current and C next, installing D deletes C and A; B stays current and
        // D waits in next.
        deleteKeypair(peer.next);
        peer.next = std::move(keypair);
        deleteKeypair(peer.previous);
    }
}

// Drops the staged packets along with the keys and the handshake. The peer itself keeps its
// running state.
void Device::zeroKeyMaterial(Peer& peer) {
    deleteKeypair(peer.previous);
    deleteKeypair(peer.current);
    deleteKeypair(peer.next);
    if (peer.handshake.localIndex != 0) freeIndex(peer.handshake.localIndex);
    peer.handshake.clear();
    peer.staged.clear();
}

bool Device::hasUsableKeypair(const Peer& peer) const {
    const Keypair* k = peer.current.get();
    // Both limits are strict: a keypair whose age equals the reject time is already unusable.
    return k != nullptr && k->send.valid() && k->sendCounter < kRejectAfterMessages &&
           clock_.now() - k->created < Timing(config_.timing).rejectAfter();
}

// ---------------------------------------------------------------- events

void Device::onTraversal(Peer& peer) {
    if (!peer.persistentKeepalive.isZero()) {
        peer.persistentKeepaliveAt = clock_.now() + std::chrono::seconds(peer.persistentKeepalive.pick(random_));
    }
}

// What was just sent already shows the other side that we are alive, so a pending passive
// keepalive is not needed.
void Device::onSent(Peer& peer) { peer.sendKeepalive.reset(); }

// Something came back, so the handshake that onDataSent() scheduled for unanswered data is called
// off.
void Device::onReceived(Peer& peer) { peer.newHandshake.reset(); }

void Device::onHandshakeInitiated(Peer& peer) {
    peer.retransmitHandshake = clock_.now() + Timing(config_.timing).retransmit(random_);
}

void Device::onHandshakeComplete(Peer& peer) {
    peer.retransmitHandshake.reset();
    peer.handshakeAttempts = 0;
    peer.maxHandshakeAttempts = Timing(config_.timing).maxAttempts(random_);
    peer.sentLastMinuteHandshake = false;
    peer.lastHandshakeUnixNanos = clock_.unixNanos();
}

// With a reject time of 180 seconds the keys are wiped 540 seconds after the latest session, as
// each new session moves the deadline.
void Device::onSessionDerived(Peer& peer) {
    peer.zeroKeyMaterial = clock_.now() + 3 * Timing(config_.timing).rejectAfter();
}

void Device::onDataSent(Peer& peer) {
    // A pending deadline is kept. Otherwise steady sending to a silent peer would push the new
    // handshake back forever.
    if (!peer.newHandshake) peer.newHandshake = clock_.now() + Timing(config_.timing).newHandshake(random_);
}

// The first packet arms the passive keepalive. Further packets while it is pending set a flag,
// which makes runTimers() arm it once more after sending.
void Device::onDataReceived(Peer& peer) {
    if (!peer.sendKeepalive) {
        peer.sendKeepalive = clock_.now() + Timing(config_.timing).passiveKeepalive(random_);
    } else {
        peer.needAnotherKeepalive = true;
    }
}

// ---------------------------------------------------------------- timers

std::optional<Instant> Device::nextDeadline() const {
    std::optional<Instant> earliest;
    auto consider = [&](const std::optional<Instant>& t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    for (const auto& [id, peer] : peers_) {
        consider(peer->retransmitHandshake);
        consider(peer->sendKeepalive);
        consider(peer->newHandshake);
        consider(peer->zeroKeyMaterial);
        consider(peer->persistentKeepaliveAt);
    }
    return earliest;
}

void Device::advance(Outbox& out) {
    for (auto& [id, peer] : peers_) {
        if (peer->running) runTimers(*peer, out);
    }
}

void Device::runTimers(Peer& peer, Outbox& out) {
    // One reading of the clock serves all checks, so the timers of a peer are judged against the
    // same instant.
    const Instant now = clock_.now();
    // Disarms the deadline before the action runs, because the action may arm it again and a later
    // reset would lose that.
    auto due = [&](std::optional<Instant>& t) {
        if (t && *t <= now) {
            t.reset();
            return true;
        }
        return false;
    };

    if (due(peer.retransmitHandshake)) {
        // Counting from 0 with a limit of 2, the counts 0, 1 and 2 resend and 3 gives up, which
        // makes three retransmissions.
        if (peer.handshakeAttempts > peer.maxHandshakeAttempts) {
            // Give up: nothing queued survives, and the keys go later.
            peer.sendKeepalive.reset();
            peer.staged.clear();
            // A deadline already set is kept, so giving up does not prolong the life of old keys.
            if (!peer.zeroKeyMaterial) peer.zeroKeyMaterial = now + 3 * Timing(config_.timing).rejectAfter();
        } else {
            ++peer.handshakeAttempts;
            sendInitiation(peer, true, out);
        }
    }
    if (due(peer.sendKeepalive)) {
        sendKeepalive(peer, out);
        if (peer.needAnotherKeepalive) {
            peer.needAnotherKeepalive = false;
            // Armed after the send, since onSent() clears this same deadline.
            peer.sendKeepalive = now + Timing(config_.timing).passiveKeepalive(random_);
        }
    }
    if (due(peer.newHandshake)) sendInitiation(peer, false, out);
    if (due(peer.zeroKeyMaterial)) zeroKeyMaterial(peer);
    // due() comes first, so a deadline left from an interval since switched off is cleared without
    // sending.
    if (due(peer.persistentKeepaliveAt) && !peer.persistentKeepalive.isZero()) sendKeepalive(peer, out);
}

// ---------------------------------------------------------------- operations

bool Device::sendHandshakeInitiation(const PublicKey& key, Outbox& out) {
    Peer* peer = peerByKey(key);
    if (peer == nullptr || !peer->running) return false;
    sendInitiation(*peer, false, out);
    return true;
}

void Device::sendKeepalivesToAll(Outbox& out) {
    for (auto& [id, peer] : peers_) {
        if (peer->running && hasUsableKeypair(*peer)) sendKeepalive(*peer, out);
    }
}

// ---------------------------------------------------------------- load

bool Device::underLoad() {
    if (forcedUnderLoad_) return true;
    return underLoadUntil_ && clock_.now() < *underLoadUntil_;
}

bool Device::rateLimitAllows(const net::IPAddress& source) {
    // Token bucket per source: 20 handshakes a second, bursts of 5.
    constexpr double kRate = 20.0;
    constexpr double kBurst = 5.0;
    constexpr std::size_t kMaxSources = 4096;
    const Instant now = clock_.now();
    auto it = rateLimits_.find(source);
    if (it == rateLimits_.end()) {
        // A full table first drops sources idle for over a second. An empty bucket refills in 5 /
        // 20 = 0.25 seconds, so a dropped source loses nothing by starting again with a full one.
        if (rateLimits_.size() >= kMaxSources) {
            std::erase_if(rateLimits_, [&](const auto& e) { return now - e.second.last > std::chrono::seconds(1); });
            // If the table is still full, new sources are refused while known ones keep their
            // buckets, which bounds the memory used.
            if (rateLimits_.size() >= kMaxSources) return false;
        }
        it = rateLimits_.emplace(source, Bucket{kBurst, now}).first;
    }
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // A bucket at 0.5 tokens gains 2 after 0.1 seconds and holds 2.5; after a long pause it stops
    // at 5.
    b.tokens = std::min(kBurst, b.tokens + elapsed * kRate);
    // Updated even when the request is refused, as the elapsed time has been credited and must not
    // count twice.
    b.last = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

// ---------------------------------------------------------------- get

std::string Device::get() const {
    std::string s;
    auto line = [&](const std::string& key, const std::string& value) {
        s += key;
        s += '=';
        s += value;
        s += '\n';
    };
    const auto& c = config_;
    if (c.privateKey) line("private_key", toHex32(*c.privateKey));
    // While up, the port actually bound is reported, which matters when the configuration leaves
    // the port at 0.
    const uint16_t port = up_ && boundPort_ != 0 ? boundPort_ : c.listenPort;
    if (port != 0) line("listen_port", std::to_string(port));
    if (c.fwmark != 0) line("fwmark", std::to_string(c.fwmark));
    const auto& o = c.obfuscation;
    if (o.jc != 0) line("jc", std::to_string(o.jc));
    if (o.jmin != 0) line("jmin", std::to_string(o.jmin));
    if (o.jmax != 0) line("jmax", std::to_string(o.jmax));
    for (std::size_t i = 0; i < 4; ++i) {
        if (o.padding[i] != 0) line("s" + std::to_string(i + 1), std::to_string(o.padding[i]));
    }
    // Header ranges are always printed: [0,0] is a usable header value, and
    // leaving it out would make a get unable to reproduce the configuration.
    for (std::size_t i = 0; i < 4; ++i) line("h" + std::to_string(i + 1), o.headers[i].toString());
    for (std::size_t i = 0; i < 5; ++i) {
        if (o.signaturePackets[i]) line("i" + std::to_string(i + 1), o.signaturePackets[i]->source());
    }
    if (o.headerProtectionKey) line("header_protection_key", toHex32(*o.headerProtectionKey));
    if (!o.contentPaddingAddition.isZero()) line("content_padding_addition", o.contentPaddingAddition.toString());
    const auto& t = c.timing;
    if (!t.rekeyAfterTime.isZero()) line("rekey_after_time", t.rekeyAfterTime.toString());
    if (!t.rekeyTimeout.isZero()) line("rekey_timeout", t.rekeyTimeout.toString());
    if (!t.rejectAfterTime.isZero()) line("reject_after_time", t.rejectAfterTime.toString());
    if (!t.keepaliveTimeout.isZero()) line("keepalive_timeout", t.keepaliveTimeout.toString());
    if (!t.maxHandshakeAttempts.isZero()) line("max_handshake_attempts", t.maxHandshakeAttempts.toString());
    line("random_trailers", o.randomTrailers ? "1" : "0");
    line("disable_cookies", c.disableCookies ? "1" : "0");

    for (const PeerConfig& pc : c.peers) {
        const auto it = peers_.find(pc.id);
        // Counters and endpoint come from the runtime peer, so a configured peer without one is
        // skipped.
        if (it == peers_.end()) continue;
        const Peer& peer = *it->second;
        line("public_key", toHex32(pc.publicKey));
        line("preshared_key", toHex32(pc.presharedKey));
        line("protocol_version", "1");
        if (peer.endpoint) line("endpoint", peer.endpoint->toString());
        // Splits one nanosecond count: 5,250,000,000 prints as 5 seconds and 250,000,000
        // nanoseconds.
        line("last_handshake_time_sec", std::to_string(peer.lastHandshakeUnixNanos / 1'000'000'000));
        line("last_handshake_time_nsec", std::to_string(peer.lastHandshakeUnixNanos % 1'000'000'000));
        line("tx_bytes", std::to_string(peer.txBytes));
        line("rx_bytes", std::to_string(peer.rxBytes));
        if (!pc.persistentKeepalive.isZero()) line("persistent_keepalive_interval", pc.persistentKeepalive.toString());
        for (const net::IPPrefix& prefix : c.allowedIPs.prefixesOf(pc.id))
            line("allowed_ip", prefix.toString());
    }
    return s;
}

}  // namespace zavo::awg
