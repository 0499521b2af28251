// Two stacks joined by an in-memory link, each serviced by its own driver on
// one io_context with the real clock. Stack B answers through its forwarders
// (echo servers chosen by port); stack A dials.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::netstack {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// serveTCP never compares against this value: it tests for the other four ports and echoes on
// whatever is left, so 7 gets the echo server by being none of them.
constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kSilentPort = 9;    // accepts, never sends, holds the connection
constexpr uint16_t kRefusePort = 11;   // answers the SYN with a RST
constexpr uint16_t kStallPort = 13;    // never answers the SYN
constexpr uint16_t kHalfClosePort = 17;  // reads to the end, then reports the count and closes

// Dereferences the parse result unchecked, so pass only well-formed address literals.
Address addr(const char* text) { return *Address::parse(text); }

// Passing the last result as h continues the hash, so hashing a stream piece by piece gives the
// same value as hashing it whole, wherever the pieces were cut. An empty span returns h unchanged.
uint64_t fnv1a(std::span<const uint8_t> data, uint64_t h = 1469598103934665603ull) {
    for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The same size and seed give the same bytes on every run, so a test can rebuild or compare what
// it sent without storing it elsewhere.
std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// as_tuple turns the wait's error into a result that is dropped here, so a cancelled sleep returns
// early instead of throwing into the caller.
awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::experimental::as_tuple(use_awaitable));
}

// Everything runs on the thread that calls run(), so the handlers and test bodies share held_ and
// stalled_ without locks. Code between two co_await points cannot be interrupted by another
// coroutine.
class AdaptersTest : public ::testing::Test {
protected:
    // Nothing moves yet: the coroutines spawned here start only once a test runs io_. Each NIC is
    // created before the addresses and routes that name it by its id 1.
    AdaptersTest() : a_(options(1)), b_(options(2)) {
        a_.createNIC(1, linkA_);
        b_.createNIC(1, linkB_);
        a_.addAddress(1, addr("192.0.2.1"), 32);
        a_.addAddress(1, addr("2001:db8::1"), 128);
        b_.addAddress(1, addr("192.0.2.2"), 32);
        b_.addAddress(1, addr("2001:db8::2"), 128);
        // A reaches only 192.0.2.0/24 and 2001:db8::/64, so other destinations have no route.
        a_.setRouteTable({{addr("192.0.2.0"), 24, 1}, {addr("2001:db8::"), 64, 1}});
        b_.setRouteTable({{addr("0.0.0.0"), 0, 1}, {addr("::"), 0, 1}});
        b_.setTCPForwarder(64, [this](std::shared_ptr<TCPForwarderRequest> request) { serveTCP(std::move(request)); });
        b_.setUDPForwarder([this](UDPForwarderRequest& request) { serveUDP(request); });
        driverA_.emplace(io_.get_executor(), a_);
        driverB_.emplace(io_.get_executor(), b_);
        readerA_.emplace(io_.get_executor(), linkA_);
        readerB_.emplace(io_.get_executor(), linkB_);
        // The two pumps cross the links: what A sends out is injected into B, and the reverse.
        // Each holds plain references to its reader and to the other link, so both must outlive
        // it.
        asio::co_spawn(io_, pump(*readerA_, linkB_), asio::detached);
        asio::co_spawn(io_, pump(*readerB_, linkA_), asio::detached);
    }

    // The order matters. The pumps refer to the readers, so these are cancelled first, the loop
    // runs to let the pumps return, and only then are the readers destroyed.
    ~AdaptersTest() override {
        readerA_->cancel();
        readerB_->cancel();
        held_.clear();
        a_.close();
        b_.close();
        io_.run_for(100ms);  // let the pumps and waiters see the cancellation
        driverA_.reset();
        driverB_.reset();
        readerA_.reset();
        readerB_.reset();
    }

    static StackOptions options(uint64_t seed) {
        StackOptions o;
        o.seed = seed;
        // drained() gives up after about two seconds, so TIME_WAIT has to be far shorter than that
        // or every test that checks for leftover endpoints would fail.
        o.tcpConfig.timeWait = 50ms;
        return o;
    }

