// Inbound fragment reassembly for IPv4 and IPv6. A fragment enters with its
// key, byte offset and data; when it completes a datagram the joined
// fragmentable part comes back and the holder forgets the datagram.
//
// Bounds: all partial datagrams together hold at most `memoryLimit` bytes (data
// plus a fixed charge per fragment, so tiny fragments cannot pin a lot of
// bookkeeping); a datagram waits at most `timeout` for its missing pieces (one
// TimerQueue timer each); one datagram has at most kMaxFragments pieces and at
// most `maxSize` bytes. Any overlap abandons the datagram (RFC 5722); an exact
// repeat of a piece already held is only dropped itself, as links duplicate.
// Every fragment refused or abandoned is counted in `dropped`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zavo/netstack/base.hpp"
#include "zavo/netstack/timer_queue.hpp"

namespace zavo::netstack {

struct FragmentKey {
    Address source;
    Address destination;
    uint32_t identification = 0;
    uint8_t protocol = 0;  // part of the IPv4 key; 0 for IPv6

    friend bool operator==(const FragmentKey&, const FragmentKey&) = default;
};

struct FragmentKeyHash {
    std::size_t operator()(const FragmentKey& key) const noexcept;
};

struct Fragment {
    std::size_t offset = 0;  // bytes
    bool more = false;
    uint8_t protocol = 0;  // the upper layer, as the fragment names it
    wire::Bytes data;
};

struct Reassembled {
    uint8_t protocol = 0;  // as the first fragment names it
    std::vector<uint8_t> data;
};

class Reassembler {
public:
    static constexpr std::size_t kMaxFragments = 64;
    static constexpr std::size_t kFragmentCharge = 64;

    Reassembler(TimerQueue& timers, const Clock& clock, std::size_t memoryLimit, Duration timeout,
                uint64_t& dropped);
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;

    std::optional<Reassembled> add(const FragmentKey& key, const Fragment& fragment, std::size_t maxSize);

    std::size_t memoryUsed() const { return used_; }
    std::size_t pending() const { return datagrams_.size(); }
    void clear();

private:
    struct Datagram {
        Datagram(TimerQueue& timers, std::function<void()> expire) : timer(timers, std::move(expire)) {}
        std::map<std::size_t, std::vector<uint8_t>> pieces;  // by offset
        std::size_t received = 0;
        std::size_t charged = 0;
        std::size_t highest = 0;              // end of the furthest piece
        std::optional<std::size_t> total;     // known once the last piece came
        uint8_t protocol = 0;
        bool haveFirst = false;
        TimerQueue::Timer timer;
    };

    void drop(const FragmentKey& key, std::size_t extra);

    TimerQueue& timers_;
    const Clock& clock_;
    std::size_t memoryLimit_;
    Duration timeout_;
    uint64_t& dropped_;
    std::size_t used_ = 0;
    std::unordered_map<FragmentKey, std::unique_ptr<Datagram>, FragmentKeyHash> datagrams_;
};

}  // namespace zavo::netstack
