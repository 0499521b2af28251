// Synthetic addresses: the DNS service hands out an address from a private
// range for every (name, real address) pair it answers, so that a flow to that
// address later tells the engine which name the application asked for.
//
// One registry lives for the whole process, so addresses that applications
// cached stay valid when the engine restarts. The service runs for weeks, and
// content delivery networks rotate their addresses, so the numbers run out:
// once all are taken, the pair handed out longest ago is given a new meaning,
// but only if no open flow uses it and it was last handed out well over an
// answer's lifetime ago (kReuseAfter). A flow keeps the destination it found
// when it started, whatever happens to its address later.
//
// Every call may run on any thread (one lock; resolve() shares it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // Answers live 60 s, but resolvers, browsers and long-running programs
    // keep addresses longer; a pair handed out this recently is never reused.
    static constexpr std::chrono::seconds kReuseAfter{600};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A fresh, empty registry. Tests may choose a smaller capacity and a
    // clock of their own.
    explicit FakeRegistry(uint32_t capacity = kCapacity, Clock clock = {});
    FakeRegistry(const FakeRegistry&) = delete;
    FakeRegistry& operator=(const FakeRegistry&) = delete;

    // The synthetic address for (host, ip): the one handed out before, or a
    // new one of ip's family, reusing the pair idle longest once every number
    // is taken. Fails with capacityExceeded when no pair may be reused yet.
    Result<net::IPAddress> allocate(std::string_view host, const net::IPAddress& ip);

    // What a flow's destination address stands for: the registered
    // destination; an unknown address inside the synthetic ranges fails with
    // expiredMapping; any other address stands for itself with no name.
    Result<destination> resolve(const net::IPAddress& address) const;

    // Keeps one pair from being reused while a flow runs on it; movable, let
    // go when destroyed. Empty for addresses outside the synthetic ranges.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

    private:
        friend class FakeRegistry;
        Hold(FakeRegistry* registry, uint32_t slot) : registry_(registry), slot_(slot) {}
        FakeRegistry* registry_ = nullptr;
        uint32_t slot_ = 0;
    };
    struct Held {
        destination target;
        Hold hold;
    };
    // resolve(), and for a synthetic address a hold on its pair.
    Result<Held> resolveAndHold(const net::IPAddress& address);

    // Pairs registered now (never more than the capacity).
    uint32_t size() const;
    uint32_t capacity() const { return capacity_; }
    // Pairs that were given a new meaning so far.
    uint64_t reused() const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        destination target;
        std::chrono::steady_clock::time_point handedOut;
        uint32_t flows = 0;
        // Neighbours in the order of the last hand-out, oldest first.
        uint32_t older = kNone;
        uint32_t newer = kNone;
    };
    struct DestinationHash {
        std::size_t operator()(const destination& d) const noexcept;
    };

    std::optional<uint32_t> slotOf(const net::IPAddress& ip) const;  // lock held
    void unlink(uint32_t slot);
    void linkNewest(uint32_t slot);
    std::optional<uint32_t> reusable(std::chrono::steady_clock::time_point now) const;
    void release(uint32_t slot);

    const uint32_t capacity_;
    const Clock clock_;
    mutable std::shared_mutex mu_;
    // Slot c owns syntheticAddress(c, target.IP.v6); it grows up to capacity_.
    std::vector<Slot> slots_;
    std::unordered_map<destination, uint32_t, DestinationHash> forward_;
    uint32_t oldest_ = kNone;
    uint32_t newest_ = kNone;
    uint64_t reused_ = 0;
};

// The name the routing core's documents use for it.
using fakeRegistry = FakeRegistry;

// The process-wide registry, created empty at load.
FakeRegistry& registry();

}  // namespace zavo::engine
