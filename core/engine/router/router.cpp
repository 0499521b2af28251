// Router mode: the application-side stack behind the TUN, its packet pump,
// and the relay of every flow it accepts.
//
//   TUN --readPackets--> link --> app stack --forwarders--> tcpFlow / udpFlow
//   app stack --> link --writePackets--> TUN
//   flow: local connection (app stack) <--copy--> upstream (VPN stack or physical)
//
// Everything here runs on the engine's loop; flows are coroutines counted in
// tasks_ so that Close can wait for them to wind down.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zavo/engine/connections.hpp"
#include "zavo/engine/dns.hpp"
#include "zavo/engine/dns_conversations.hpp"
#include "zavo/engine/engine.hpp"
#include "zavo/engine/fakeip.hpp"
#include "zavo/engine/vpn_stack.hpp"
#include "zavo/netstack/asio/adapters.hpp"
#include "zavo/netstack/stack.hpp"

namespace zavo::engine {

namespace {

constexpr std::size_t kLinkQueue = 1024;
constexpr std::size_t kForwarderInFlight = 256;
constexpr std::size_t kReadBufferSize = 65535 + 4;
constexpr std::size_t kHeader = 4;  // the TUN's packet-information header

constexpr auto kTCPDial = std::chrono::seconds(15);
constexpr auto kUDPDial = std::chrono::seconds(10);
constexpr auto kTCPReadIdle = std::chrono::seconds(300);
constexpr auto kUDPReadIdle = std::chrono::seconds(90);
constexpr auto kTCPWrite = std::chrono::seconds(30);
constexpr auto kUDPWrite = std::chrono::seconds(10);
constexpr std::size_t kTCPBuffer = 32768;
// A flow that keeps filling its copy buffer moves bulk data: its buffer
// doubles up to this, so each round (a read, a write, the window update the
// read causes) moves more bytes. Interactive flows keep 32 KiB, quiet ones none.
constexpr std::size_t kTCPBulkBuffer = 256 * 1024;
constexpr std::size_t kUDPBuffer = 65535;
// A flow that moves nothing for this long gives its copy buffers back.
constexpr auto kQuietFlow = std::chrono::seconds(1);

// Giving memory back after a burst: once the open connections have dropped
// to half their peak, and by at least this many, the allocator returns its
// free pages to the system a second later.
constexpr std::size_t kTrimAfterConnections = 128;
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Under steady load the count never halves, yet flows keep ending and their
// freed pages scatter through the heap: in a two-hour soak the process held
// 175 MB for 93 MB in use. So flows that end also trim once a minute.
constexpr auto kTrimPeriod = std::chrono::seconds(60);

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

SteadyTime now() { return std::chrono::steady_clock::now(); }

// Runs a callable when the scope ends, whichever way it ends.
template <typename F>
class Defer {
public:
    explicit Defer(F f) : f_(std::move(f)) {}
    ~Defer() { f_(); }
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;

private:
    F f_;
};

// A one-shot signal a coroutine can wait for.
class Completion {
public:
    explicit Completion(asio::any_io_executor executor) : timer_(executor, SteadyTime::max()) {}
    void signal() {
        done_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        while (!done_) co_await timer_.async_wait(kTuple);
    }

private:
    asio::steady_timer timer_;
    bool done_ = false;
};

asio::ip::address toAsio(const net::IPAddress& address) {
    if (!address.v6) return asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
    return asio::ip::address_v6(address.bytes);
}

// Global unicast and not unique-local: an address that needs an IPv6
// internet route to be reached directly.
bool needsIPv6Route(const asio::ip::address& address) {
    if (!address.is_v6()) return false;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return false;
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return false;
    const auto b = v6.to_bytes();
    return (b[0] & 0xFE) != 0xFC;
}

}  // namespace

template <typename Task>
void Engine::spawn(Task task) {
    ++tasks_;
    asio::co_spawn(loop_, std::move(task), [this](std::exception_ptr) { --tasks_; });
}

std::string Engine::startRouter() {
    netstack::StackOptions options;  // IPv4, IPv6, TCP, UDP; no ICMP, no local delivery
    stack_ = std::make_unique<netstack::Stack>(options);
    link_ = std::make_unique<netstack::LinkEndpoint>(kLinkQueue, mtu_);
    if (!stack_->createNIC(1, *link_)) return kErrorAppStack;
    if (!stack_->setPromiscuousMode(1, true)) return kErrorPromiscuous;
    if (!stack_->setSpoofing(1, true)) return kErrorSpoofing;
    netstack::Route v4;
    netstack::Route v6;
    v6.destination.v6 = true;
    stack_->setRouteTable({v4, v6});
    stack_->setSACKEnabled(true);
    stack_->setTCPForwarder(kForwarderInFlight,
                            [this](std::shared_ptr<netstack::TCPForwarderRequest> r) { forwardTCP(std::move(r)); });
    stack_->setUDPForwarder([this](netstack::UDPForwarderRequest& r) { forwardUDP(r); });
    driver_ = std::make_unique<netstack::StackDriver>(loop_.get_executor(), *stack_);
    dnsConversations_ = std::make_shared<DNSConversations>(kDNSConversations);
    closing_ = std::make_unique<asio::steady_timer>(loop_, SteadyTime::max());
    trimTimer_ = std::make_unique<asio::steady_timer>(loop_);
    lastTrim_ = now();

    const std::size_t batch = actual_->batchSize();
    readBuffers_.assign(batch, std::vector<uint8_t>(kReadBufferSize));
    readViews_.clear();
    for (auto& b : readBuffers_) readViews_.emplace_back(b.data(), b.size());
    readSizes_.assign(batch, 0);
    readChecksumComputed_ = std::make_unique<bool[]>(batch);
    readChecksumComputedCount_ = batch;
    // The application-side stack is the TCP endpoint of every flow: it takes
    // the kernel's large segments whole, which saves cutting and handling
    // up to 45 packets for each.
    actual_->keepLargeTCPSegments(true);
    link_->setOutboundNotify([this] { scheduleWritePackets(); });
    actual_->start([this] { readPackets(); }, [] {});
    return {};
}

void Engine::readPackets() {
    while (context()) {
        const int n = actual_->read(readViews_, readSizes_, kHeader,
                                    std::span<bool>(readChecksumComputed_.get(), readChecksumComputedCount_));
        if (n < 0) {
            alive_ = false;  // the descriptor failed: the engine's context ends
            return;
        }
        if (n == 0) return;  // the TUN's watcher calls again when readable
        for (int i = 0; i < n; ++i) {
            const auto index = static_cast<std::size_t>(i);
            const std::size_t size = readSizes_[index];
            if (size < 1) continue;
            const uint8_t* packet = readBuffers_[index].data() + kHeader;
            uint16_t protocol = 0;
            switch (packet[0] >> 4) {
                case 4: protocol = netstack::kProtocolIPv4; break;
                case 6: protocol = netstack::kProtocolIPv6; break;
                default: continue;
            }
            link_->injectInbound(protocol, netstack::Packet(packet, packet + size), readChecksumComputed_[index]);
        }
    }
}

void Engine::scheduleWritePackets() {
    if (writePosted_) return;
    writePosted_ = true;
    asio::post(loop_, [this] {
        writePosted_ = false;
        writePackets();
    });
}

void Engine::writePackets() {
    // A batch per write call, so the TUN can join in-order TCP segments of a
    // flow into one large segment for the kernel.
    constexpr std::size_t kWriteBatch = 64;
    if (writeBuffers_.size() < kWriteBatch) writeBuffers_.resize(kWriteBatch);
    while (context() && link_ && actual_) {
        writeViews_.clear();
        while (writeViews_.size() < kWriteBatch) {
            auto packet = link_->readOutbound();
            if (!packet) break;
            auto& buffer = writeBuffers_[writeViews_.size()];
            buffer.resize(packet->size() + kHeader);
            std::memcpy(buffer.data() + kHeader, packet->data(), packet->size());
            writeViews_.emplace_back(buffer.data(), buffer.size());
        }
        if (writeViews_.empty()) return;
        if (actual_->write(writeViews_, kHeader) < 0) return;
    }
}

bool Engine::track(const std::shared_ptr<Connection>& connection) {
    if (!context()) {
        connection->close();
        return false;
    }
    flows_.insert(connection);
    connectionsPeak_ = std::max(connectionsPeak_, flows_.size());
    return true;
}

void Engine::untrack(const std::shared_ptr<Connection>& connection) {
    connection->close();
    flows_.erase(connection);
    maybeGiveMemoryBack();
}

// The copy buffers (2 x 32 KiB per TCP flow, more for bulk flows), the stacks' per-connection
// memory and the flows' coroutine frames are freed when flows end, but the
// allocator keeps the pages for reuse: after a burst of 2000 flows the
// process stayed at 170 MB. Trimming once the connection count has halved
// gives them back; it is rate-limited by the delay and costs a few ms.
void Engine::maybeGiveMemoryBack() {
    const std::size_t open = flows_.size();
    const bool halved = open <= connectionsPeak_ / 2 && connectionsPeak_ - open >= kTrimAfterConnections;
    if (trimScheduled_ || !trimTimer_ || !context() || !(halved || now() - lastTrim_ >= kTrimPeriod)) return;
    trimScheduled_ = true;
    trimTimer_->expires_after(kTrimDelay);
    trimTimer_->async_wait([this](std::error_code ec) {
        trimScheduled_ = false;
        if (ec || !context()) return;
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
        ++memoryTrims_;
        lastTrim_ = now();
        connectionsPeak_ = flows_.size();
        maybeGiveMemoryBack();  // flows that ended meanwhile
    });
}

std::optional<Engine::Destination> Engine::lookup(const net::IPAddress& destination) {
    auto resolved = registry().resolveAndHold(destination);
    if (!resolved) return std::nullopt;
    FakeRegistry::Held held = std::move(resolved).value();
    return Destination{std::move(held.target.Host), held.target.IP, std::move(held.hold)};
}

asio::awaitable<DialOutcome> Engine::dial(Network network, asio::ip::address address, uint16_t port, bool viaVPN,
                                          SteadyTime deadline) {
    if (viaVPN) {
        if (address.is_v6() && !vpnIPv6_) co_return DialOutcome{nullptr, kErrorNoVPNIPv6};
        if (!vpn_) co_return DialOutcome{nullptr, kErrorClosed};
        co_return co_await vpn_->dialContext(network == Network::tcp ? "tcp" : "udp", address, port, deadline);
    }
    if (needsIPv6Route(address) && !physical_->current()->ipv6) co_return DialOutcome{nullptr, kErrorNoDirectIPv6};
    if (!context()) co_return DialOutcome{nullptr, kErrorClosed};
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(loop_, deadline);
    auto outcome = co_await (dialPhysical(*physical_, protect_, network, address, port) || timer.async_wait(kTuple) ||
                             closing_->async_wait(kTuple));
    if (outcome.index() == 1) co_return DialOutcome{nullptr, "i/o timeout"};
    if (outcome.index() == 2) co_return DialOutcome{nullptr, kErrorClosed};
    DialResult result = std::get<0>(std::move(outcome));
    if (!result.connection) co_return DialOutcome{nullptr, result.error};
    co_return DialOutcome{wrapDirect(std::move(result.connection)), {}};
}

void Engine::spawnStuckFlowForTest(std::chrono::seconds hold, std::function<void(bool)> cleanup) {
    std::promise<void> spawned;
    asio::post(loop_, [&] {
        spawn([this, hold, cleanup]() -> asio::awaitable<void> {
            // A connection that ignores its close, registered like a flow's.
            struct Deaf final : Connection {
                asio::awaitable<IOResult> read(std::span<uint8_t>) override { co_return IOResult{}; }
                asio::awaitable<IOResult> write(std::span<const uint8_t>) override { co_return IOResult{}; }
                void setReadDeadline(std::optional<SteadyTime>) override {}
                void setWriteDeadline(std::optional<SteadyTime>) override {}
                bool closeWrite() override { return false; }
                void close() override {}
            };
            ++slotsInUse_;
            // Like a flow's endpoint, the cleanup reaches into the stack.
            netstack::Stack* appStack = stack_.get();
            Defer release([this, cleanup, appStack] {
                --slotsInUse_;
                const bool stackClosed = appStack->closed();
                cleanup(stackClosed && stack_ != nullptr && awg_ != nullptr && dns_ != nullptr && link_ != nullptr);
            });
            auto local = std::make_shared<Deaf>();
            if (!track(local)) co_return;
            Defer untrackLocal([this, local] { untrack(local); });  // as every flow's cleanup does
            asio::steady_timer timer(loop_, hold);
            co_await timer.async_wait(kTuple);
        });
        spawned.set_value();
    });
    spawned.get_future().wait();
}

void Engine::forwardTCP(std::shared_ptr<netstack::TCPForwarderRequest> request) {
    spawn(tcpFlow(std::move(request)));
}

asio::awaitable<void> Engine::tcpFlow(std::shared_ptr<netstack::TCPForwarderRequest> request) {
    // DNS conversations take no flow slot: they have a budget of their own.
    const bool dnsConversation = request->id().localPort == 53;
    if (!context() || (!dnsConversation && slotsInUse_ >= kFlowSlots)) {
        request->complete(true);  // refused: the application sees a reset
        co_return;
    }
    if (!dnsConversation) ++slotsInUse_;
    Defer releaseSlot([this, dnsConversation] {
        if (!dnsConversation) --slotsInUse_;
    });

    auto endpoint = request->createEndpoint();
    request->complete(endpoint == nullptr);
    if (!endpoint) co_return;
    const netstack::FlowId id = endpoint->id();
    auto stream = std::make_shared<netstack::StreamConnection>(loop_.get_executor(), std::move(endpoint));
    auto local = wrapStream(stream);
    if (dnsConversation) local = dnsConversations_->open(std::move(local));
    if (!track(local)) co_return;
    Defer untrackLocal([this, local] { untrack(local); });
    if (co_await stream->waitConnected()) co_return;

    if (id.localPort == 53) {
        co_await dns_->serveDNS(local, true);
        co_return;
    }
    co_await relay(local, fromStackAddress(id.localAddress), id.localPort, Network::tcp);
}

// The part both kinds of flow share: find what the destination stands for,
// dial it, and copy both ways until one direction ends.
asio::awaitable<void> Engine::relay(std::shared_ptr<Connection> local, net::IPAddress localAddress,
                                    uint16_t port, Network network) {
    const auto destination = lookup(localAddress);
    if (!destination) co_return;  // an expired synthetic address
    const bool viaVPN = policy_->ViaVPN(destination->host, destination->ip);
    const bool tcp = network == Network::tcp;
    auto dialled = co_await dial(network, toAsio(destination->ip), port, viaVPN, now() + (tcp ? kTCPDial : kUDPDial));
    if (!dialled.connection) co_return;
    auto upstream = dialled.connection;
    if (!track(upstream)) co_return;
    Defer untrackUpstream([this, upstream] { untrack(upstream); });
    ++(viaVPN ? vpnFlows : directFlows);

    auto done = std::make_shared<Completion>(loop_.get_executor());
    spawn([this, local, upstream, viaVPN, tcp, done]() -> asio::awaitable<void> {
        if (tcp) {
            co_await copyStream(upstream, local, viaVPN, true);
            upstream->closeWrite();  // the application finished sending; replies may still come
        } else {
            co_await copyDatagrams(upstream, local, viaVPN, true);
            upstream->close();
        }
        done->signal();
    });
    if (tcp) {
        co_await copyStream(local, upstream, viaVPN, false);
    } else {
        co_await copyDatagrams(local, upstream, viaVPN, false);
    }
    local->close();
    upstream->close();
    co_await done->wait();
}

asio::awaitable<void> Engine::copyStream(std::shared_ptr<Connection> destination, std::shared_ptr<Connection> source,
                                         bool viaVPN, bool outbound) {
    CopyBuffer buffer(kTCPBuffer);
    while (context()) {
        auto [readError, n] = co_await buffer.read(*source, now() + kTCPReadIdle, kQuietFlow);
        if (n > 0) {
            destination->setWriteDeadline(now() + kTCPWrite);
            auto [writeError, written] = co_await destination->write(buffer.bytes(n));
            if (!viaVPN) (outbound ? directTX : directRX) += static_cast<int64_t>(written);
            if (writeError || written < n) break;
            if (n == buffer.size() && buffer.size() < kTCPBulkBuffer) buffer.grow(buffer.size() * 2);
        }
        if (readError) break;
    }
}

void Engine::forwardUDP(netstack::UDPForwarderRequest& request) {
    auto endpoint = request.createEndpoint();
    if (!endpoint) return;
    const netstack::FlowId id = endpoint->id();
    auto local = wrapDatagram(std::make_shared<netstack::DatagramConnection>(loop_.get_executor(), std::move(endpoint)));
    if (!context()) {
        local->close();
        return;
    }
    if (id.localPort == 53) {
        // A DNS conversation: no flow slot, a place in the DNS budget.
        spawn(udpFlow(dnsConversations_->open(std::move(local), true), id.localPort, fromStackAddress(id.localAddress),
                      false));
        return;
    }
    if (slotsInUse_ >= kFlowSlots) {
        local->close();
        return;
    }
    ++slotsInUse_;
    spawn(udpFlow(std::move(local), id.localPort, fromStackAddress(id.localAddress), true));
}

asio::awaitable<void> Engine::udpFlow(std::shared_ptr<Connection> local, uint16_t localPort,
                                      net::IPAddress localAddress, bool holdsSlot) {
    Defer releaseSlot([this, holdsSlot] {
        if (holdsSlot) --slotsInUse_;
    });
    if (!track(local)) co_return;
    Defer untrackLocal([this, local] { untrack(local); });

    if (localPort == 53) {
        co_await dns_->serveDNS(local, false);
        co_return;
    }
    co_await relay(local, localAddress, localPort, Network::udp);
}

asio::awaitable<void> Engine::copyDatagrams(std::shared_ptr<Connection> destination,
                                            std::shared_ptr<Connection> source, bool viaVPN, bool outbound) {
    CopyBuffer buffer(kUDPBuffer);
    while (context()) {
        auto [readError, n] = co_await buffer.read(*source, now() + kUDPReadIdle, kQuietFlow);
        if (readError) break;
        destination->setWriteDeadline(now() + kUDPWrite);
        auto [writeError, written] = co_await destination->write(buffer.bytes(n));
        if (!viaVPN) (outbound ? directTX : directRX) += static_cast<int64_t>(written);
        if (writeError) break;
    }
}

}  // namespace zavo::engine

namespace zavo::engine {

std::unique_ptr<DNSService> Engine::makeDNSService() {
    DNSEnvironment environment;
    environment.policy = policy_;
    environment.dnsServers = dnsServers_;
    environment.directDNSServers = directDNSServers_;
    environment.physical = [this] { return physical_->current(); };
    environment.vpnIPv6 = vpnIPv6_;
    environment.dial = [this](Network network, asio::ip::address address, uint16_t port, bool viaVPN,
                              SteadyTime deadline) { return dial(network, address, port, viaVPN, deadline); };
    environment.ended = [this] { return !context(); };
    return std::make_unique<DNSService>(std::move(environment));
}

}  // namespace zavo::engine
