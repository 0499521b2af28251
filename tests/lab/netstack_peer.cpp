// netstack_peer: one of our user-space stacks behind a Linux TUN, for lab
// tests against the kernel's TCP/IP.
//
//   TUN → Impairer (inbound) → LinkEndpoint::injectInbound → Stack
//   Stack → LinkEndpoint queue → OutboundReader → Impairer (outbound) → TUN
//
// Everything runs on one io_context on the main thread. The impairers are
// seeded, so a failing run can be repeated with the same faults.
//
// Modes:
//   serve  promiscuous, spoofing stack with TCP and UDP forwarders: answers
//          as any destination. TCP port 7 echoes, port 9 discards, any other
//          port speaks the transfer protocol below; UDP echoes on any port.
//          SIGUSR1 prints a status line, SIGTERM/SIGINT a final one and exits.
//   dial   owns --local addresses and opens --count concurrent connections
//          to --remote (all connected first, then used, then closed), or with
//          --udp N exchanges N datagrams with an echo server. Exits 0 only if
//          every exchange verified and no endpoint is left afterwards.
//
// Transfer protocol (the kernel side is netstack_kernel.py): the client sends
// an 8-byte big-endian count N, then its payload, then FIN. The server sends N
// bytes back while reading to the end, then a 64-byte trailer: SHA-256 of what
// it received and SHA-256 of what it sent, then FIN. The client checks both.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "zavo/awg/linux_tun.hpp"
#include "zavo/netstack/asio/adapters.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zavo::netstack;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- options

struct Options {
    std::string mode;
    // Keyed by the option's name without its leading dashes; a repeated option keeps its last
    // value.
    std::map<std::string, std::string> values;

    std::string text(const std::string& key, const std::string& fallback = "") const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    // A missing key gives the fallback, but a value that is no number makes std::stod throw. The
    // same holds for count(), and main turns the exception into exit code 2.
    double number(const std::string& key, double fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stod(it->second);
    }
    uint64_t count(const std::string& key, uint64_t fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stoull(it->second);
    }
};

// Accepts HOST:PORT and [HOST]:PORT. The brackets are for IPv6, whose own colons would make the
// split ambiguous. A missing port or a host that does not parse gives nullopt, while a port that
// is not a number throws from std::stoul.
std::optional<FullAddress> parseFullAddress(const std::string& text) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // The bounds test comes before text[close + 1] is read, so a string that ends at the
        // bracket is rejected without reading past it.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto address = Address::parse(host);
    if (!address || port.empty()) return std::nullopt;
    return FullAddress{*address, static_cast<uint16_t>(std::stoul(port))};
}

