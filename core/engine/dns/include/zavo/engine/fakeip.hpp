// Synthetic addresses: the DNS service hands out an address from a private
// range for every (name, real address) pair it answers, so that a flow to that
// address later tells the engine which name the application asked for.
//
// One registry lives for the whole process and is never emptied, so addresses
// that applications cached stay valid when the engine restarts. allocate()
// takes the write lock, resolve() the read lock; both may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zavo/common/ip_address.hpp"
#include "zavo/engine/dns_error.hpp"

namespace zavo::engine {

// The name an address was handed out for, and the real address behind it.
// `Host` is lower-case without a trailing dot, or empty for an address that
// was never handed out.
struct destination {
    std::string Host;
    net::IPAddress IP;
    friend bool operator==(const destination&, const destination&) = default;
    friend auto operator<=>(const destination&, const destination&) = default;
};

// 198.18.0.0/15 and fd7a:115c:a1e0::/48.
bool isSyntheticAddress(const net::IPAddress& ip);
// The synthetic address of counter value `c` in the given family.
net::IPAddress syntheticAddress(uint32_t c, bool v6);

class FakeRegistry {
public:
    // Counter values 0 to 131070: the IPv4 range holds 131072 addresses and
    // both families share the counter.
    static constexpr uint32_t kCapacity = 131071;

    // A fresh, empty registry. Tests may choose a smaller capacity.
    explicit FakeRegistry(uint32_t capacity = kCapacity) : capacity_(capacity) {}
    FakeRegistry(const FakeRegistry&) = delete;
    FakeRegistry& operator=(const FakeRegistry&) = delete;

    // The synthetic address for (host, ip): the one handed out before, or a
    // new one of ip's family. Fails with capacityExceeded once all numbers are
    // used.
    Result<net::IPAddress> allocate(std::string_view host, const net::IPAddress& ip);

    // What a flow's destination address stands for: the registered
    // destination; an unknown address inside the synthetic ranges fails with
    // expiredMapping; any other address stands for itself with no name.
    Result<destination> resolve(const net::IPAddress& address) const;

    // Allocations made so far.
    uint32_t size() const;
    uint32_t capacity() const { return capacity_; }

private:
    const uint32_t capacity_;
    mutable std::shared_mutex mu_;
    uint32_t counter_ = 0;
    std::map<destination, net::IPAddress> forward_;
    std::map<net::IPAddress, destination> reverse_;
};

// The name the routing core's documents use for it.
using fakeRegistry = FakeRegistry;

// The process-wide registry, created empty at load.
FakeRegistry& registry();

}  // namespace zavo::engine
