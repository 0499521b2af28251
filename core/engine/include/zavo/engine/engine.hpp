// The running routing core: one Engine per start. It owns a duplicate of the
// tunnel descriptor, the tunnel device and (in router mode) the network
// stacks, all driven by one asio loop on the engine's own thread.
//
//   C layer --(post and wait)--> loop thread: TunnelDevice, timers, I/O
//
// In raw IP mode (policy mode "full") the tunnel device reads and writes the
// TUN directly. Every public method may be called from any thread; the work
// runs on the loop.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "zavo/awg/linux_tun.hpp"
#include "zavo/awg/tunnel_device.hpp"
#include "zavo/common/ip_address.hpp"
#include "zavo/engine/connection.hpp"
#include "zavo/engine/fakeip.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/engine/policy.hpp"
#include "zavo/engine/protected_transport.hpp"

namespace zavo::netstack {
class LinkEndpoint;
class Stack;
class StackDriver;
class TCPForwarderRequest;
class UDPForwarderRequest;
struct FlowId;
struct Address;
}  // namespace zavo::netstack

namespace zavo::engine {

using Addresses = std::vector<net::IPAddress>;

class VPNStack;
class DNSService;
class DNSConversations;

// Start failures, with the texts the C layer reports.
inline constexpr const char* kErrorOpenInterface = "cannot open iOS VPN interface";
inline constexpr const char* kErrorVPNStack = "cannot initialize VPN network stack";
inline constexpr const char* kErrorConfiguration = "transport configuration rejected";
inline constexpr const char* kErrorStartTransport = "cannot start AWG transport";
inline constexpr const char* kErrorAppStack = "cannot create application network stack";
inline constexpr const char* kErrorPromiscuous = "cannot configure routing interface";
inline constexpr const char* kErrorSpoofing = "cannot configure return routes";

// Flow dial failures (internal).
inline constexpr const char* kErrorNoVPNIPv6 = "VPN profile has no IPv6 address";
inline constexpr const char* kErrorNoDirectIPv6 = "physical network has no IPv6 internet route";

// At most this many relayed flows (TCP and UDP) at once. DNS conversations
// take none: they have a budget of their own (dns_conversations.hpp).
inline constexpr int kFlowSlots = 2048;

// Handover failures.
inline constexpr const char* kErrorClosed = "use of closed network connection";
inline constexpr const char* kErrorInvalidUpdate = "invalid endpoint update";
inline constexpr const char* kErrorInvalidEndpoint = "invalid transport endpoint";
inline constexpr const char* kErrorInvalidPeer = "invalid peer identity";
inline constexpr const char* kErrorOnlyEndpoints = "handover may only update peer endpoints";
inline constexpr const char* kErrorNoPeer = "handover requires an existing peer";
inline constexpr const char* kErrorUpdateRejected = "endpoint update rejected";
inline constexpr const char* kErrorRebindFailed = "transport network rebinding failed";

// The engine's io_context, with one more operation for Close: destroying
// every pending handler (and so every suspended coroutine frame) while the
// engine's other members still exist. The loop cannot run afterwards.
class EngineLoop : public asio::io_context {
public:
    void destroyPendingHandlers() { shutdown(); }
};

class Engine {
public:
    struct StartResult {
        std::unique_ptr<Engine> engine;
        std::string error;
    };
    static StartResult Start(int descriptor, const std::string& configuration, const Addresses& addresses,
                             const Addresses& dnsServers, const Addresses& directDNSServers,
                             std::shared_ptr<const Policy> policy, ProtectFunction protect);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Close();
    bool Alive() const { return alive_.load(); }

    // Last handshake (s), received, sent, direct received, direct sent,
    // VPN flows, direct flows. All zero when the device dump fails or the
    // engine was closed; kept after the descriptor failed (not alive).
    std::array<int64_t, 7> Stats();

    // Handover to a new physical network; nothing on success, else the error text.
    std::optional<std::string> Rebind(const Addresses& dns, bool ipv6, const std::string& update);
    void SuspendNetwork();

    bool rawIP() const { return rawIP_; }
    std::size_t mtu() const { return mtu_; }
    // The MTU the tunnel device works with (its packet interface's).
    std::size_t deviceMTU();
    bool vpnIPv6() const { return vpnIPv6_; }
    PhysicalState& physical() { return *physical_; }

    // Engine counters (router mode fills them).
    std::atomic<int64_t> directRX{0};
    std::atomic<int64_t> directTX{0};
    std::atomic<int64_t> vpnFlows{0};
    std::atomic<int64_t> directFlows{0};

    // Router mode: open flows and taken slots (read on the loop or in tests).
    std::size_t openConnections();
    int slotsInUse();
    std::size_t dnsConversations();