// ---------------------------------------------------------------- hashing and data

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    // The object owns its context and frees it in the destructor; a copy would free the same
    // context a second time.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
    // Finishes the digest. The context is not initialised again, so no update() may follow.
    std::array<uint8_t, 32> final() {
        std::array<uint8_t, 32> out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &length);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    char buffer[3];
    for (uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

// A seeded byte stream (splitmix64); different per connection so that
// crossed or duplicated data changes the hashes.
class Pattern {
public:
    explicit Pattern(uint64_t seed) : state_(seed) {}
    // Each 64-bit output gives eight bytes, lowest byte first. What is left of the last word is
    // thrown away, so two fills of 4 bytes differ from one fill of 8. That does no harm here,
    // since the two ends compare digests of the bytes really sent and neither regenerates the
    // stream.
    void fill(std::span<uint8_t> out) {
        std::size_t i = 0;
        while (i < out.size()) {
            uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<uint8_t>(z >> (8 * k));
        }
    }

private:
    uint64_t state_;
};

// ---------------------------------------------------------------- counters

struct Counters {
    uint64_t accepted = 0;
    uint64_t echoBytes = 0;
    uint64_t sinkBytes = 0;
    uint64_t transfersOk = 0;
    uint64_t transfersFailed = 0;
    uint64_t udpFlows = 0;
    // The serving side counts datagrams received; the dialling side counts sequence numbers tried,
    // whether echoed or not, with retries left out.
    uint64_t udpDatagrams = 0;
    uint64_t dialFailed = 0;
};
// Plain integers are enough, because the coroutines and callbacks that change them run on the one
// thread inside io.run().
Counters counters;

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give 4000 KiB.
long rssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// User plus system time since the process started; a caller that wants the cost of one phase
// subtracts two readings.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- impairment

struct Impairment {
    Duration delay{};
    double loss = 0;       // probabilities, 0..1
    double reorder = 0;
    double duplicate = 0;
    double corrupt = 0;
    bool active() const { return delay.count() > 0 || loss > 0 || reorder > 0 || duplicate > 0 || corrupt > 0; }
};

// Faults on one direction of the link. Delayed packets wait in a queue ordered
// by release time; a reordered packet skips the delay (or, without a delay,
// is held back 2 ms) so it overtakes or trails its neighbours.
class Impairer {
public:
    struct Stats {
        // Each delivered copy counts in passed, so a duplicated packet adds two there and one in
        // duplicated. Held packets are counted when they are released, not when they arrive.
        uint64_t passed = 0, dropped = 0, duplicated = 0, reordered = 0, corrupted = 0;
    };

    Impairer(asio::io_context& io, Impairment impairment, uint64_t seed, std::function<void(Packet&&)> deliver)
        : impairment_(impairment), rng_(seed), timer_(io), deliver_(std::move(deliver)) {}

    // The faults are drawn in a fixed order: loss, corruption, duplication, then reordering. Both
    // copies of a duplicated packet therefore carry the same flipped bit, but each draws its own
    // reordering. The deliver callback may run inside this call, or later from the timer.
    void push(Packet&& packet) {
        if (!impairment_.active()) {
            ++stats_.passed;
            deliver_(std::move(packet));
            return;
        }
        if (chance(impairment_.loss)) {
            ++stats_.dropped;
            return;
        }
        // The empty check protects the subtraction below: packet.size() - 1 would wrap around for
        // an empty packet.
        if (chance(impairment_.corrupt) && !packet.empty()) {
            ++stats_.corrupted;
            std::uniform_int_distribution<std::size_t> at(0, packet.size() - 1);
            std::uniform_int_distribution<int> bit(0, 7);
            packet[at(rng_)] ^= static_cast<uint8_t>(1u << bit(rng_));
        }
        int copies = 1;
        if (chance(impairment_.duplicate)) {
            ++stats_.duplicated;
            copies = 2;
        }
        for (int i = 0; i < copies; ++i) {
            Duration hold = impairment_.delay;
            if (chance(impairment_.reorder)) {
                ++stats_.reordered;
                hold = impairment_.delay.count() > 0 ? Duration::zero() : Duration(2ms);
            }
            // The last copy takes the packet by move; moving it earlier would leave the second
            // copy empty.
            Packet copy = (i + 1 == copies) ? std::move(packet) : packet;
            // A packet without a hold is delivered at once only if nothing is waiting. Otherwise
            // it is queued with a release time of now, which puts it ahead of packets due later
            // but behind those already due.
            if (hold.count() == 0 && queue_.empty()) {
                ++stats_.passed;
                deliver_(std::move(copy));
                continue;
            }
            queue_.push(Held{Clock::now() + std::chrono::duration_cast<Clock::duration>(hold), sequence_++,
                             std::make_shared<Packet>(std::move(copy))});
        }
        arm();
    }

    const Stats& stats() const { return stats_; }

private:
    struct Held {
        Clock::time_point release;
        uint64_t sequence;
        // priority_queue::top() gives const access, so the packet could not be moved out of the
        // entry directly. With a shared pointer, release() copies the pointer, pops the entry and
        // then moves the packet.
        std::shared_ptr<Packet> packet;
        // Used through std::greater, this puts the earliest release on top. The sequence number
        // breaks ties, so packets due at the same instant keep their arrival order.
        bool operator>(const Held& other) const {
            return release != other.release ? release > other.release : sequence > other.sequence;
        }
    };

    // A probability of zero draws nothing from the generator. The faults a seed produces thus
    // depend on which options are switched on, and repeating a run takes the same options as well
    // as the same seed.
    bool chance(double p) { return p > 0 && unit_(rng_) < p; }

    // One timer serves the whole queue and is set for its earliest entry. If the timer is already
    // set for that time or sooner, it stays. If a packet due sooner arrives, say one without a
    // hold while the timer waits for one 50 ms away, expires_at() cancels the old wait and a new
    // one starts.
    void arm() {
        if (queue_.empty()) return;
        const auto next = queue_.top().release;
        if (armed_ && armedFor_ <= next) return;
        armed_ = true;
        armedFor_ = next;
        timer_.expires_at(next);
        timer_.async_wait([this](std::error_code ec) {
            // A cancelled wait must leave armed_ alone, because arm() has already set it for the
            // wait that replaced this one.
            if (ec) return;
            armed_ = false;
            release();
        });
    }

    // The time is read once, so packets that fall due while the loop delivers are left to the
    // timer that arm() sets at the end. Each entry is popped before its delivery, which keeps the
    // queue consistent if the callback leads to another push().
    void release() {
        const auto now = Clock::now();
        while (!queue_.empty() && queue_.top().release <= now) {
            auto packet = queue_.top().packet;
            queue_.pop();
            ++stats_.passed;
            deliver_(std::move(*packet));
        }
        arm();
    }

    Impairment impairment_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    asio::steady_timer timer_;
    std::function<void(Packet&&)> deliver_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> queue_;
    uint64_t sequence_ = 0;
    bool armed_ = false;
    Clock::time_point armedFor_{};
    Stats stats_;
};

// ---------------------------------------------------------------- small coroutine helpers

// Waits until `pending` tasks called done(); tasks run detached.
class Join {
public:
    explicit Join(asio::any_io_executor executor, int pending) : timer_(std::move(executor)), pending_(pending) {}
    // One failure makes the whole result false for good. The last task to report wakes the waiter
    // by cancelling the timer.
    void done(bool ok) {
        ok_ = ok_ && ok;
        if (--pending_ <= 0) timer_.cancel();
    }
    void add() { ++pending_; }
    awaitable<bool> wait() {
        // The timer never expires by itself and serves as a signal. Testing the count first means
        // that tasks which finished before wait() cause no wait at all. as_tuple turns the
        // cancellation into a returned error code; without it the wake-up would arrive as an
        // exception.
        while (pending_ > 0) {
            timer_.expires_at(Clock::time_point::max());
            co_await timer_.async_wait(asio::experimental::as_tuple(use_awaitable));
        }
        co_return ok_;
    }

private:
    asio::steady_timer timer_;
    int pending_;
    bool ok_ = true;
};

awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::experimental::as_tuple(use_awaitable));
}