    static awaitable<void> pump(OutboundReader& from, LinkEndpoint& to) {
        // next() yields an empty value once the reader is cancelled or its link closed, which is
        // what ends this loop.
        while (auto packet = co_await from.next()) {
            // The high half of the first byte of an IP packet is its version: 0x60 >> 4 is 6, 0x45
            // >> 4 is 4. An empty packet, or one with another version, is passed on as IPv4.
            const uint16_t protocol = (!packet->empty() && ((*packet)[0] >> 4) == 6) ? kProtocolIPv6 : kProtocolIPv4;
            to.injectInbound(protocol, std::move(*packet));
        }
    }

    void serveTCP(std::shared_ptr<TCPForwarderRequest> request) {
        // The request is seen from B, so its local port is the port that A dialled.
        const uint16_t port = request->id().localPort;
        if (port == kRefusePort) {
            request->complete(true);
            return;
        }
        if (port == kStallPort) {
            // Keeping the request without completing it is what leaves the SYN unanswered; the
            // dialler then has only its deadline to end the attempt.
            stalled_.push_back(std::move(request));
            return;
        }
        auto endpoint = request->createEndpoint();
        request->complete(false);
        if (!endpoint) return;
        auto connection = std::make_shared<StreamConnection>(io_.get_executor(), endpoint);
        if (port == kSilentPort) {
            // The vector keeps the connection alive after this handler returns, and lets a test
            // act as the peer through held_[0]. The entry is added in the same call that accepts,
            // so it is there by the time the dial succeeds.
            held_.push_back(connection);
        } else if (port == kHalfClosePort) {
            asio::co_spawn(io_, countThenClose(connection), asio::detached);
        } else {
            asio::co_spawn(io_, echo(connection), asio::detached);
        }
    }

    // The shared pointer is taken by value so that the coroutine frame owns the connection; the
    // handler that spawned it has long returned.
    static awaitable<void> echo(std::shared_ptr<StreamConnection> c) {
        if (co_await c->waitConnected()) co_return;
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await c->read(buffer);
            if (ec) break;
            // The next read waits for this write to finish, so a client that sends without reading
            // eventually stalls the echo and then itself.
            auto [wec, written] = co_await c->write(std::span(buffer).first(n));
            if (wec) break;
        }
        c->close();
    }

    static awaitable<void> countThenClose(std::shared_ptr<StreamConnection> c) {
        std::vector<uint8_t> buffer(16 * 1024);
        std::size_t total = 0;
        std::error_code ec;
        // A failed read ends the loop after its count is added. For 70,000 bytes the 16,384-byte
        // buffer needs at least five reads with data, then one that reports the end.
        while (!ec) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await c->read(buffer);
            total += n;
        }
        // Only an orderly end of stream earns a reply; after a reset or another error the
        // coroutine just drops its reference.
        if (ec != Errc::endOfStream) co_return;
        const std::string reply = std::to_string(total);
        // reply lives in the coroutine frame, so the span stays valid while the write is
        // suspended.
        co_await c->write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        c->close();
    }

    // The request is only borrowed for this call, so the endpoint is taken from it before the
    // coroutine starts.
    void serveUDP(UDPForwarderRequest& request) {
        auto endpoint = request.createEndpoint();
        if (!endpoint) return;
        auto connection = std::make_shared<DatagramConnection>(io_.get_executor(), endpoint);
        asio::co_spawn(io_, echoDatagrams(connection), asio::detached);
    }

    static awaitable<void> echoDatagrams(std::shared_ptr<DatagramConnection> c) {
        std::vector<uint8_t> buffer(2048);
        // Datagrams have no end of stream, so this deadline is what stops the loop. It is a fixed
        // point in time, set once: the echo ends five seconds after it starts, however busy it is.
        c->setReadDeadline(std::chrono::steady_clock::now() + 5s);
        for (;;) {
            auto [ec, n] = co_await c->read(buffer);
            if (ec) break;
            co_await c->write(std::span(buffer).first(n));
        }
        c->close();
    }

    // Runs `body` on the loop until it finishes; fails the test after `limit`.
    void run(std::function<awaitable<void>()> body, std::chrono::seconds limit = 30s) {
        bool done = false;
        // An exception from the body is rethrown out of io_.run_for and so reaches the test. The
        // flag and the body are used by reference, which works because this function waits for the
        // completion.
        asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        });
        // The clock and the flag are checked between slices of 100 ms, so the limit can be overrun
        // by about one slice.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) io_.run_for(100ms);
        // The assertion returns from this helper only; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(done) << "test body did not finish in time";
    }

    // A failed dial is recorded and the pointer handed back as it is, so callers test it and
    // leave. The ASSERT macros cannot be used in a coroutine because they contain a plain return.
    awaitable<std::shared_ptr<StreamConnection>> dial(const char* host, uint16_t port) {
        auto [ec, c] = co_await dialTCP(io_.get_executor(), a_, FullAddress{addr(host), port},
                                        std::chrono::steady_clock::now() + 5s);
        EXPECT_FALSE(ec) << ec.message();
        co_return c;
    }

    // Waits until both stacks have forgotten every TCP endpoint (after TIME_WAIT).
    awaitable<bool> drained() {
        // At most 100 rounds of 20 ms, about two seconds; a leaked endpoint then gives false
        // instead of a hang.
        for (int i = 0; i < 100; ++i) {
            if (a_.tcpEndpointCount() == 0 && b_.tcpEndpointCount() == 0) co_return true;
            co_await sleepFor(20ms);
        }
        co_return false;
    }

    // Members are destroyed in reverse order, so the context outlives all that was built on its
    // executor, and the links and stacks outlive the drivers, readers and held connections.
    asio::io_context io_;
    LinkEndpoint linkA_{4096, 1500};
    LinkEndpoint linkB_{4096, 1500};
    Stack a_;
    Stack b_;
    std::optional<StackDriver> driverA_;
    std::optional<StackDriver> driverB_;
    std::optional<OutboundReader> readerA_;
    std::optional<OutboundReader> readerB_;
    std::vector<std::shared_ptr<StreamConnection>> held_;
    // Requests for the stall port stay here until the fixture is destroyed, which happens before
    // the stacks go because this member is declared after them.
    std::vector<std::shared_ptr<TCPForwarderRequest>> stalled_;
};

