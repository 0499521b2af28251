// Congestion window control: CUBIC (RFC 9438) by default, NewReno (RFC 5681,
// RFC 6582) on request. Both count bytes; loss recovery itself (which segment
// to resend) lives in the endpoint, these only size the window.
#pragma once

#include <cstdint>

#include "zavo/netstack/base.hpp"
#include "zavo/netstack/tcp/endpoint.hpp"

namespace zavo::netstack::tcp {

class Congestion {
public:
    void reset(CongestionControl kind, uint32_t mss);
    void setMSS(uint32_t mss) { mss_ = mss; }

    // New data acknowledged outside recovery.
    void onAck(uint32_t acked, Instant now, Duration srtt);
    // Loss found by duplicate ACKs or SACK: returns the new ssthresh.
    uint32_t onLoss(uint32_t flight, Instant now);
    void onTimeout(uint32_t flight, Instant now);

    uint32_t window() const { return cwnd_; }
    void setWindow(uint32_t bytes) { cwnd_ = bytes < mss_ ? mss_ : bytes; }
    uint32_t threshold() const { return ssthresh_; }

private:
    void cubicAvoidance(uint32_t acked, Instant now, Duration srtt);

    CongestionControl kind_ = CongestionControl::cubic;
    uint32_t mss_ = 536;
    uint32_t cwnd_ = 0;
    uint32_t ssthresh_ = UINT32_MAX;
    uint32_t avoidanceCredit_ = 0;  // NewReno: bytes acked toward the next MSS of growth
    // CUBIC state, in segments and seconds as the RFC writes it.
    double wMax_ = 0;
    double k_ = 0;
    double wEst_ = 0;
    Instant epochStart_{};
    bool epochValid_ = false;
};

}  // namespace zavo::netstack::tcp