// Fills the whole span or returns false. The end of the stream before the last byte counts as a
// failure, and what was read until then stays in the span.
awaitable<bool> readExactly(StreamConnection& c, std::span<uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto [ec, n] = co_await c.read(out.subspan(got));
        if (ec) co_return false;
        got += n;
    }
    co_return true;
}

// Sends `count` bytes of `seed`'s pattern; the digest of what went out lands in `digest`.
awaitable<bool> sendPattern(std::shared_ptr<StreamConnection> c, uint64_t count, uint64_t seed,
                            std::array<uint8_t, 32>& digest) {
    Pattern pattern(seed);
    Sha256 hash;
    std::vector<uint8_t> block(64 * 1024);
    uint64_t sent = 0;
    bool ok = true;
    while (sent < count) {
        const auto chunk = std::span(block).first(static_cast<std::size_t>(std::min<uint64_t>(block.size(), count - sent)));
        pattern.fill(chunk);
        // The whole chunk is hashed before it is written, so the digest is right only if write()
        // sends all of it whenever it reports no error. After an error the digest may cover bytes
        // that never left, and the false result tells the caller to ignore it.
        hash.update(chunk);
        auto [ec, n] = co_await c->write(chunk);
        if (ec) {
            ok = false;
            break;
        }
        sent += n;
    }
    digest = hash.final();
    co_return ok;
}

// ---------------------------------------------------------------- serve

awaitable<void> serveEcho(std::shared_ptr<StreamConnection> c) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await c->read(buffer);
        if (ec) break;
        auto [wec, written] = co_await c->write(std::span(buffer).first(n));
        // Counted before the error is tested, so the bytes of a partly completed write are
        // included.
        counters.echoBytes += written;
        if (wec) break;
    }
    c->close();
}

awaitable<void> serveSink(std::shared_ptr<StreamConnection> c) {
    std::vector<uint8_t> buffer(256 * 1024);
    // The end of the stream and a real error leave the loop the same way; the sink does not tell
    // them apart.
    for (;;) {
        auto [ec, n] = co_await c->read(buffer);
        if (ec) break;
        counters.sinkBytes += n;
    }
    c->close();
}

// The server half of the transfer protocol. After the count has arrived, a second coroutine sends
// the pattern while this one reads and hashes until the client's FIN. The trailer may go out only
// when both are done, since it holds the digests of both directions and has to follow the last
// payload byte.
awaitable<void> serveTransfer(std::shared_ptr<StreamConnection> c, uint64_t seed) {
    const auto executor = co_await asio::this_coro::executor;
    // The deadline covers just the eight-byte count, so a connection that opens and stays silent
    // is dropped after 30 seconds. It is lifted below because the transfer itself may take any
    // length of time.
    c->setReadDeadline(Clock::now() + 30s);
    std::array<uint8_t, 8> header{};
    if (!co_await readExactly(*c, header)) {
        ++counters.transfersFailed;
        c->close();
        co_return;
    }
    c->setReadDeadline(std::nullopt);
    uint64_t toSend = 0;
    // Big-endian: the header 00 00 00 00 00 00 01 00 asks for 256 bytes.
    for (uint8_t b : header) toSend = toSend << 8 | b;

    auto join = std::make_shared<Join>(executor, 1);
    // The sending coroutine writes here by reference, so from the spawn on this function must not
    // return before join->wait() has finished.
    std::array<uint8_t, 32> sentDigest{};
    asio::co_spawn(
        executor,
        [c, toSend, seed, join, &sentDigest]() -> awaitable<void> {
            join->done(co_await sendPattern(c, toSend, seed, sentDigest));
        },
        asio::detached);

    Sha256 received;
    std::vector<uint8_t> buffer(256 * 1024);
    std::error_code ec;
    while (!ec) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await c->read(buffer);
        // Hashed before the loop tests ec, so bytes that arrive together with an error code would
        // still be counted.
        received.update(std::span(buffer).first(n));
    }
    const bool sentOk = co_await join->wait();
    // Reading is meant to end in endOfStream; any other code, such as that of a reset, means the
    // payload may be incomplete.
    if (ec != Errc::endOfStream || !sentOk) {
        ++counters.transfersFailed;
        c->close();
        co_return;
    }
    std::array<uint8_t, 64> trailer{};
    const auto gotDigest = received.final();
    std::memcpy(trailer.data(), gotDigest.data(), 32);
    std::memcpy(trailer.data() + 32, sentDigest.data(), 32);
    auto [wec, n] = co_await c->write(trailer);
    if (wec) {
        ++counters.transfersFailed;
    } else {
        // Success here means that the trailer was written. Whether the digests agree is decided by
        // the client.
        ++counters.transfersOk;
    }
    c->close();
}