TEST_F(AdaptersTest, StreamEchoOfSeveralMegabytesKeepsEveryByteInOrder) {
    for (const char* host : {"192.0.2.2", "2001:db8::2"}) {
        SCOPED_TRACE(host);
        run([&]() -> awaitable<void> {
            auto c = co_await dial(host, kEchoPort);
            if (!c) co_return;
            // 3 << 20 is 3,145,728 bytes, sent below as 31 chunks of 100,003 and a last one of
            // 45,635.
            const auto sent = pattern(3u << 20, 42);
            bool writerDone = false;
            // Write and read at once: the echo cannot hold more than the windows.
            asio::co_spawn(
                io_,
                [&]() -> awaitable<void> {
                    // Odd-sized writes so segment boundaries never line up with them.
                    for (std::size_t off = 0; off < sent.size(); off += 100'003) {
                        auto chunk = std::span(sent).subspan(off, std::min<std::size_t>(100'003, sent.size() - off));
                        auto [ec, n] = co_await c->write(chunk);
                        EXPECT_FALSE(ec);
                        EXPECT_EQ(n, chunk.size());
                    }
                    // This starts the chain that ends the test: the echo server reads the end of
                    // stream and closes, and the read loop below then gets its own end. Without it
                    // that loop would wait for more data.
                    c->closeWrite();
                    writerDone = true;
                },
                asio::detached);
            std::vector<uint8_t> buffer(50'000);
            uint64_t hash = fnv1a({});
            std::size_t total = 0;
            std::error_code ec;
            for (;;) {
                std::size_t n = 0;
                std::tie(ec, n) = co_await c->read(buffer);
                if (ec) break;
                hash = fnv1a(std::span(buffer).first(n), hash);
                total += n;
            }
            EXPECT_EQ(ec, make_error_code(Errc::endOfStream));
            // The flag is set right after closeWrite with no suspension between, so an end of
            // stream caused by that call cannot be seen before it.
            EXPECT_TRUE(writerDone);
            EXPECT_EQ(total, sent.size());
            // The reads cut the stream at other places than the writes did; the hashes still match
            // because each read continues from the last value.
            EXPECT_EQ(hash, fnv1a(sent));
            c->close();
            EXPECT_TRUE(co_await drained());
        });
    }
}

TEST_F(AdaptersTest, HalfCloseDeliversEndOfStreamAndTheReplyStillArrives) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("192.0.2.2", kHalfClosePort);
        if (!c) co_return;
        const auto data = pattern(70'000, 7);
        auto [wec, written] = co_await c->write(data);
        EXPECT_FALSE(wec);
        c->closeWrite();
        auto [again, none] = co_await c->write(data);
        // The refused write must also accept nothing: any byte let through would change the count
        // that the server reports below.
        EXPECT_EQ(again, make_error_code(Errc::writeClosed));
        EXPECT_EQ(none, 0u);

        std::string reply;
        std::vector<uint8_t> buffer(100);
        std::error_code ec;
        for (;;) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await c->read(buffer);
            if (ec) break;
            reply.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // The count shows that all data sent before the half-close arrived ahead of the end, and
        // that this side could still receive afterwards.
        EXPECT_EQ(reply, "70000");
        EXPECT_EQ(ec, make_error_code(Errc::endOfStream));
        // The end stays the end.
        auto [ec2, n2] = co_await c->read(buffer);
        EXPECT_EQ(ec2, make_error_code(Errc::endOfStream));
        EXPECT_EQ(n2, 0u);
        c->close();
        EXPECT_TRUE(co_await drained());
    });
}

TEST_F(AdaptersTest, ReadDeadlineFiresAndIsNotEndOfStream) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("192.0.2.2", kSilentPort);
        if (!c) co_return;
        std::vector<uint8_t> buffer(100);
        const auto start = std::chrono::steady_clock::now();
        // Deadline and later check use the same start, so the measured wait cannot come out under
        // 150 ms through the time spent setting up.
        c->setReadDeadline(start + 150ms);
        auto [ec, n] = co_await c->read(buffer);
        EXPECT_EQ(ec, make_error_code(Errc::deadlineExceeded));
        EXPECT_EQ(n, 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        // A passed deadline keeps failing reads that would wait...
        auto [ec2, n2] = co_await c->read(buffer);
        EXPECT_EQ(ec2, make_error_code(Errc::deadlineExceeded));
        EXPECT_EQ(co_await c->waitReadable(), make_error_code(Errc::deadlineExceeded));
        // ...and clearing it lets the data and then the real end through;
        // waiting for them takes none of them.
        c->setReadDeadline(std::nullopt);
        // The fixture is new for each test, so the one entry is the far side of this connection.
        EXPECT_EQ(held_.size(), 1u);
        if (held_.empty()) co_return;
        const uint8_t hello[] = {'h', 'i'};
        co_await held_[0]->write(hello);
        EXPECT_FALSE(co_await c->waitReadable());
        // The end is queued behind the two bytes, so the next read must still return the data
        // first.
        held_[0]->closeWrite();
        std::tie(ec, n) = co_await c->read(buffer);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 2u);
        EXPECT_FALSE(co_await c->waitReadable());  // the end is there to read
        std::tie(ec, n) = co_await c->read(buffer);
        EXPECT_EQ(ec, make_error_code(Errc::endOfStream));
        c->close();
        // After a local close the wait reports closed, even though the end of stream had been
        // reached before.
        EXPECT_EQ(co_await c->waitReadable(), make_error_code(Errc::closed));
    });
}

