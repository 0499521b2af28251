// One routing core runs per process: every routing adapter holds this lease
// while its session owns the core. An adapter names itself by a token that
// stays fixed for its life.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zavo {

// A random 128-bit identity, written as a lower-case UUID (version 4).
struct RuntimeToken {
    std::array<uint8_t, 16> bytes{};

    static RuntimeToken random();
    std::string text() const;
    friend bool operator==(const RuntimeToken&, const RuntimeToken&) = default;
};

class RoutingRuntimeLease {
public:
    // The process-wide instance.
    static RoutingRuntimeLease& shared();

    // True when there was no owner or `token` already owned the lease; `token`
    // owns it afterwards. False, changing nothing, when another token owns it.
    bool acquire(const RuntimeToken& token);
    // Clears the owner when it is `token`; anyone else's release changes nothing.
    void release(const RuntimeToken& token);
    std::optional<RuntimeToken> owner() const;

private:
    mutable std::mutex lock_;
    std::optional<RuntimeToken> owner_;
};

}  // namespace zavo