awaitable<void> serveDatagrams(std::shared_ptr<DatagramConnection> c, Clock::duration idle) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Renewed before each read, so a flow ends when no datagram has come for the idle time.
        // UDP has no end of stream, and without this the loop would keep its endpoint for good.
        c->setReadDeadline(Clock::now() + idle);
        auto [ec, n] = co_await c->read(buffer);
        if (ec) break;
        ++counters.udpDatagrams;
        co_await c->write(std::span(buffer).first(n));
    }
    c->close();
}

// ---------------------------------------------------------------- dial

struct DialPlan {
    FullAddress remote;
    uint64_t count = 1;
    uint64_t sendBytes = 0;
    uint64_t recvBytes = 0;
    uint64_t seed = 1;
    Clock::duration connectTimeout = 30s;
    // How long the connections stay open and idle between the last connect and the first transfer.
    Clock::duration hold{};
};

// The client half of the transfer protocol; true when both digests match.
awaitable<bool> transferClient(std::shared_ptr<StreamConnection> c, const DialPlan& plan, uint64_t seed) {
    const auto executor = co_await asio::this_coro::executor;
    std::array<uint8_t, 8> header{};
    // Writes the wanted byte count with its highest byte first. For 256, i = 6 shifts by 8 and
    // stores 1, and the other bytes are 0.
    for (int i = 0; i < 8; ++i) header[static_cast<std::size_t>(i)] = static_cast<uint8_t>(plan.recvBytes >> (56 - 8 * i));
    // Returning here is possible without a join because the sending coroutine has not been started
    // yet.
    if (auto [ec, n] = co_await c->write(header); ec) co_return false;

    auto join = std::make_shared<Join>(executor, 1);
    std::array<uint8_t, 32> sentDigest{};
    asio::co_spawn(
        executor,
        [c, &plan, seed, join, &sentDigest]() -> awaitable<void> {
            const bool ok = co_await sendPattern(c, plan.sendBytes, seed, sentDigest);
            // Closes just the sending direction. The server reads until this FIN before it sends
            // its trailer, so without it both sides would wait for each other. It is sent after a
            // failed pattern too.
            c->closeWrite();
            join->done(ok);
        },
        asio::detached);

    Sha256 received;
    std::vector<uint8_t> trailer;
    std::vector<uint8_t> buffer(256 * 1024);
    uint64_t total = 0;
    std::error_code ec;
    while (!ec) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await c->read(buffer);
        auto data = std::span(buffer).first(n);
        // Splits a read that spans the end of the payload. With 100 bytes expected, 90 already
        // read and 74 arriving, 10 go to the hash and 64 to the trailer. The comparison keeps the
        // unsigned subtraction from wrapping once total has passed recvBytes.
        const auto payload = static_cast<std::size_t>(std::min<uint64_t>(n, plan.recvBytes > total ? plan.recvBytes - total : 0));
        received.update(data.first(payload));
        trailer.insert(trailer.end(), data.begin() + static_cast<std::ptrdiff_t>(payload), data.end());
        total += n;
        // More than 64 bytes after the payload can no longer be a valid trailer. ec is still clear
        // at this point, so the test below reports a failure.
        if (trailer.size() > 64) break;
    }
    // Needed on the failing paths as well: the sending coroutine still holds a reference to
    // sentDigest in this frame.
    const bool sentOk = co_await join->wait();
    if (ec != Errc::endOfStream || !sentOk || trailer.size() != 64) {
        std::fprintf(stderr, "transfer %s: %s, sent %s, trailer %zu bytes\n", c->id().remote().toString().c_str(),
                     ec.message().c_str(), sentOk ? "ok" : "failed", trailer.size());
        co_return false;
    }
    const auto gotDigest = received.final();
    // The trailer is written from the server's view. Its first half digests what the server
    // received and is compared with what was sent here; its second half digests what the server
    // sent.
    const bool theyGotOurs = std::memcmp(trailer.data(), sentDigest.data(), 32) == 0;
    const bool weGotTheirs = std::memcmp(trailer.data() + 32, gotDigest.data(), 32) == 0;
    if (!theyGotOurs || !weGotTheirs) {
        std::fprintf(stderr, "transfer %s: digest mismatch (sent %s, received %s)\n",
                     c->id().remote().toString().c_str(), theyGotOurs ? "ok" : "BAD", weGotTheirs ? "ok" : "BAD");
        co_return false;
    }
    if (plan.count == 1) {
        std::printf("transfer sent %" PRIu64 " sha256 %s received %" PRIu64 " sha256 %s\n", plan.sendBytes,
                    hex(sentDigest).c_str(), plan.recvBytes, hex(gotDigest).c_str());
    }
    co_return true;
}

