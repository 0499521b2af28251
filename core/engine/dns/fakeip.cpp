#include "zavo/engine/fakeip.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "zavo/engine/ip_class.hpp"

namespace zavo::engine {

namespace {

constexpr uint8_t kSyntheticIPv6Prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

}  // namespace

bool isSyntheticAddress(const net::IPAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 198 && (ip.bytes[1] & 0xfe) == 18;
    return std::equal(std::begin(kSyntheticIPv6Prefix), std::end(kSyntheticIPv6Prefix), ip.bytes.begin());
}

net::IPAddress syntheticAddress(uint32_t c, bool v6) {
    net::IPAddress a;
    a.v6 = v6;
    if (!v6) {
        // 198.18.0.0 + c: the counter never exceeds the /15.
        a.bytes[0] = 198;
        a.bytes[1] = static_cast<uint8_t>(18 + c / 65536);
        a.bytes[2] = static_cast<uint8_t>((c / 256) % 256);
        a.bytes[3] = static_cast<uint8_t>(c % 256);
        return a;
    }
    std::copy(std::begin(kSyntheticIPv6Prefix), std::end(kSyntheticIPv6Prefix), a.bytes.begin());
    a.bytes[12] = static_cast<uint8_t>(c >> 24);
    a.bytes[13] = static_cast<uint8_t>(c >> 16);
    a.bytes[14] = static_cast<uint8_t>(c >> 8);
    a.bytes[15] = static_cast<uint8_t>(c);
    return a;
}

Result<net::IPAddress> FakeRegistry::allocate(std::string_view host, const net::IPAddress& ip) {
    destination key{std::string(host), ip};
    std::unique_lock lock(mu_);
    if (const auto found = forward_.find(key); found != forward_.end()) return found->second;
    if (counter_ >= capacity_) return DNSError::capacityExceeded();
    const uint32_t c = counter_++;
    const net::IPAddress synthetic = syntheticAddress(c, ip.v6);
    reverse_.emplace(synthetic, key);
    forward_.emplace(std::move(key), synthetic);
    return synthetic;
}

Result<destination> FakeRegistry::resolve(const net::IPAddress& address) const {
    const net::IPAddress ip = unmapIPv4(address);
    {
        std::shared_lock lock(mu_);
        if (const auto found = reverse_.find(ip); found != reverse_.end()) return found->second;
    }
    if (isSyntheticAddress(ip)) return DNSError::expiredMapping();
    return destination{{}, ip};
}

uint32_t FakeRegistry::size() const {
    std::shared_lock lock(mu_);
    return counter_;
}

FakeRegistry& registry() {
    static FakeRegistry instance;
    return instance;
}

namespace {
// The registry exists from load on, before any engine starts.
[[maybe_unused]] const FakeRegistry& kLoadedRegistry = registry();
}  // namespace

}  // namespace zavo::engine
