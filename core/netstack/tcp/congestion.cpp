/*
 * Sizes the congestion window from acknowledgements and losses. After reset(), onAck() grows cwnd_
 * in slow start while it is below ssthresh_, then by NewReno credit or the CUBIC curve. onLoss()
 * lowers only ssthresh_ and leaves the window to the caller through setWindow(), while onTimeout()
 * also drops the window to one segment. A CUBIC loss ends the epoch, and the next ACK in
 * congestion avoidance starts a new one from wMax_.
 */
#include "congestion.hpp"

#include <algorithm>
#include <cmath>

namespace zavo::netstack::tcp {

namespace {
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
constexpr double kRenoAlpha = 3.0 * (1.0 - kCubicBeta) / (1.0 + kCubicBeta);

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// For an MSS of 1460 the window starts at 14600 bytes, for 536 at 5360, and for 8960 at 17920. The
// maximal ssthresh_ keeps the connection in slow start until the first loss. The MSS must not be
// zero, since the CUBIC arithmetic divides by it.
void Congestion::reset(CongestionControl kind, uint32_t mss) {
    kind_ = kind;
    mss_ = mss;
    // RFC 6928 initial window.
    cwnd_ = std::min(10 * mss, std::max(2 * mss, 14600u));
    ssthresh_ = UINT32_MAX;
    avoidanceCredit_ = 0;
    wMax_ = 0;
    k_ = 0;
    wEst_ = 0;
    epochValid_ = false;
}

void Congestion::onAck(uint32_t acked, Instant now, Duration srtt) {
    if (acked == 0) return;
    if (cwnd_ < ssthresh_) {
        // Slow start with appropriate byte counting, L = 2 (RFC 3465).
        const uint64_t grown = uint64_t{cwnd_} + std::min<uint64_t>(acked, 2ull * mss_);
        cwnd_ = static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX / 2));
        return;
    }
    if (kind_ == CongestionControl::newReno) {
        avoidanceCredit_ += acked;
        // One MSS of growth for each full window of acknowledged bytes; the remainder stays as
        // credit.
        if (avoidanceCredit_ >= cwnd_) {
            avoidanceCredit_ -= cwnd_;
            if (cwnd_ < UINT32_MAX / 2) cwnd_ += mss_;
        }
        return;
    }
    cubicAvoidance(acked, now, srtt);
}

void Congestion::cubicAvoidance(uint32_t acked, Instant now, Duration srtt) {
    const double mss = mss_;
    const double cwnd = cwnd_ / mss;
    if (!epochValid_) {
        epochValid_ = true;
        epochStart_ = now;
        if (wMax_ < cwnd) {
            // No earlier loss (or the window already passed it): start on the plateau.
            wMax_ = cwnd;
            k_ = 0;
        } else {
            // K is the time in seconds the curve needs to climb back to wMax_. After a cut from
            // 100 to 70 segments it is the cube root of 30 / 0.4, about 4.2.
            k_ = std::cbrt((wMax_ - cwnd) / kCubicC);
        }
        wEst_ = cwnd;
    }
    // Adding the smoothed RTT aims at the window wanted one round trip from now.
    const double t = seconds(now - epochStart_) + seconds(srtt);
    const double wCubic = kCubicC * std::pow(t - k_, 3) + wMax_;
    // Reno-friendly estimate (RFC 9438 4.3).
    wEst_ += kRenoAlpha * (acked / mss) / cwnd;
    double target = std::clamp(wCubic, cwnd, 1.5 * cwnd);
    if (wEst_ > target) target = wEst_;
    if (target > cwnd) {
        // Each ACK adds its share of the gap, so a full window of ACKs covers about all of it.
        const double increase = (target - cwnd) / cwnd * (acked / mss) * mss;
        const double next = std::min(cwnd_ + increase, double(UINT32_MAX / 2));
        cwnd_ = std::max(cwnd_, static_cast<uint32_t>(next));
    }
}

uint32_t Congestion::onLoss(uint32_t flight, Instant now) {
    (void)now;
    if (kind_ == CongestionControl::newReno) {
        ssthresh_ = std::max(flight / 2, 2 * mss_);
    } else {
        const double cwnd = cwnd_ / double(mss_);
        // Fast convergence (RFC 9438 4.7).
        wMax_ = cwnd < wMax_ ? cwnd * (1.0 + kCubicBeta) / 2.0 : cwnd;
        const double reduced = std::max(double(flight), double(cwnd_)) * kCubicBeta;
        ssthresh_ = std::max(static_cast<uint32_t>(std::min(reduced, double(UINT32_MAX / 2))), 2 * mss_);
        epochValid_ = false;
    }
    avoidanceCredit_ = 0;
    return ssthresh_;
}

void Congestion::onTimeout(uint32_t flight, Instant now) {
    onLoss(flight, now);
    if (kind_ == CongestionControl::newReno) ssthresh_ = std::max(flight / 2, 2 * mss_);
    // Slow start then climbs from one segment back to the new ssthresh_.
    cwnd_ = mss_;
}

}  // namespace zavo::netstack::tcp