// A gate many coroutines wait on until open().
class Gate {
public:
    explicit Gate(asio::any_io_executor executor) : timer_(std::move(executor)) {}
    void open() {
        open_ = true;
        timer_.cancel();
    }
    awaitable<void> wait() {
        while (!open_) {
            timer_.expires_at(Clock::time_point::max());
            co_await timer_.async_wait(asio::experimental::as_tuple(use_awaitable));
        }
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

// Works in phases. Each task dials and then waits at the gate; once every dial has succeeded or
// failed, memory use is printed, the optional hold passes, and the gate opens for the transfers.
// The tasks refer to locals of this frame, which stay alive because the function returns only
// after each task has reported to the join.
awaitable<bool> dialMany(Stack& stack, const DialPlan& plan) {
    const auto executor = co_await asio::this_coro::executor;
    auto join = std::make_shared<Join>(executor, static_cast<int>(plan.count));
    auto gate = std::make_shared<Gate>(executor);
    uint64_t settled = 0;
    uint64_t connected = 0;
    const long rssBefore = rssKiB();
    for (uint64_t i = 0; i < plan.count; ++i) {
        asio::co_spawn(
            executor,
            [&, i, join, gate]() -> awaitable<void> {
                auto [ec, c] = co_await dialTCP(executor, stack, plan.remote, Clock::now() + plan.connectTimeout);
                // Failed dials count as settled too; otherwise the wait below would never end
                // after a single failure.
                ++settled;
                if (ec) {
                    ++counters.dialFailed;
                    std::fprintf(stderr, "dial %s: %s\n", plan.remote.toString().c_str(), ec.message().c_str());
                    join->done(false);
                    co_return;
                }
                ++connected;
                co_await gate->wait();
                // Gives each connection its own pattern: with seed 1, connection 2 uses 1000005.
                // Runs with neighbouring seeds do not share a pattern as long as they open at most
                // 1000003 connections.
                const bool ok = co_await transferClient(c, plan, plan.seed * 1000003 + i);
                ok ? ++counters.transfersOk : ++counters.transfersFailed;
                c->close();
                join->done(ok);
            },
            asio::detached);
    }
    while (settled < plan.count) co_await sleepFor(10ms);
    std::printf("connected %" PRIu64 " of %" PRIu64 " (tcp endpoints %zu), rss %ld KiB, +%ld KiB, %.1f KiB per connection\n",
                connected, plan.count, stack.tcpEndpointCount(), rssKiB(), rssKiB() - rssBefore,
                connected ? static_cast<double>(rssKiB() - rssBefore) / static_cast<double>(connected) : 0.0);
    std::fflush(stdout);
    if (plan.hold.count() > 0) co_await sleepFor(plan.hold);
    gate->open();
    co_return co_await join->wait();
}

awaitable<bool> dialDatagrams(Stack& stack, const DialPlan& plan, uint64_t datagrams) {
    const auto executor = co_await asio::this_coro::executor;
    auto [ec, c] = dialUDP(executor, stack, plan.remote);
    if (ec) {
        std::fprintf(stderr, "udp dial %s: %s\n", plan.remote.toString().c_str(), ec.message().c_str());
        co_return false;
    }
    Pattern pattern(plan.seed);
    std::vector<uint8_t> buffer(65536);
    uint64_t answered = 0;
    for (uint32_t seq = 0; seq < datagrams; ++seq) {
        // Sizes run from 4 to 1203 bytes: sequence 0 gives 4, 1 gives 41, and 33 wraps around to
        // 25. The first four bytes hold the sequence number, which keeps even short datagrams
        // distinct.
        std::vector<uint8_t> datagram(4 + (seq * 37u) % 1200u);
        for (int k = 0; k < 4; ++k) datagram[static_cast<std::size_t>(k)] = static_cast<uint8_t>(seq >> (24 - 8 * k));
        pattern.fill(std::span(datagram).subspan(4));
        bool matched = false;
        for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
            co_await c->write(datagram);
            // Set once per attempt and not per read, so a stream of late echoes cannot extend the
            // wait.
            c->setReadDeadline(Clock::now() + 500ms);
            for (;;) {
                auto [rec, n] = co_await c->read(buffer);
                if (rec) break;
                if (n == datagram.size() && std::equal(datagram.begin(), datagram.end(), buffer.begin())) {
                    matched = true;
                    break;
                }
                // An older echo (duplicated or late): keep waiting for ours.
            }
        }
        if (matched) ++answered;
        ++counters.udpDatagrams;
    }
    c->close();
    std::printf("udp %" PRIu64 " of %" PRIu64 " datagrams echoed intact\n", answered, datagrams);
    co_return answered == datagrams;
}

// ---------------------------------------------------------------- the peer

class Peer {
public:
    // Connects the TUN, the two impairers and the stack. The directions get different generators
    // from one seed: seed 1 gives 3 and 4, seed 2 gives 5 and 6, so neither the directions nor
    // neighbouring runs share a fault sequence.
    Peer(asio::io_context& io, const Options& options, std::unique_ptr<zavo::awg::LinuxTun> tun)
        : tun_(std::move(tun)),
          link_(options.count("queue", 4096), options.count("mtu", tun_->mtu())),
          stack_(stackOptions(options)),
          toStack_(io, impairment(options), options.count("seed", 1) * 2 + 1,
                   [this](Packet&& p) { inject(std::move(p)); }),
          toTun_(io, impairment(options), options.count("seed", 1) * 2 + 2,
                 [this](Packet&& p) { writeTun(p); }),
          reader_(io.get_executor(), link_) {
        stack_.createNIC(1, link_);
        // Default routes for IPv4 and IPv6, both through interface 1, so the stack can answer any
        // address.
        stack_.setRouteTable({{*Address::parse("0.0.0.0"), 0, 1}, {*Address::parse("::"), 0, 1}});
        buffers_.resize(64);
        for (auto& b : buffers_) b.resize(std::max<std::size_t>(link_.mtu(), 1500) + zavo::awg::kTunHeaderSize + 64);
        // The views point into buffers_, so neither the list nor its buffers may be resized after
        // this.
        views_.assign(buffers_.begin(), buffers_.end());
        sizes_.resize(buffers_.size());
        staging_.resize(65536 + zavo::awg::kTunHeaderSize);
        driver_.emplace(io.get_executor(), stack_);
        // Reading starts only now because readTun() uses the buffers, views and sizes prepared
        // above.
        tun_->start([this] { readTun(); }, nullptr);
        asio::co_spawn(io, pumpOut(), asio::detached);
    }

