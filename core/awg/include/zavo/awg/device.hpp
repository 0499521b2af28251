// The tunnel device's protocol engine, without I/O.
//
// Inputs: datagrams from the network (handleDatagram), IP packets from the
// tunnel interface (handlePacket), the passage of time (advance), and
// configuration (set). Outputs go into an Outbox: datagrams to send and
// packets to write to the tunnel interface. The owner (one thread or event
// loop) calls these one at a time and asks nextDeadline() when to call
// advance() again. Randomness and time are injected.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zavo/awg/clock.hpp"
#include "zavo/awg/cookie.hpp"
#include "zavo/awg/device_config.hpp"
#include "zavo/awg/noise.hpp"
#include "zavo/awg/obfuscation.hpp"
#include "zavo/awg/replay.hpp"

namespace zavo::awg {

// Reusable output buffers: slots keep their capacity between rounds, so the
// steady state allocates nothing.
class Outbox {
public:
    struct Datagram {
        net::Endpoint to;
        std::vector<uint8_t> bytes;
        bool transport = false;  // transport data (not a handshake burst): may be sent segmented
    };

    std::vector<uint8_t>& addDatagram(const net::Endpoint& to, bool transport = false);
    std::vector<uint8_t>& addPacket();
    std::size_t datagramCount() const { return datagramCount_; }
    std::size_t packetCount() const { return packetCount_; }
    const Datagram& datagram(std::size_t i) const { return datagrams_[i]; }
    Datagram& datagram(std::size_t i) { return datagrams_[i]; }
    const std::vector<uint8_t>& packet(std::size_t i) const { return packets_[i]; }
    std::vector<uint8_t>& packet(std::size_t i) { return packets_[i]; }
    void clear() { datagramCount_ = packetCount_ = 0; }
    void dropLastDatagram() {
        if (datagramCount_ > 0) --datagramCount_;
    }

private:
    std::vector<Datagram> datagrams_;
    std::vector<std::vector<uint8_t>> packets_;
    std::size_t datagramCount_ = 0;
    std::size_t packetCount_ = 0;
};

struct DeviceCounters {
    uint64_t droppedDatagrams = 0;  // unrecognised, unauthenticated, replayed, ...
    uint64_t droppedPackets = 0;    // outbound packets without a route or a peer endpoint
    uint64_t cookieRepliesSent = 0;
};

class Device {
public:
    Device(Clock& clock, Random& random);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // ---- configuration ----
    // Applies a set request all-or-nothing. `out` receives keepalives that
    // the change triggers (a peer that gained persistent keepalive).
    ConfigResult set(std::string_view body, Outbox& out);
    // The body of a get response, without the final errno line.
    std::string get() const;
    const DeviceConfig& config() const { return config_; }
    void setMTU(std::size_t mtu) { mtu_ = mtu; }
    std::size_t mtu() const { return mtu_; }
    // Configured endpoints stay fixed when packets arrive from elsewhere.
    void disableRoaming() { roamingDisabled_ = true; }
    // The port actually bound, for get (0 when down).
    void setBoundPort(uint16_t port) { boundPort_ = port; }

    // ---- lifecycle ----
    void up(Outbox& out);
    void down();
    bool isUp() const { return up_; }

    // ---- data path ----
    // The datagram buffer may be modified (header protection is removed in place).
    void handleDatagram(MutableByteView datagram, const net::Endpoint& source, Outbox& out);
    void handlePacket(ByteView packet, Outbox& out);
    void advance(Outbox& out);
    std::optional<Instant> nextDeadline() const;

    // ---- operations for the routing core ----
    bool hasPeer(const PublicKey& key) const;
    // A fresh initiation to that peer (not a retry).
    bool sendHandshakeInitiation(const PublicKey& key, Outbox& out);
    // A keepalive to every peer whose current keypair is still valid.
    void sendKeepalivesToAll(Outbox& out);

    const DeviceCounters& counters() const { return counters_; }
    // Tests and labs: behave as a responder under handshake load.
    void forceUnderLoad(bool on) { forcedUnderLoad_ = on; }

    struct Peer;
    struct Keypair;

private:
    struct IndexEntry {
        Peer* peer;
        Keypair* keypair;  // nullptr: the peer's handshake
    };

    // configuration
    void commit(DeviceConfig&& next, Outbox& out);
    Peer* peerByKey(const PublicKey& key);
    Peer* peerById(PeerId id);
    void startPeer(Peer& peer, Outbox& out);
    void stopPeer(Peer& peer);
    void expireKeys(Peer& peer);
    void removePeer(PeerId id);

    // indices
    uint32_t allocateIndex(Peer& peer, Keypair* keypair);
    void freeIndex(uint32_t index);

    // sending
    void sendInitiation(Peer& peer, bool isRetry, Outbox& out);
    void sendResponse(Peer& peer, Outbox& out);
    void sendKeepalive(Peer& peer, Outbox& out);
    void sendStaged(Peer& peer, Outbox& out);
    bool sendTransport(Peer& peer, Keypair& keypair, ByteView packet, Outbox& out);
    void afterTransportSent(Peer& peer, Keypair& keypair, bool sentData, Outbox& out);
    void sendDatagram(Peer& peer, std::vector<uint8_t>&& bytes, Outbox& out);
    bool hasUsableKeypair(const Peer& peer) const;

    // receiving
    void receiveInitiation(MutableByteView message, const net::Endpoint& source, Outbox& out);
    void receiveResponse(MutableByteView message, const net::Endpoint& source, Outbox& out);
    void receiveCookieReply(ByteView message);
    void receiveTransport(MutableByteView message, const net::Endpoint& source, Outbox& out);
    bool admitHandshake(ByteView message, MacOffsets offsets, const net::Endpoint& source, Outbox& out);
    void updateEndpoint(Peer& peer, const net::Endpoint& source);

    // keypairs
    void installKeypair(Peer& peer, TransportKeys&& keys, bool isInitiator);
    void deleteKeypair(std::unique_ptr<Keypair>& slot);
    void zeroKeyMaterial(Peer& peer);

    // timers and events
    void onTraversal(Peer& peer);
    void onSent(Peer& peer);
    void onReceived(Peer& peer);
    void onHandshakeInitiated(Peer& peer);
    void onHandshakeComplete(Peer& peer);
    void onSessionDerived(Peer& peer);
    void onDataSent(Peer& peer);
    void onDataReceived(Peer& peer);
    void runTimers(Peer& peer, Outbox& out);

    bool underLoad();
    bool rateLimitAllows(const net::IPAddress& source);

    Clock& clock_;
    Random& random_;
    DeviceConfig config_;
    std::optional<LocalIdentity> identity_;
    std::map<PeerId, std::unique_ptr<Peer>> peers_;
    std::unordered_map<uint32_t, IndexEntry> indices_;
    CookieChecker cookieChecker_;
    std::size_t mtu_ = 1420;
    bool up_ = false;
    bool roamingDisabled_ = false;
    uint16_t boundPort_ = 0;
    DeviceCounters counters_;

    // handshake load
    bool forcedUnderLoad_ = false;
    Instant loadWindowStart_{};
    uint32_t loadWindowCount_ = 0;
    std::optional<Instant> underLoadUntil_;
    struct Bucket {
        double tokens;
        Instant last;
    };
    std::map<net::IPAddress, Bucket> rateLimits_;
};

}  // namespace zavo::awg
