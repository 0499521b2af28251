// The endpoint name lookup against resolvers of our own on the loopback
// interface: error answers end a try at once, and only an answer to the very
// question that was asked is accepted. A binary of its own: the resolver
// setting (ZAVO_ENDPOINT_RESOLVERS) is read once per process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavo/bridge/endpoints.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/zavo.h"

using namespace zavo;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kNoError = 0, kServFail = 2, kNXDomain = 3, kRefused = 5;

// The question of a query: its name in wire form, type and class.
struct Question {
    Bytes name;  // wire labels with the final zero
    uint16_t type = 0;
    uint16_t id = 0;
};

Question questionOf(const Bytes& query) {
    Question q;
    q.id = static_cast<uint16_t>(query[0] << 8 | query[1]);
    std::size_t i = 12;
    while (i < query.size() && query[i] != 0) i += query[i] + 1u;
    q.name.assign(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(i + 1));
    q.type = static_cast<uint16_t>(query[i + 1] << 8 | query[i + 2]);
    return q;
}

Bytes wireName(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                   dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// An answer to `q` (or to whatever question it is told) with the addresses
// of the question's type.
Bytes answer(const Question& q, uint8_t rcode, const std::vector<std::string>& addresses) {
    Bytes out{static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x81, static_cast<uint8_t>(0x80 | rcode),
              0, 1, 0, 0, 0, 0, 0, 0};
    // Byte by byte: GCC 12 misreads a range insert into this 12-byte vector
    // as out of bounds (-Warray-bounds).
    for (uint8_t byte : q.name) out.push_back(byte);
    out.insert(out.end(), {static_cast<uint8_t>(q.type >> 8), static_cast<uint8_t>(q.type), 0, 1});
    uint16_t count = 0;
    for (const auto& text : addresses) {
        uint8_t bytes[16];
        const bool v6 = text.find(':') != std::string::npos;
        if ((q.type == 28) != v6 || inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) continue;
        out.insert(out.end(), {0xC0, 12, static_cast<uint8_t>(q.type >> 8), static_cast<uint8_t>(q.type), 0, 1, 0, 0,
                               0, 60, 0, static_cast<uint8_t>(v6 ? 16 : 4)});
        out.insert(out.end(), bytes, bytes + (v6 ? 16 : 4));
        ++count;
    }
    out[6] = static_cast<uint8_t>(count >> 8);
    out[7] = static_cast<uint8_t>(count);
    return out;
}

// A UDP resolver on 127.0.0.1 that answers every query with what `handler`
// returns, and remembers the query IDs and source ports it saw.
class FakeResolver {
public:
    using Handler = std::function<std::vector<Bytes>(const Bytes& query)>;

    FakeResolver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeResolver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    void setHandler(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
        ids_.clear();
        ports_.clear();
    }
    net::Endpoint endpoint() const { return *net::Endpoint::parse("127.0.0.1:" + std::to_string(port_)); }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<uint16_t> ids() {
        std::lock_guard lock(mu_);
        return ids_;
    }
    std::vector<uint16_t> ports() {
        std::lock_guard lock(mu_);
        return ports_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            uint8_t buffer[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) continue;
            const Bytes query(buffer, buffer + n);
            std::vector<Bytes> replies;
            {
                std::lock_guard lock(mu_);
                ids_.push_back(static_cast<uint16_t>(query[0] << 8 | query[1]));
                ports_.push_back(ntohs(from.sin_port));
                if (handler_) replies = handler_(query);
            }
            for (const auto& r : replies) {
                ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    Handler handler_;
    std::vector<uint16_t> ids_;
    std::vector<uint16_t> ports_;
};

bool bindAny(int) { return true; }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

FakeResolver& first() {
    static FakeResolver r;
    return r;
}
FakeResolver& second() {
    static FakeResolver r;
    return r;
}

}  // namespace

TEST(EndpointLookup, AnErrorAnswerEndsTheTryAtOnce) {
    struct Case {
        uint8_t rcode;
        const char* error;
    } cases[] = {{kNXDomain, "no such host"}, {kServFail, "server misbehaving"}, {kRefused, "server misbehaving"}};
    for (const auto& c : cases) {
        first().setHandler([&](const Bytes& q) { return std::vector<Bytes>{answer(questionOf(q), c.rcode, {})}; });
        const auto start = std::chrono::steady_clock::now();
        const auto result = bridge::lookupWithResolver("typo.test", first().endpoint(),
                                                       start + std::chrono::seconds(3), &bindAny);
        EXPECT_LT(secondsSince(start), 1.0) << int(c.rcode);
        EXPECT_TRUE(result.addresses.empty());
        EXPECT_EQ(result.error, c.error) << int(c.rcode);
    }
    // A successful answer without addresses is no error answer.
    first().setHandler([](const Bytes& q) { return std::vector<Bytes>{answer(questionOf(q), kNoError, {})}; });
    const auto empty = bridge::lookupWithResolver("typo.test", first().endpoint(),
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(3), &bindAny);
    EXPECT_EQ(empty.error, "no such host");
}

TEST(EndpointLookup, AMistypedHostFailsTheStartAtOnce) {
    // Both resolvers say the name does not exist: the start fails without
    // waiting out either try, with the start's own text.
    ::setenv("ZAVO_ENDPOINT_RESOLVERS", (first().text() + "," + second().text()).c_str(), 1);
    ASSERT_EQ(bridge::endpointResolvers().size(), 2u);
    for (auto* r : {&first(), &second()}) {
        r->setHandler([](const Bytes& q) { return std::vector<Bytes>{answer(questionOf(q), kNXDomain, {})}; });
    }
    zavoSetPhysicalInterface(1);  // loopback stands in for the physical interface
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zavoStart(-1, "endpoint=vpn.typo.test:51820\n", "10.0.0.2", "10.0.0.1", "",
                        R"({"mode":"full","directIPv6":false})"),
              -1);
    EXPECT_LT(secondsSince(start), 1.0);
    char* error = zavoError();
    EXPECT_STREQ(error, "VPN endpoint could not be resolved");
    zavoFree(error);
    EXPECT_FALSE(first().ids().empty());
    EXPECT_FALSE(second().ids().empty());  // the second resolver was still asked

    // The first resolver fails, the second one answers: its addresses win.
    first().setHandler([](const Bytes& q) { return std::vector<Bytes>{answer(questionOf(q), kServFail, {})}; });
    second().setHandler([](const Bytes& q) {
        return std::vector<Bytes>{answer(questionOf(q), kNoError, {"192.0.2.44", "2001:db8::44"})};
    });
    std::string failure;
    const auto rewritten = bridge::resolveEndpointLines("endpoint=vpn.lab.test:51820\n", false, failure);
    ASSERT_TRUE(rewritten) << failure;
    EXPECT_EQ(*rewritten, "endpoint=192.0.2.44:51820\n");
    zavoSetPhysicalInterface(0);
}

TEST(EndpointLookup, OnlyAnAnswerToTheQuestionAskedIsAccepted) {
    // Before the real answer, forged ones that carry the right ID: for
    // another name, for another type, and with another ID altogether.
    first().setHandler([](const Bytes& query) {
        const Question q = questionOf(query);
        Question otherName = q;
        otherName.name = wireName("evil.test");
        Question otherType = q;
        otherType.type = q.type == 1 ? 28 : 1;
        Question otherID = q;
        otherID.id = static_cast<uint16_t>(q.id + 1);
        Bytes wrongType = answer(q, kNoError, {"203.0.113.66", "2001:db8::66"});
        // The forged type: the question says A where AAAA was asked (and back).
        const Bytes t = answer(otherType, kNoError, {"203.0.113.66", "2001:db8::66"});
        Bytes truncated(query.begin(), query.begin() + 4);
        return std::vector<Bytes>{answer(otherName, kNoError, {"203.0.113.66", "2001:db8::66"}), t,
                                  answer(otherID, kNoError, {"203.0.113.66", "2001:db8::66"}),
                                  answer(otherName, kNXDomain, {}), truncated,
                                  answer(q, kNoError, {"192.0.2.7", "2001:db8::7"})};
    });
    const auto result = bridge::lookupWithResolver("vpn.lab.test", first().endpoint(),
                                                   std::chrono::steady_clock::now() + std::chrono::seconds(3),
                                                   &bindAny);
    EXPECT_EQ(result.error, "");
    std::vector<std::string> got;
    for (const auto& a : result.addresses) got.push_back(a.toString());
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

    // Names are compared without regard to ASCII case.
    first().setHandler([](const Bytes& query) {
        Question q = questionOf(query);
        for (auto& b : q.name) b = static_cast<uint8_t>(std::toupper(b));
        return std::vector<Bytes>{answer(q, kNoError, {"192.0.2.8"})};
    });
    const auto upper = bridge::lookupWithResolver("vpn.lab.test", first().endpoint(),
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(1), &bindAny);
    EXPECT_EQ(upper.addresses.size(), 1u);
}

TEST(EndpointLookup, QueryIDsAndPortsDifferBetweenProcesses) {
    // Every process used to send the same IDs (an unseeded rand()); two
    // processes forked from one parent show it at once.
    first().setHandler([](const Bytes& q) { return std::vector<Bytes>{answer(questionOf(q), kNoError, {"192.0.2.9"})}; });
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto r = bridge::lookupWithResolver("vpn.lab.test", first().endpoint(),
                                                      std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                                      &bindAny);
            ::_exit(r.addresses.size() == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto ids = first().ids();
    const auto ports = first().ports();
    ASSERT_EQ(ids.size(), 4u);  // A and AAAA from each child
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_FALSE(ids[0] == ids[2] && ids[1] == ids[3]) << "both processes sent the same IDs";
    EXPECT_NE(ports[0], ports[2]);
}

TEST(EndpointLookup, ASlowResolverNeitherFreezesTheOtherEntryPointsNorOutlivesAStop) {
    ::setenv("ZAVO_ENDPOINT_RESOLVERS", first().text().c_str(), 1);
    std::atomic<bool> asked{false};
    first().setHandler([&](const Bytes& q) {
        if (!asked.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::vector<Bytes>{answer(questionOf(q), kNoError, {"192.0.2.45"})};
    });
    zavoSetPhysicalInterface(1);
    std::atomic<int> started{1};
    std::thread start([&] {
        started = zavoStart(-1, "endpoint=vpn.slow.test:51820\n", "10.0.0.2", "10.0.0.1", "",
                            R"({"mode":"full","directIPv6":false})");
    });
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // While the start waits for its answer, statistics, errors and a stop
    // are answered at once.
    const auto since = std::chrono::steady_clock::now();
    int64_t stats[8];
    zavoStats(stats);
    EXPECT_EQ(stats[7], 0);  // nothing alive
    zavoFree(zavoError());
    zavoStop();
    EXPECT_LT(secondsSince(since), 0.5);

    // The name is found after the stop: the start gives up instead of
    // bringing a tunnel up that nobody wants any more.
    start.join();
    EXPECT_EQ(started.load(), -1);
    char* error = zavoError();
    EXPECT_STREQ(error, "VPN start was cancelled");
    zavoFree(error);
    zavoSetPhysicalInterface(0);
}