    ~Peer() {
        reader_.cancel();
        // Drops the driver while the stack is still open; left to member destruction, it would go
        // only after close().
        driver_.reset();
        stack_.close();
    }

    Stack& stack() { return stack_; }

    void status(const char* label) {
        const auto& s = stack_.stats();
        const auto& in = toStack_.stats();
        const auto& out = toTun_.stats();
        std::printf(
            "%s tcp_endpoints=%zu udp_endpoints=%zu accepted=%" PRIu64 " transfers_ok=%" PRIu64
            " transfers_failed=%" PRIu64 " dial_failed=%" PRIu64 " echo_bytes=%" PRIu64 " sink_bytes=%" PRIu64
            " udp_flows=%" PRIu64 " udp_datagrams=%" PRIu64 " malformed=%" PRIu64 " link_dropped=%" PRIu64
            " resets_sent=%" PRIu64 " forwarder_ignored=%" PRIu64 " in_passed=%" PRIu64 " in_dropped=%" PRIu64
            " in_dup=%" PRIu64 " in_reordered=%" PRIu64 " out_passed=%" PRIu64 " out_dropped=%" PRIu64
            " out_dup=%" PRIu64 " out_reordered=%" PRIu64 " cpu_s=%.3f rss_kib=%ld\n",
            label, stack_.tcpEndpointCount(), stack_.udpEndpointCount(), counters.accepted, counters.transfersOk,
            counters.transfersFailed, counters.dialFailed, counters.echoBytes, counters.sinkBytes, counters.udpFlows,
            counters.udpDatagrams, s.malformed, s.linkDropped, s.tcpResetsSent, s.tcpForwarderIgnored, in.passed,
            in.dropped, in.duplicated, in.reordered, out.passed, out.dropped, out.duplicated, out.reordered,
            cpuSeconds(), rssKiB());
        // Standard output is fully buffered when it is a pipe, and a script waiting for this line
        // would not see it without the flush.
        std::fflush(stdout);
    }

private:
    static StackOptions stackOptions(const Options& options) {
        StackOptions o;
        o.seed = options.count("seed", 1);
        o.tcpConfig.timeWait = std::chrono::milliseconds(options.count("time-wait-ms", 60000));
        // The stack's own buffer sizes stay in force unless the option is given. One value then
        // sets both directions: 64 means 65536 bytes each.
        if (options.values.count("buffer-kib")) {
            o.tcpConfig.receiveBufferSize = options.count("buffer-kib", 0) * 1024;
            o.tcpConfig.sendBufferSize = options.count("buffer-kib", 0) * 1024;
        }
        return o;
    }

    // Both directions get the same settings, so --delay-ms 20 adds about 40 ms to a round trip.
    // Fractions of a millisecond are kept by going through microseconds: 0.5 becomes 500. The
    // fault rates are percentages on the command line and probabilities here, so 1 becomes 0.01.
    static Impairment impairment(const Options& options) {
        Impairment i;
        i.delay = std::chrono::microseconds(static_cast<int64_t>(options.number("delay-ms", 0) * 1000));
        i.loss = options.number("loss", 0) / 100;
        i.reorder = options.number("reorder", 0) / 100;
        i.duplicate = options.number("duplicate", 0) / 100;
        i.corrupt = options.number("corrupt", 0) / 100;
        return i;
    }

