// Two endpoints over a seeded in-memory link that loses, reorders and
// duplicates segments: several MB each way, then an orderly close.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "harness.hpp"

namespace zavo::netstack::tcp::test {
namespace {

// Connects two endpoints through a simulated link and runs both in virtual time until neither
// packets nor timers remain. An endpoint emits through its Side into Link::send, which drops,
// copies or delays the segment and queues it by arrival time; step() then either delivers the
// earliest packet or fires the timers. After every step pump() plays the application on both ends,
// writing, reading and closing. Both sides share one clock, one timer queue and one random
// generator, so the order of events decides which packet gets which draw.
struct InFlight {
    Instant due;
    int to;  // 0 = client, 1 = server
    wire::TCPRepr segment;
    std::vector<uint8_t> payload;
};

struct LinkOptions {
    double loss = 0.0;
    double duplicate = 0.0;
    Duration delay = 5ms;
    Duration jitter = 0ms;
    CongestionControl congestion = CongestionControl::cubic;
    bool sack = true;
    bool timestamps = true;
    uint32_t clientIss = 1000;
    uint32_t serverIss = 2000;
    uint64_t seed = 7;
};

class Link {
public:
    class Side : public Host {
    public:
        Side(Link& link, int index) : link_(link), index_(index) {}
        Instant now() const override { return link_.clock.now(); }
        TimerQueue& timers() override { return link_.queue; }
        bool output(const FlowId&, const wire::TCPRepr& segment) override {
            link_.send(1 - index_, segment);
            // A lost segment also counts as sent: the sender learns of the loss only through
            // missing ACKs.
            return true;
        }
        uint32_t initialSequence(const FlowId&) override { return iss; }
        uint16_t maxSegmentSize(const FlowId&) const override { return 1460; }
        void released(Endpoint&) override { ++releases; }
        uint32_t iss = 0;
        int releases = 0;

    private:
        Link& link_;
        int index_;
    };

    explicit Link(const LinkOptions& options) : options_(options), random_(options.seed) {
        sides[0].iss = options.clientIss;
        sides[1].iss = options.serverIss;
    }

    void send(int to, const wire::TCPRepr& segment) {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        if (coin(random_) < options_.loss) return;
        const int copies = coin(random_) < options_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            // Each copy draws its own jitter, so a later packet can overtake an earlier one.
            // Without jitter, packets with equal arrival times keep their order, because a
            // multimap inserts equal keys behind one another.
            const auto jitter = options_.jitter.count() > 0
                                    ? Duration(std::uniform_int_distribution<int64_t>(0, options_.jitter.count())(random_))
                                    : Duration::zero();
            InFlight packet{clock.now() + options_.delay + jitter, to, segment,
                            std::vector<uint8_t>(segment.payload.begin(), segment.payload.end())};
            packet.segment.payload = {};
            inFlight.emplace(packet.due, std::move(packet));
        }
    }

    // Runs one event (a delivery or a timer); false when nothing is left.
    bool step() {
        const auto timer = queue.nextDeadline();
        const bool haveTimer = timer.has_value();
        if (inFlight.empty() && !haveTimer) return false;
        // At a tie the packet goes first, so an ACK arriving just at the retransmission deadline
        // can still stop the timer.
        if (!inFlight.empty() && (!haveTimer || inFlight.begin()->first <= *timer)) {
            // The node leaves the map before delivery because the endpoint's reply adds to
            // inFlight, and it keeps the payload alive throughout the call.
            auto node = inFlight.extract(inFlight.begin());
            auto& packet = node.mapped();
            clock.set(std::max(clock.now(), packet.due));
            packet.segment.payload = packet.payload;
            deliver(packet.to, packet.segment);
        } else {
            clock.set(std::max(clock.now(), *timer));
            queue.fire(clock.now());
        }
        return true;
    }

    void deliver(int to, const wire::TCPRepr& segment) {
        auto& endpoint = endpoints[to];
        if (!endpoint) {
            // The first plain SYN creates the server endpoint. Anything else for an end that does
            // not exist yet is dropped, as if the link had lost it.
            if (to == 1 && segment.flags == kSYN) {
                FlowId id = testFlow();
                endpoint = Endpoint::accept(sides[1], config(), id, segment);
            }
            return;
        }
        endpoint->handleSegment(segment);
    }

    Config config() const {
        Config config;
        config.congestion = options_.congestion;
        config.sack = options_.sack;
        config.timestamps = options_.timestamps;
        // The 3 MB transfer is 12 times this 256 KB, so the sender cannot buffer it all and
        // depends on the reader to drain.
        config.receiveBufferSize = 256 << 10;
        config.sendBufferSize = 256 << 10;
        config.timeWait = 2s;
        return config;
    }