TEST_F(AdaptersTest, MovingTheDeadlineEarlierWakesAWaitingRead) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("2001:db8::2", kSilentPort);
        if (!c) co_return;
        // Later than the 30-second limit of run(), so only the move made below can end the read in
        // time.
        c->setReadDeadline(std::chrono::steady_clock::now() + 60s);
        asio::co_spawn(
            io_,
            [c]() -> awaitable<void> {
                co_await sleepFor(50ms);
                c->setReadDeadline(std::chrono::steady_clock::now());
            },
            asio::detached);
        std::vector<uint8_t> buffer(100);
        const auto start = std::chrono::steady_clock::now();
        auto [ec, n] = co_await c->read(buffer);
        EXPECT_EQ(ec, make_error_code(Errc::deadlineExceeded));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        c->close();
    });
}

TEST_F(AdaptersTest, WriteDeadlineFiresWhenThePeerDoesNotRead) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("192.0.2.2", kSilentPort);
        if (!c) co_return;
        // Bigger than our send buffer plus the peer's receive window.
        const auto data = pattern(12u << 20, 3);
        c->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
        // The write ends with both an error and a count: the bytes accepted before the deadline
        // are reported, more than none but less than the 12,582,912 offered.
        auto [ec, n] = co_await c->write(data);
        EXPECT_EQ(ec, make_error_code(Errc::deadlineExceeded));
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, data.size());
        c->close();
    });
}