    void inject(Packet&& packet) {
        if (packet.empty()) return;
        // The upper four bits of the first byte are the IP version: 0x60 gives 6, 0x45 gives 4.
        // Any other value, for instance after a corrupted first byte, is handed on as IPv4. The
        // empty check above has to come first, since this reads packet[0].
        const uint16_t protocol = (packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4;
        link_.injectInbound(protocol, std::move(packet));
    }

    // A bounded number of batches per wake-up, so the stack's answers get out
    // between bursts; the TUN watcher fires again while data is waiting.
    static constexpr int kReadRounds = 4;
    void readTun() {
        for (int round = 0; round < kReadRounds; ++round) {
            const int n = tun_->read(views_, sizes_, zavo::awg::kTunHeaderSize);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                const auto& b = buffers_[static_cast<std::size_t>(i)];
                const auto begin = b.begin() + static_cast<std::ptrdiff_t>(zavo::awg::kTunHeaderSize);
                // The packet is copied out because the next read reuses the buffer. Its data
                // begins after the space reserved for the TUN header.
                toStack_.push(Packet(begin, begin + static_cast<std::ptrdiff_t>(sizes_[static_cast<std::size_t>(i)])));
            }
            // A batch that did not fill all 64 buffers is taken as the end of the waiting data,
            // which saves a read that would find nothing.
            if (static_cast<std::size_t>(n) < buffers_.size()) return;
        }
    }

    // Copies the packet behind the room that the TUN header needs, because write() expects that
    // space in front of the data. A packet too large for the staging buffer is dropped. One buffer
    // is enough, as each write is issued before the next packet is copied in.
    void writeTun(const Packet& packet) {
        if (packet.size() + zavo::awg::kTunHeaderSize > staging_.size()) return;
        std::memcpy(staging_.data() + zavo::awg::kTunHeaderSize, packet.data(), packet.size());
        const zavo::awg::MutableByteView view(staging_.data(), packet.size() + zavo::awg::kTunHeaderSize);
        tun_->write(std::span(&view, 1), zavo::awg::kTunHeaderSize);
    }

    // Carries the stack's packets to the outbound impairer for as long as next() returns one; an
    // empty result ends the coroutine.
    awaitable<void> pumpOut() {
        while (auto packet = co_await reader_.next()) toTun_.push(std::move(*packet));
    }

    // The order of these members matters. link_ takes its default MTU from tun_, so tun_ has to be
    // built first, and members are destroyed in reverse, so the reader and the stack are gone
    // before the link they work on.
    std::unique_ptr<zavo::awg::LinuxTun> tun_;
    LinkEndpoint link_;
    Stack stack_;
    Impairer toStack_;
    Impairer toTun_;
    OutboundReader reader_;
    std::optional<StackDriver> driver_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<zavo::awg::MutableByteView> views_;
    std::vector<std::size_t> sizes_;
    std::vector<uint8_t> staging_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: netstack_peer serve|dial --tun NAME [--mtu N] [--seed N] [--delay-ms D] [--loss %%]\n"
                 "         [--reorder %%] [--duplicate %%] [--corrupt %%] [--time-wait-ms T] [--buffer-kib K]\n"
                 "       serve: [--udp-idle-ms T]\n"
                 "       dial:  --local A[,B] --remote HOST:PORT [--count K] [--send BYTES] [--recv BYTES]\n"
                 "              [--hold-ms H] [--connect-timeout-ms T] [--udp DATAGRAMS] [--drain-ms T]\n");
    return 2;
}

// Accepts connections and datagrams for any destination and starts one coroutine for each TCP
// connection or UDP flow. The forwarder callbacks refer to locals of this function, which is why
// io.run() is called here and not by the caller.
int runServe(asio::io_context& io, Peer& peer, const Options& options) {
    Stack& stack = peer.stack();
    // Promiscuous mode takes in packets for addresses the stack does not own, and spoofing lets it
    // reply from those addresses; answering as any destination needs both.
    stack.setPromiscuousMode(1, true);
    stack.setSpoofing(1, true);
    const uint64_t seed = options.count("seed", 1);
    uint64_t connectionIndex = 0;
    stack.setTCPForwarder(256, [&](std::shared_ptr<TCPForwarderRequest> request) {
        const uint16_t port = request->id().localPort;
        auto endpoint = request->createEndpoint();
        // Completed before the endpoint is tested, so the request is also finished when no
        // endpoint could be created.
        request->complete(false);
        if (!endpoint) return;
        ++counters.accepted;
        auto c = std::make_shared<StreamConnection>(io.get_executor(), std::move(endpoint));
        if (port == 7) {
            asio::co_spawn(io, serveEcho(c), asio::detached);
        } else if (port == 9) {
            asio::co_spawn(io, serveSink(c), asio::detached);
        } else {
            // Each transfer gets its own pattern: with seed 1 the connections use 7919, 7920 and
            // so on.
            asio::co_spawn(io, serveTransfer(c, seed * 7919 + connectionIndex++), asio::detached);
        }
    });
    const auto idle = std::chrono::milliseconds(options.count("udp-idle-ms", 2000));
    stack.setUDPForwarder([&](UDPForwarderRequest& request) {
        auto endpoint = request.createEndpoint();
        if (!endpoint) return;
        ++counters.udpFlows;
        asio::co_spawn(io, serveDatagrams(std::make_shared<DatagramConnection>(io.get_executor(), endpoint), idle),
                       asio::detached);
    });

    asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
    // A signal_set wait fires once, so the handler has to start the next wait itself after
    // SIGUSR1. It is a named std::function so that it can pass itself on.
    std::function<void(std::error_code, int)> onSignal = [&](std::error_code ec, int signal) {
        if (ec) return;
        if (signal == SIGUSR1) {
            peer.status("status");
            signals.async_wait(onSignal);
            return;
        }
        // Makes run() return without waiting for open connections; the final status line shows how
        // many endpoints were left.
        io.stop();
    };
    signals.async_wait(onSignal);
    std::printf("ready\n");
    std::fflush(stdout);
    io.run();
    peer.status("final");
    return 0;
}