    ManualClock clock;
    TimerQueue queue;
    // Each Side refers to this Link, so the object must stay where it was built.
    std::array<Side, 2> sides{Side(*this, 0), Side(*this, 1)};
    std::array<std::shared_ptr<Endpoint>, 2> endpoints;
    std::multimap<Instant, InFlight> inFlight;

private:
    LinkOptions options_;
    std::mt19937_64 random_;
};

struct Transfer {
    std::vector<uint8_t> outgoing;
    std::size_t written = 0;
    std::vector<uint8_t> incoming;
    bool shut = false;
    bool closed = false;
};

// Called after each step and picks up where it left off. write() may take only part of a chunk,
// and 0 ends the attempt for now, so written remembers the position for the next call.
void pump(Endpoint& endpoint, Transfer& transfer) {
    if (transfer.closed) return;
    if (endpoint.state() == State::synSent || endpoint.state() == State::synReceived) return;
    while (transfer.written < transfer.outgoing.size()) {
        const auto chunk = std::span<const uint8_t>(transfer.outgoing).subspan(transfer.written);
        const std::size_t taken = endpoint.write(chunk.first(std::min<std::size_t>(chunk.size(), 100000)));
        if (taken == 0) break;
        transfer.written += taken;
    }
    // shutdownWrite() must come after the last byte is accepted, and shut keeps it to one call.
    if (transfer.written == transfer.outgoing.size() && !transfer.shut) {
        endpoint.shutdownWrite();
        transfer.shut = true;
    }
    std::array<uint8_t, 16384> buffer;
    while (std::size_t count = endpoint.read(buffer)) transfer.incoming.insert(transfer.incoming.end(), buffer.begin(), buffer.begin() + count);
    // Reading comes first, so the incoming data is collected before close(). An end closes only
    // when the peer's stream has ended and its own has been shut.
    if (endpoint.readClosed() && transfer.shut) {
        endpoint.close();
        transfer.closed = true;
    }
}

struct LinkCase {
    const char* name;
    LinkOptions options;
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, MovesMegabytesBothWaysAndClosesCleanly) {
    const auto& options = GetParam().options;
    Link link(options);
    Transfer client;
    client.outgoing = pattern(3 << 20, 1);
    Transfer server;
    server.outgoing = pattern(2 << 20, 99);
    link.endpoints[0] = Endpoint::connect(link.sides[0], link.config(), testFlow());
    const Instant start = link.clock.now();
    int steps = 0;
    // step() returning false is the normal end, after the last timer. The step count and the hour
    // of virtual time stop a connection that never settles.
    while (link.step() && ++steps < 5'000'000) {
        if (link.endpoints[0]) pump(*link.endpoints[0], client);
        if (link.endpoints[1]) pump(*link.endpoints[1], server);
        if (link.clock.now() - start > 1h) break;
    }
    ASSERT_TRUE(link.endpoints[1]);
    EXPECT_EQ(server.incoming.size(), client.outgoing.size());
    EXPECT_TRUE(server.incoming == client.outgoing);
    EXPECT_EQ(client.incoming.size(), server.outgoing.size());
    EXPECT_TRUE(client.incoming == server.outgoing);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(link.endpoints[i]->state(), State::closed) << i;
        EXPECT_EQ(link.endpoints[i]->error(), Error::none) << i;
        EXPECT_EQ(link.sides[i].releases, 1) << i;
    }
    EXPECT_EQ(link.queue.size(), 0u);
    const Info info = link.endpoints[0]->info();
    EXPECT_EQ(info.sendQueued, 0u);
    EXPECT_EQ(info.outOfOrderQueued, 0u);
    if (options.loss > 0) {
        // Loss can fall on either direction, so the two counters are added.
        EXPECT_GT(info.retransmittedSegments + link.endpoints[1]->info().retransmittedSegments, 0u);
    }
}

// The last case starts its client at 0xFFFF0000, whose data wraps after 65535 bytes, and its
// server at 0xFFFFFF00, whose data wraps after 255.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(LinkCase{"clean", {}},
                      LinkCase{"lossyCubicSack", {.loss = 0.02, .duplicate = 0.01, .jitter = 3ms}},
                      LinkCase{"lossyNewRenoNoSack",
                               {.loss = 0.02, .duplicate = 0.01, .jitter = 3ms,
                                .congestion = CongestionControl::newReno, .sack = false, .timestamps = false}},
                      // Both sides rewound by time-outs at once (an ACK war before a fix).
                      LinkCase{"lossyNewRenoNoSackSeed17",
                               {.loss = 0.02, .duplicate = 0.01, .jitter = 3ms,
                                .congestion = CongestionControl::newReno, .sack = false, .timestamps = false,
                                .seed = 17}},
                      LinkCase{"heavyLossWrapping",
                               {.loss = 0.08, .duplicate = 0.02, .jitter = 8ms,
                                .clientIss = 0xFFFF0000u, .serverIss = 0xFFFFFF00u}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zavo::netstack::tcp::test