    // The engine's dial (router mode): via the VPN-side stack or the physical
    // network. Runs on the loop.
    asio::awaitable<DialOutcome> dial(Network network, asio::ip::address address, uint16_t port, bool viaVPN,
                                      SteadyTime deadline);

    // Tests only: a flow that ignores Close and would stay suspended for
    // `hold`; when its frame goes, `cleanup` learns whether the engine's
    // stacks, device and flow set still existed (they must).
    void spawnStuckFlowForTest(std::chrono::seconds hold, std::function<void(bool objectsAlive)> cleanup);

private:
    Engine() = default;
    struct Destination {
        std::string host;
        net::IPAddress ip;
        // Keeps the synthetic address's pair from reuse while the flow runs.
        FakeRegistry::Hold hold;
    };

    std::string startRouter();
    std::unique_ptr<DNSService> makeDNSService();
    void readPackets();
    void scheduleWritePackets();
    void writePackets();
    void forwardTCP(std::shared_ptr<netstack::TCPForwarderRequest> request);
    void forwardUDP(netstack::UDPForwarderRequest& request);
    asio::awaitable<void> tcpFlow(std::shared_ptr<netstack::TCPForwarderRequest> request);
    asio::awaitable<void> udpFlow(std::shared_ptr<Connection> local, uint16_t localPort,
                                  net::IPAddress localAddress, bool holdsSlot);
    asio::awaitable<void> relay(std::shared_ptr<Connection> local, net::IPAddress localAddress, uint16_t port,
                                Network network);
    asio::awaitable<void> copyStream(std::shared_ptr<Connection> destination, std::shared_ptr<Connection> source,
                                     bool viaVPN, bool outbound);
    asio::awaitable<void> copyDatagrams(std::shared_ptr<Connection> destination, std::shared_ptr<Connection> source,
                                        bool viaVPN, bool outbound);
    bool track(const std::shared_ptr<Connection>& connection);
    void untrack(const std::shared_ptr<Connection>& connection);
    void maybeGiveMemoryBack();
    // Name and real address behind a flow's destination; nullopt for an
    // expired synthetic address.
    std::optional<Destination> lookup(const net::IPAddress& destination);
    bool context() const { return alive_.load(); }
    template <typename Task>
    void spawn(Task task);

    // Runs `f` on the loop thread and waits for it.
    template <typename F>
    auto onLoop(F&& f) -> decltype(f());

    EngineLoop loop_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<bool> alive_{true};
    std::once_flag closed_;
    std::atomic<bool> closeStarted_{false};  // Close has begun taking things down
    std::shared_ptr<const Policy> policy_;
    std::unique_ptr<awg::TunnelDevice> awg_;
    ProtectedTransport* transport_ = nullptr;  // owned by awg_
    std::unique_ptr<PhysicalState> physical_;
    Addresses dnsServers_;
    Addresses directDNSServers_;
    bool rawIP_ = true;
    bool vpnIPv6_ = false;
    std::size_t mtu_ = 1280;
    ProtectFunction protect_ = nullptr;

    // Router mode; everything below lives on the loop.
    std::unique_ptr<awg::LinuxTun> actual_;  // the TUN in front of the application-side stack
    VPNStack* vpn_ = nullptr;                // owned by awg_ as its packet interface
    std::unique_ptr<netstack::LinkEndpoint> link_;
    std::unique_ptr<netstack::Stack> stack_;
    std::unique_ptr<netstack::StackDriver> driver_;
    std::unique_ptr<DNSService> dns_;
    std::shared_ptr<DNSConversations> dnsConversations_;
    std::unordered_set<std::shared_ptr<Connection>> flows_;
    int slotsInUse_ = 0;
    bool writePosted_ = false;
    std::vector<std::vector<uint8_t>> readBuffers_;
    std::vector<awg::MutableByteView> readViews_;
    std::vector<std::size_t> readSizes_;
    // Per packet read: a large segment whose TCP checksum the TUN reader computed.
    std::unique_ptr<bool[]> readChecksumComputed_;
    std::size_t readChecksumComputedCount_ = 0;
    std::vector<std::vector<uint8_t>> writeBuffers_;  // one batch of packets for the TUN
    std::vector<awg::MutableByteView> writeViews_;
    std::atomic<int> tasks_{0};  // flow coroutines still running
    // Never expires; Close cancels it, which ends every dial still waiting.
    std::unique_ptr<asio::steady_timer> closing_;
    // Returning memory to the system after a burst of flows (router.cpp).
    std::unique_ptr<asio::steady_timer> trimTimer_;
    std::size_t connectionsPeak_ = 0;  // most connections in flows_ since the last trim
    bool trimScheduled_ = false;
    int memoryTrims_ = 0;
    SteadyTime lastTrim_{};
};

// Parses an address list ("a, b,c"): entries trimmed, unparseable ones skipped.
Addresses parseAddressList(std::string_view text);

}  // namespace zavo::engine