int runDial(asio::io_context& io, Peer& peer, const Options& options) {
    Stack& stack = peer.stack();
    std::string locals = options.text("local");
    for (std::size_t start = 0; start < locals.size();) {
        auto end = locals.find(',', start);
        if (end == std::string::npos) end = locals.size();
        auto address = Address::parse(locals.substr(start, end - start));
        if (!address) return usage();
        // Prefix 128 or 32 adds the single address and no subnet around it.
        stack.addAddress(1, *address, address->v6 ? 128 : 32);
        start = end + 1;
    }
    auto remote = parseFullAddress(options.text("remote"));
    if (!remote) return usage();
    DialPlan plan;
    plan.remote = *remote;
    plan.count = options.count("count", 1);
    plan.sendBytes = options.count("send", 0);
    plan.recvBytes = options.count("recv", 0);
    plan.seed = options.count("seed", 1);
    plan.connectTimeout = std::chrono::milliseconds(options.count("connect-timeout-ms", 30000));
    plan.hold = std::chrono::milliseconds(options.count("hold-ms", 0));
    const uint64_t datagrams = options.count("udp", 0);
    // How long closed connections may take to disappear. The default time-wait of the stack is
    // 60000 ms, longer than the 15000 ms here, so a dial run may need a smaller --time-wait-ms to
    // end with no endpoints.
    const auto drainLimit = std::chrono::milliseconds(options.count("drain-ms", 15000));

    bool ok = false;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            const auto start = Clock::now();
            const double cpuStart = cpuSeconds();
            ok = datagrams > 0 ? co_await dialDatagrams(stack, plan, datagrams) : co_await dialMany(stack, plan);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("exchange %s in %.2f s, cpu %.2f s\n", ok ? "ok" : "FAILED", seconds, cpuSeconds() - cpuStart);
            // Closed connections finish their handshakes and TIME_WAIT inside the stack.
            const auto deadline = Clock::now() + drainLimit;
            while ((stack.tcpEndpointCount() > 0 || stack.udpEndpointCount() > 0) && Clock::now() < deadline) {
                co_await sleepFor(20ms);
            }
            // Tells a run that got to its end from one cut off by a signal, which must not exit
            // with 0.
            finished = true;
            // The pending signal wait and the peer's own coroutine would otherwise keep run() from
            // returning.
            io.stop();
        },
        asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code ec, int) {
        if (!ec) io.stop();
    });
    io.run();
    peer.status("final");
    const bool clean = stack.tcpEndpointCount() == 0 && stack.udpEndpointCount() == 0;
    if (!clean) std::printf("endpoints left behind\n");
    return finished && ok && clean ? 0 : 1;
}

}  // namespace

// Arguments after the mode are read as name and value pairs: --mtu 1400 is stored under "mtu".
// Numbers are converted only when an option is used, so a bad one may surface while the peer is
// being set up or when the mode starts.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    Options options;
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        options.values[argv[i] + 2] = argv[i + 1];
    }
    if (options.mode != "serve" && options.mode != "dial") return usage();
    if (options.text("tun").empty()) return usage();
    try {
        // The hint of 1 tells asio that a single thread runs this context, the rule that lets the
        // rest of the program do without locks.
        asio::io_context io(1);
        std::string error;
        auto tun = zavo::awg::LinuxTun::create(io, options.text("tun"), error);
        if (!tun) {
            std::fprintf(stderr, "netstack_peer: %s\n", error.c_str());
            return 1;
        }
        // Declared after io and so destroyed before it, which the peer's timers and TUN watcher
        // need.
        Peer peer(io, options, std::move(tun));
        return options.mode == "serve" ? runServe(io, peer, options) : runDial(io, peer, options);
    } catch (const std::exception& e) {
        // Only bad command-line numbers get here (std::stoull and friends).
        std::fprintf(stderr, "netstack_peer: %s\n", e.what());
        return 2;
    }
}