TEST_F(AdaptersTest, LocalCloseWakesPendingReadWithClosed) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("192.0.2.2", kSilentPort);
        if (!c) co_return;
        asio::co_spawn(
            io_,
            [c]() -> awaitable<void> {
                co_await sleepFor(50ms);
                c->close();
            },
            asio::detached);
        std::vector<uint8_t> buffer(100);
        auto [ec, n] = co_await c->read(buffer);
        EXPECT_EQ(ec, make_error_code(Errc::closed));
        EXPECT_TRUE(c->isClosed());
        auto [wec, wn] = co_await c->write(buffer);
        EXPECT_EQ(wec, make_error_code(Errc::closed));
        EXPECT_EQ(wn, 0u);
        // The peer sees our FIN as its end of stream.
        if (held_.empty()) co_return;
        held_[0]->setReadDeadline(std::chrono::steady_clock::now() + 5s);
        auto [pec, pn] = co_await held_[0]->read(buffer);
        EXPECT_EQ(pec, make_error_code(Errc::endOfStream));
        // drained() counts endpoints on both stacks, so the far side has to close as well.
        held_[0]->close();
        EXPECT_TRUE(co_await drained());
    });
}

TEST_F(AdaptersTest, PeerResetSurfacesAsConnectionReset) {
    run([&]() -> awaitable<void> {
        auto c = co_await dial("192.0.2.2", kSilentPort);
        if (!c || held_.empty()) co_return;
        // Aborts the endpoint underneath the stream wrapper, so the peer sends a reset where
        // close() would end the stream in order.
        held_[0]->endpoint().abort();
        std::vector<uint8_t> buffer(100);
        // Bounds the read: a reset that never arrived would show up as deadlineExceeded, not as a
        // test that hangs.
        c->setReadDeadline(std::chrono::steady_clock::now() + 5s);
        auto [ec, n] = co_await c->read(buffer);
        EXPECT_EQ(ec, make_error_code(Errc::connectionReset));
    });
}

TEST_F(AdaptersTest, DialFailures) {
    struct Case {
        const char* host;
        uint16_t port;
        std::chrono::milliseconds deadline;
        Errc expected;
    };
    // Only the stall case is meant to reach its deadline, so it has the short one. In the others
    // five seconds is just an upper bound, and a slow failure would show as the wrong error.
    const Case cases[] = {
        {"203.0.113.9", kEchoPort, 5000ms, Errc::noRoute},
        {"2001:db8:99::1", kEchoPort, 5000ms, Errc::noRoute},
        {"192.0.2.2", kRefusePort, 5000ms, Errc::connectionRefused},
        {"2001:db8::2", kRefusePort, 5000ms, Errc::connectionRefused},
        {"192.0.2.2", kStallPort, 200ms, Errc::deadlineExceeded},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.host) + " port " + std::to_string(test.port));
        run([&]() -> awaitable<void> {
            auto [ec, c] = co_await dialTCP(io_.get_executor(), a_, FullAddress{addr(test.host), test.port},
                                            std::chrono::steady_clock::now() + test.deadline);
            EXPECT_EQ(ec, make_error_code(test.expected)) << ec.message();
            EXPECT_EQ(c, nullptr);
        });
    }
    // Nothing of the failed attempts stays in our stack.
    run([&]() -> awaitable<void> {
        // Only A is asked, since stalled_ still holds B's unanswered request. The wait is capped
        // at about two seconds.
        for (int i = 0; i < 100 && a_.tcpEndpointCount() != 0; ++i) co_await sleepFor(20ms);
        EXPECT_EQ(a_.tcpEndpointCount(), 0u);
    });
}

