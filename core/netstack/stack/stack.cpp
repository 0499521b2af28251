// The public face of the stack: forwards to Stack::Impl and owns its
// lifetime. close() is the one place that cuts every tie to endpoints,
// forwarder requests and links, so nothing outliving the stack calls into it.
#include "stack/stack_impl.hpp"

#include "stack/forwarders.hpp"
#include "stack/udp_endpoint.hpp"

namespace zavo::netstack {

namespace {

// A nonzero seed gives a repeatable key and leaves the generator untouched; zero takes two draws
// from it.
std::array<uint64_t, 2> secretFrom(uint64_t seed, std::mt19937_64& random) {
    if (seed != 0) {
        // splitmix64 spreads a small test seed over the whole key.
        auto mix = [](uint64_t& x) {
            uint64_t z = (x += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return z ^ (z >> 31);
        };
        uint64_t state = seed;
        // Braced initialisers run left to right, so the two key words come out in a fixed order.
        return {mix(state), mix(state)};
    }
    return {random(), random()};
}

uint64_t randomSeed(uint64_t seed) {
    if (seed != 0) return seed;
    std::random_device device;
    return static_cast<uint64_t>(device()) << 32 | device();
}

}  // namespace

// Members are built in declaration order, whatever the order here: random_ must precede isn_, and
// timers_ must precede reassembler_ and localTimer_.
Stack::Impl::Impl(StackOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::shared()),
      random_(randomSeed(options_.seed)),
      isn_(secretFrom(options_.seed, random_)),
      reassembler_(timers_, *clock_, options_.reassemblyMemory, options_.reassemblyTimeout,
                   stats_.reassemblyDropped),
      localTimer_(timers_, [this] { drainLocal(); }) {
    nextIPv4Id_ = static_cast<uint16_t>(random_());
    nextIPv6Id_ = static_cast<uint32_t>(random_());
}

Stack::Impl::~Impl() { close(); }

// Runs once; later calls, including those from the destructors, return at the top. closed_ is set
// before any callback so that re-entrant calls such as output() or connectTCP() are refused while
// the tables are being emptied.
void Stack::Impl::close() {
    if (closed_) return;
    closed_ = true;
    // Move everything out first: endpoints' observers may call back into us.
    auto tcpEndpoints = std::move(tcp_);
    // A moved-from map has unspecified contents, so it is cleared explicitly. An endpoint calling
    // released() from detach() then finds no entry and returns.
    tcp_.clear();
    tcpPorts_.clear();
    for (auto& [id, endpoint] : tcpEndpoints) endpoint->detach();
    tcpEndpoints.clear();
    releasedTCP_.clear();

    // The pointers are copied out so that callbacks touching udp_ cannot disturb the loop.
    std::vector<UDPEndpointImpl*> udpEndpoints;
    for (auto& [id, endpoint] : udp_) udpEndpoints.push_back(endpoint);
    udp_.clear();
    udpPorts_.clear();
    for (UDPEndpointImpl* endpoint : udpEndpoints) endpoint->stackClosed();

    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, request] : pending) request->stackClosed();

    tcpForwarder_ = nullptr;
    udpForwarder_ = nullptr;
    // The NIC entries stay in the map, so lookups by id still work after closing.
    for (auto& [id, nic] : nics_) nic->link->detach();
    reassembler_.clear();
    local_.clear();
    localTimer_.cancel();
}

void Stack::Impl::collectReleased() { releasedTCP_.clear(); }

// The guard keeps endpoints released by a timer alive until fire() returns. Packets drained from
// the local queue enter inbound() at depth 2, so its own guard does not free them early.
void Stack::Impl::advance() {
    EntryGuard guard(*this);
    timers_.fire(clock_->now());
}

Stack::Stack(StackOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Stack::~Stack() { close(); }

bool Stack::createNIC(int id, LinkEndpoint& link) { return impl_->createNIC(id, link); }

bool Stack::setPromiscuousMode(int nic, bool enabled) {
    NIC* n = impl_->nic(nic);
    if (!n) return false;
    n->promiscuous = enabled;
    return true;
}

bool Stack::setSpoofing(int nic, bool enabled) {
    NIC* n = impl_->nic(nic);
    if (!n) return false;
    n->spoofing = enabled;
    return true;
}

bool Stack::addAddress(int nic, const Address& address, uint8_t prefixLength) {
    NIC* n = impl_->nic(nic);
    // Only full-length prefixes are accepted, 32 for IPv4 and 128 for IPv6. Adding an address
    // twice succeeds without storing it again.
    if (!n || prefixLength != address.length() * 8 || address.isUnspecified()) return false;
    if (!n->owns(address)) n->addresses.push_back(address);
    return true;
}

// Replaces the whole table. Routes may name a NIC that doesn't exist yet, as route() skips them
// until it does.
void Stack::setRouteTable(std::vector<Route> routes) { impl_->routes_ = std::move(routes); }

void Stack::setSACKEnabled(bool enabled) { impl_->options_.tcpConfig.sack = enabled; }

void Stack::setTCPForwarder(std::size_t maxInFlight, TCPForwarderHandler handler) {
    // close() has dropped the handlers, and this stops a late call from storing one again. With an
    // empty handler, inputTCP() answers an unmatched SYN through sendReset().
    if (impl_->closed_) return;
    impl_->tcpMaxInFlight_ = maxInFlight;
    impl_->tcpForwarder_ = std::move(handler);
}

void Stack::setUDPForwarder(UDPForwarderHandler handler) {
    if (impl_->closed_) return;
    impl_->udpForwarder_ = std::move(handler);
}

std::shared_ptr<tcp::Endpoint> Stack::connectTCP(const FullAddress& remote) { return impl_->connectTCP(remote); }

std::shared_ptr<udp::Endpoint> Stack::connectUDP(const FullAddress& remote) { return impl_->connectUDP(remote); }

TimerQueue& Stack::timers() { return impl_->timers_; }

// A packet queued for local delivery arms a timer for the current time, so the deadline can move
// earlier after a send and should be asked for again.
std::optional<Instant> Stack::nextDeadline() const { return impl_->timers_.nextDeadline(); }

void Stack::advance() { impl_->advance(); }

Instant Stack::now() const { return impl_->now(); }

void Stack::close() { impl_->close(); }

bool Stack::closed() const { return impl_->closed_; }

const StackStats& Stack::stats() const { return impl_->stats_; }

// Endpoints waiting in releasedTCP_ have already left this map and are not counted.
std::size_t Stack::tcpEndpointCount() const { return impl_->tcp_.size(); }

std::size_t Stack::udpEndpointCount() const { return impl_->udp_.size(); }

}  // namespace zavo::netstack