TEST_F(AdaptersTest, DatagramEchoBothFamilies) {
    for (const char* host : {"192.0.2.2", "2001:db8::2"}) {
        SCOPED_TRACE(host);
        run([&]() -> awaitable<void> {
            // Nothing is awaited, as UDP has no handshake. Port 53 has no special meaning here:
            // serveUDP echoes without looking at the port.
            auto [ec, c] = dialUDP(io_.get_executor(), a_, FullAddress{addr(host), 53});
            EXPECT_FALSE(ec);
            if (!c) co_return;
            EXPECT_EQ(c->id().remotePort, 53);
            std::vector<uint8_t> buffer(2048);
            // With 40 bytes of IPv6 header and 8 of UDP, the largest becomes a packet of 1,448
            // bytes.
            for (std::size_t size : {1u, 100u, 1400u}) {
                // Using the size as the seed gives each datagram its own content.
                const auto datagram = pattern(size, static_cast<uint32_t>(size));
                auto [wec, wn] = co_await c->write(datagram);
                EXPECT_FALSE(wec);
                EXPECT_EQ(wn, size);
                // Deadlines are points in time, so each round sets a new one.
                c->setReadDeadline(std::chrono::steady_clock::now() + 2s);
                EXPECT_FALSE(co_await c->waitReadable());
                auto [rec, rn] = co_await c->read(buffer);
                EXPECT_FALSE(rec) << rec.message();
                // With four iterators std::equal compares the lengths too, so this also checks
                // that rn is the size sent.
                EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(rn)));
            }
            // Truncated to the buffer, like a datagram socket.
            const auto big = pattern(1000, 9);
            co_await c->write(big);
            std::vector<uint8_t> small(10);
            auto [sec, sn] = co_await c->read(small);
            EXPECT_FALSE(sec);
            EXPECT_EQ(sn, 10u);
            EXPECT_TRUE(std::equal(small.begin(), small.end(), big.begin()));

            // The UDP length field has 16 bits, so 70,000 bytes cannot fit in one datagram
            // whatever the link allows.
            std::vector<uint8_t> huge(70'000);
            auto [hec, hn] = co_await c->write(huge);
            EXPECT_EQ(hec, make_error_code(Errc::messageTooLong));

            c->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
            // Timing out also shows that nothing was left over: the 990 bytes cut off above are
            // gone, and the oversized datagram produced no echo.
            auto [dec, dn] = co_await c->read(buffer);
            EXPECT_EQ(dec, make_error_code(Errc::deadlineExceeded));
            EXPECT_EQ(co_await c->waitReadable(), make_error_code(Errc::deadlineExceeded));
            c->close();
            auto [cec, cn] = co_await c->read(buffer);
            EXPECT_EQ(cec, make_error_code(Errc::closed));
            EXPECT_EQ(co_await c->waitReadable(), make_error_code(Errc::closed));
        });
    }
}

TEST_F(AdaptersTest, DatagramDialWithoutRouteFails) {
    // The route lookup fails within the call itself, so the loop need not run for the result.
    auto [ec, c] = dialUDP(io_.get_executor(), a_, FullAddress{addr("203.0.113.9"), 53});
    EXPECT_EQ(ec, make_error_code(Errc::noRoute));
    EXPECT_EQ(c, nullptr);
}

// The driver sleeps until the earliest deadline; a timer armed earlier than
// the one it sleeps for must wake it (through the queue's wakeup), and timers
// armed from inside a firing callback keep being serviced.
TEST(StackDriverTest, FiresTimersAtTheirDeadlinesIncludingEarlierOnesArmedLater) {
    asio::io_context io;
    Stack stack;
    StackDriver driver(io.get_executor(), stack);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> lateFired;
    std::optional<std::chrono::steady_clock::duration> earlyFired;
    int chained = 0;
    TimerQueue::Timer late(stack.timers(), [&] { lateFired = std::chrono::steady_clock::now() - start; });
    TimerQueue::Timer early(stack.timers(), [&] { earlyFired = std::chrono::steady_clock::now() - start; });
    // Held in an optional so that the callback can name the timer it belongs to and arm it again
    // from inside its own firing.
    std::optional<TimerQueue::Timer> chain;
    chain.emplace(stack.timers(), [&] {
        // The first firing comes from the arm below and four more from here, so the count stops at
        // five, after roughly 50 ms.
        if (++chained < 5) chain->arm(stack.now() + std::chrono::milliseconds(10));
    });
    late.arm(stack.now() + std::chrono::milliseconds(400));
    // Lets the driver go to sleep for the 400 ms timer first; the one armed next is then truly
    // earlier than what it waits for.
    io.run_for(20ms);
    early.arm(stack.now() + std::chrono::milliseconds(60));
    chain->arm(stack.now() + std::chrono::milliseconds(10));
    io.run_for(200ms);
    ASSERT_TRUE(earlyFired.has_value());
    // Armed after the 20 ms run for 60 ms later, hence 80 ms from start. By the end of the 200 ms
    // run about 220 ms have passed, so the late timer is still pending.
    EXPECT_GE(*earlyFired, 80ms);
    EXPECT_FALSE(lateFired.has_value());
    EXPECT_EQ(chained, 5);
    io.run_for(400ms);
    ASSERT_TRUE(lateFired.has_value());
    EXPECT_GE(*lateFired, 400ms);

    // Once stopped, nothing fires any more.
    driver.stop();
    bool fired = false;
    TimerQueue::Timer after(stack.timers(), [&] { fired = true; });
    after.arm(stack.now() + std::chrono::milliseconds(10));
    io.run_for(100ms);
    EXPECT_FALSE(fired);
}

TEST(OutboundReaderTest, DeliversQueuedPacketsInOrderThenEndsOnClose) {
    asio::io_context io;
    LinkEndpoint link(8, 1500);
    OutboundReader reader(io.get_executor(), link);
    std::vector<Packet> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            while (auto p = co_await reader.next()) got.push_back(std::move(*p));
            ended = true;
        },
        asio::detached);
    // Runs the loop first so that the reader is already waiting when the packets come.
    io.run_for(20ms);
    // Two packets are queued before the loop runs again, so both must come through in order; the
    // third then tests that the reader waits again and wakes anew.
    link.queueOutbound(Packet{1});
    link.queueOutbound(Packet{2});
    io.run_for(20ms);
    link.queueOutbound(Packet{3});
    io.run_for(20ms);
    EXPECT_EQ(got, (std::vector<Packet>{{1}, {2}, {3}}));
    EXPECT_FALSE(ended);
    link.close();
    io.run_for(20ms);
    EXPECT_TRUE(ended);
}

TEST(OutboundReaderTest, CancelEndsAWaitingNext) {
    asio::io_context io;
    LinkEndpoint link(8, 1500);
    OutboundReader reader(io.get_executor(), link);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto p = co_await reader.next();
            // Cancelling gives the same empty result as a closed link, though the link here stays
            // open.
            EXPECT_FALSE(p.has_value());
            ended = true;
        },
        asio::detached);
    io.run_for(20ms);
    reader.cancel();
    io.run_for(20ms);
    EXPECT_TRUE(ended);
}

TEST(ErrorCategoryTest, CodesAreDistinctAndNamed) {
    // The conversion is implicit, so an Errc can be used wherever a std::error_code is expected.
    const std::error_code eos = Errc::endOfStream;
    // Standard error categories are told apart by address, so codes compare equal only if they
    // share this one object.
    EXPECT_EQ(&eos.category(), &errorCategory());
    EXPECT_NE(eos, make_error_code(Errc::deadlineExceeded));
    EXPECT_NE(make_error_code(Errc::closed), make_error_code(Errc::aborted));
    EXPECT_EQ(make_error_code(Errc::deadlineExceeded).message(), "deadline exceeded");
    EXPECT_EQ(std::string(errorCategory().name()), "netstack");
}

}  // namespace
}  // namespace zavo::netstack
