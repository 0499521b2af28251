// The DNS service against canned upstream servers on loopback: real sockets,
// real framing, the service's own rules checked on the answers it builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "canned_upstream.hpp"
#include "zavo/engine/dns.hpp"
#include "zavo/engine/socket_connection.hpp"

// Last: ldns's common.h plays with bool unless the C++ headers came first.
#include <ldns/ldns.h>

namespace zavo::engine {
namespace {

using testing::Bytes;
using testing::CannedReply;
using testing::CannedUpstream;
using testing::makeAnswer;
using testing::makeQuery;
using testing::parseMessage;
using testing::QueryOptions;

constexpr uint16_t kA = 1, kCNAME = 5, kAAAA = 28, kMX = 15, kTXT = 16;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// `text` must be a valid address, since the parse result is dereferenced unchecked.
net::IPAddress ip(const char* text) { return *net::IPAddress::parse(text); }

// A responder from a fixed answer per question name (lower case, with dot).
CannedUpstream::Responder table(std::map<std::string, std::vector<std::string>> answers) {
    return [answers = std::move(answers)](std::span<const uint8_t> query, Network) {
        const auto parsed = parseMessage(query);
        if (!parsed.ok || parsed.question.empty()) return CannedReply{};
        std::string name = parsed.question[0].owner;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto found = answers.find(name);
        return CannedReply{makeAnswer(query, found == answers.end() ? std::vector<std::string>{} : found->second)};
    };
}

// Holds the event loop, the servers and the settings from which service() builds the object under
// test. A test changes the fields first and then resolves, and the registry carries its mappings
// from one call to the next.
class DNSServiceTest : public ::testing::Test {
protected:
    // VPN servers 192.0.2.53 and 192.0.2.54, direct 198.51.100.53 (physical)
    // and 198.51.100.99 (given at start). Names under vpn.example go via VPN.
    void SetUp() override { usePolicy(R"({"mode":"sites","vpnDomains":["vpn.example"]})"); }

    void usePolicy(const char* document) { policy = ParsePolicy(document); }

    // Serving an address again redirects the dialer to the new server; the old one lives on in
    // `upstreams`. The dialer keeps raw pointers, so both containers have to be cleared together.
    void serve(const std::string& server, CannedUpstream::Responder responder) {
        upstreams.push_back(std::make_unique<CannedUpstream>(io, std::move(responder)));
        dialer.servers[server] = upstreams.back().get();
    }

    // Policy, server lists and vpnIPv6 are copied as they are now, so later changes need a new
    // service. The physical settings and `ended` go through callbacks that read the fixture when
    // called, and the registry is shared by pointer.
    DNSService service() {
        DNSEnvironment env;
        env.policy = policy;
        env.dnsServers = vpnServers;
        env.directDNSServers = {ip("198.51.100.99")};
        env.physical = [this] { return settings; };
        env.vpnIPv6 = vpnIPv6;
        env.dial = dialer.function();
        env.registry = &registry;
        env.ended = [this] { return ended; };
        return DNSService(std::move(env));
    }

    // Builds a new service for the call, so nothing but fixture state can link two queries.
    // runTask blocks until the coroutine is done, which keeps the captured locals alive.
    Bytes resolve(const Bytes& query, bool stream = false) {
        Bytes answer;
        DNSService s = service();
        testing::runTask(io, [&]() -> asio::awaitable<void> { answer = co_await s.resolveDNS(query, stream); });
        return answer;
    }

    static std::shared_ptr<const PhysicalSettings> physicalWith(std::vector<net::IPAddress> dns, bool ipv6) {
        auto s = std::make_shared<PhysicalSettings>();
        s->dns = std::move(dns);
        s->ipv6 = ipv6;
        return s;
    }

    // Declared first and therefore destroyed last, after the servers whose sockets use it.
    asio::io_context io;
    std::vector<std::unique_ptr<CannedUpstream>> upstreams;
    testing::LoopbackDialer dialer;
    std::shared_ptr<const Policy> policy;
    std::vector<net::IPAddress> vpnServers{ip("192.0.2.53"), ip("192.0.2.54")};
    std::shared_ptr<const PhysicalSettings> settings = physicalWith({ip("198.51.100.53")}, true);
    bool vpnIPv6 = true;
    bool ended = false;
    // The number is the capacity: how many mappings it hands out before it refuses new ones.
    FakeRegistry registry{1000};
};

// One answer mixes an alias, two public addresses and four local ones, so the test shows which
// records are replaced and that their order and number stay the same.
TEST_F(DNSServiceTest, RewritesPublicAddressesOnly) {
    serve("198.51.100.53",
          table({{"www.example.com.",
                  {"www.example.com. 300 IN CNAME edge.example.net.", "edge.example.net. 300 IN A 93.184.216.34",
                   "edge.example.net. 30 IN A 93.184.216.35", "edge.example.net. 300 IN A 192.168.1.10",
                   "edge.example.net. 300 IN A 127.0.0.1", "edge.example.net. 300 IN A 10.1.2.3",
                   "edge.example.net. 300 IN A 169.254.0.1"}}}));
    // Mixed case checks that the name is matched and registered in lower case; the ID must come
    // back as it was sent.
    const Bytes query = makeQuery("WWW.Example.COM.", kA, {.id = 0xbeef});
    // The second round repeats the query with a new service. The same pairs must get the same
    // addresses, which is why the registry still holds 2 entries afterwards.
    for (int round = 0; round < 2; ++round) {
        const auto answer = parseMessage(resolve(query));
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.id, 0xbeef);
        EXPECT_EQ(answer.rcode, 0);
        ASSERT_EQ(answer.answer.size(), 7u);
        EXPECT_EQ(answer.answer[0].type, kCNAME);
        EXPECT_EQ(answer.answer[0].data, "edge.example.net.");
        EXPECT_EQ(answer.answer[0].ttl, 300u);
        EXPECT_EQ(answer.answer[1].data, "198.18.0.0");
        // Replaced records live at most 60 seconds: 300 is lowered to 60, while the 30 of the next
        // record stays.
        EXPECT_EQ(answer.answer[1].ttl, 60u);
        EXPECT_EQ(answer.answer[1].owner, "edge.example.net.");
        EXPECT_EQ(answer.answer[2].data, "198.18.0.1");
        EXPECT_EQ(answer.answer[2].ttl, 30u);  // lowered only when higher
        // Private, loopback and link-local addresses keep both their data and their TTL of 300.
        const std::vector<std::string> untouched{"192.168.1.10", "127.0.0.1", "10.1.2.3", "169.254.0.1"};
        for (std::size_t i = 0; i < untouched.size(); ++i) {
            EXPECT_EQ(answer.answer[3 + i].data, untouched[i]);
            EXPECT_EQ(answer.answer[3 + i].ttl, 300u);
        }
    }
    EXPECT_EQ(registry.size(), 2u);
    // The mapping stores the name that was asked, lower case and without the final dot, not the
    // alias target edge.example.net that owns the record.
    EXPECT_EQ(*registry.resolve(ip("198.18.0.0")), (destination{"www.example.com", ip("93.184.216.34")}));
    EXPECT_EQ(*registry.resolve(ip("198.18.0.1")), (destination{"www.example.com", ip("93.184.216.35")}));
}

// The registry works on pairs of name and address, so one real address shared by two names gets
// two synthetic ones, and each leads back to its own name.
TEST_F(DNSServiceTest, SameAddressForTwoNamesGetsTwoSyntheticAddresses) {
    serve("198.51.100.53", table({{"one.example.", {"one.example. 120 IN A 203.0.113.10"}},
                                  {"two.example.", {"two.example. 120 IN A 203.0.113.10"}}}));
    const auto first = parseMessage(resolve(makeQuery("one.example.", kA)));
    const auto second = parseMessage(resolve(makeQuery("two.example.", kA)));
    ASSERT_EQ(first.answer.size(), 1u);
    ASSERT_EQ(second.answer.size(), 1u);
    EXPECT_NE(first.answer[0].data, second.answer[0].data);
    EXPECT_EQ(registry.resolve(ip(first.answer[0].data.c_str()))->Host, "one.example");
    EXPECT_EQ(registry.resolve(ip(second.answer[0].data.c_str()))->Host, "two.example");
}

TEST_F(DNSServiceTest, PassesOtherTypesThroughAndDropsOnlyForAddressQueries) {
    serve("198.51.100.53",
          [](std::span<const uint8_t> query, Network) {
              // The same records, AD flag and OPT record go out whatever type is asked, so
              // differences between the two answers below come from the service.
              return CannedReply{makeAnswer(query, {"mail.example. 300 IN MX 10 mx.mail.example."},
                                            {"mail.example. 300 IN NS ns.mail.example."},
                                            {"mx.mail.example. 300 IN A 203.0.113.25"}, [](ldns_pkt* p) {
                                                ldns_pkt_set_ad(p, true);
                                                ldns_pkt_set_edns_udp_size(p, 1232);
                                                p->_edns_present = 1;
                                            })};
          });
    const auto mx = parseMessage(resolve(makeQuery("mail.example.", kMX)));
    ASSERT_TRUE(mx.ok);
    EXPECT_TRUE(mx.ad);
    ASSERT_EQ(mx.answer.size(), 1u);
    EXPECT_EQ(mx.answer[0].type, kMX);
    // ldns keeps the OPT record apart from the additional section, so the address record is the
    // one entry here and OPT shows in `edns`.
    ASSERT_EQ(mx.additional.size(), 1u);
    EXPECT_EQ(mx.additional[0].data, "203.0.113.25");  // other types: every section as parsed
    EXPECT_TRUE(mx.edns);
    // The public address in the additional section was passed on as it is, without a mapping.
    EXPECT_EQ(registry.size(), 0u);

    // An address query: AD cleared, additional section and OPT gone, authority kept.
    const auto a = parseMessage(resolve(makeQuery("mail.example.", kA)));
    ASSERT_TRUE(a.ok);
    EXPECT_FALSE(a.ad);
    EXPECT_TRUE(a.additional.empty());
    EXPECT_FALSE(a.edns);
    // The header count includes an OPT record, so zero confirms that it is gone as well.
    EXPECT_EQ(a.arcount, 0);
    ASSERT_EQ(a.authority.size(), 1u);
    EXPECT_EQ(a.authority[0].data, "ns.mail.example.");
}

// All three servers know both names, so the recorded dial, and not the answer, tells which server
// was chosen.
TEST_F(DNSServiceTest, ServerListFollowsTheRoutingDecision) {
    for (const char* server : {"192.0.2.53", "198.51.100.53", "198.51.100.99"}) {
        serve(server, table({{"a.vpn.example.", {"a.vpn.example. 60 IN A 203.0.113.1"}},
                             {"direct.example.", {"direct.example. 60 IN A 203.0.113.2"}}}));
    }
    // `physicalRecorded` false means that no physical settings are known yet, and the server given
    // at start has to step in.
    struct Case {
        const char* name;
        bool physicalRecorded;
        const char* server;
        bool viaVPN;
    };
    for (const Case& c : std::vector<Case>{{"a.vpn.example.", true, "192.0.2.53", true},
                                           {"direct.example.", true, "198.51.100.53", false},
                                           {"direct.example.", false, "198.51.100.99", false}}) {
        dialer.calls.clear();
        // Null stands for settings not yet recorded; the service meets it through the callback.
        settings = c.physicalRecorded ? physicalWith({ip("198.51.100.53")}, true) : nullptr;
        const auto answer = parseMessage(resolve(makeQuery(c.name, kA)));
        EXPECT_EQ(answer.answer.size(), 1u) << c.name;
        // Exactly one dial: the first server answered, so the second VPN server must not be asked.
        ASSERT_EQ(dialer.calls.size(), 1u) << c.name;
        EXPECT_EQ(dialer.calls[0].address, c.server);
        EXPECT_EQ(dialer.calls[0].port, 53);
        EXPECT_EQ(dialer.calls[0].network, Network::udp);
        EXPECT_EQ(dialer.calls[0].viaVPN, c.viaVPN);
    }
}

TEST_F(DNSServiceTest, IPv6RecordsDependOnTheRouteTheyWouldTake) {
    serve("192.0.2.53", table({{"six.vpn.example.",
                                {"six.vpn.example. 300 IN AAAA 2001:db8::1", "six.vpn.example. 300 IN AAAA fd00::1",
                                 "six.vpn.example. 300 IN AAAA ::ffff:10.0.0.1"}}}));
    serve("198.51.100.53", table({{"six.example.", {"six.example. 300 IN AAAA 2001:db8::2"}}}));
    struct Case {
        const char* name;
        bool vpnIPv6, physicalIPv6;
        std::vector<std::string> expected;
    };
    // The order matters, because the cases share one registry. The first drops the public address
    // and maps nothing, the second takes number 0, the third again maps nothing, and the fourth
    // takes number 1, hence the ending ::1.
    for (const Case& c : std::vector<Case>{
             {"six.vpn.example.", false, true, {"fd00::1", "::ffff:10.0.0.1"}},
             {"six.vpn.example.", true, false, {"fd7a:115c:a1e0::", "fd00::1", "::ffff:10.0.0.1"}},
             {"six.example.", true, false, {}},
             {"six.example.", false, true, {"fd7a:115c:a1e0::1"}},
         }) {
        // Set before resolve(), which copies vpnIPv6 into the new service.
        vpnIPv6 = c.vpnIPv6;
        settings = physicalWith({ip("198.51.100.53")}, c.physicalIPv6);
        const auto answer = parseMessage(resolve(makeQuery(c.name, kAAAA)));
        ASSERT_TRUE(answer.ok);
        // Dropping all records still leaves a successful answer, not an error.
        EXPECT_EQ(answer.rcode, 0) << c.name;
        std::vector<std::string> got;
        for (const auto& r : answer.answer) got.push_back(r.data);
        EXPECT_EQ(got, c.expected) << c.name << " vpnIPv6=" << c.vpnIPv6;
    }
    // Number 0 must lead back to the real address from the VPN case.
    EXPECT_EQ(registry.resolve(ip("fd7a:115c:a1e0::"))->IP, ip("2001:db8::1"));
}

// Types 64 and 65 are SVCB and HTTPS. No server is registered here, so a successful empty answer
// can come from nowhere but the service itself.
TEST_F(DNSServiceTest, ServiceBindingQueriesAreAnsweredEmptyLocally) {
    for (const uint16_t type : {uint16_t{64}, uint16_t{65}}) {
        const auto answer = parseMessage(resolve(makeQuery("www.example.com.", type, {.id = 77})));
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.id, 77);
        EXPECT_TRUE(answer.qr);
        EXPECT_EQ(answer.rcode, 0);
        EXPECT_TRUE(answer.answer.empty());
        ASSERT_EQ(answer.question.size(), 1u);
        EXPECT_EQ(answer.question[0].type, type);
    }
    EXPECT_TRUE(dialer.calls.empty());
}

TEST_F(DNSServiceTest, MalformedQueries) {
    Bytes twoQuestions = makeQuery("a.example.", kA, {.id = 9});
    {
        // Append a second question by hand: same name, type TXT.
        const Bytes second = makeQuery("b.example.", kTXT);
        // Without its 12-byte header the second message is just its question. Byte 5 is the low
        // byte of the question count, which has to match the two questions now present.
        twoQuestions.insert(twoQuestions.end(), second.begin() + 12, second.end());
        twoQuestions[5] = 2;
    }
    Bytes oversized = makeQuery("a.example.", kA, {.id = 9});
    // One byte over the limit; the next message sits exactly on it.
    oversized.resize(4097, 0);
    Bytes largest = makeQuery("a.example.", kA, {.id = 9});
    largest.resize(4096, 0);  // trailing bytes are not a reason to refuse
    // Code 1 is a format error found in the query itself. Code 2 is a server failure, which shows
    // that the query was accepted and sent on.
    struct Case {
        const char* label;
        Bytes query;
        int rcode;  // -1: no answer at all
    };
    for (const Case& c : std::vector<Case>{
             {"response flag", makeQuery("a.example.", kA, {.id = 9, .qr = true}), 1},
             {"two questions", twoQuestions, 1},
             {"class CH", makeQuery("a.example.", kA, {.id = 9, .qclass = 3}), 1},
             {"over 4096 bytes", oversized, 1},
             {"4096 bytes", largest, 2},
             {"too short", Bytes{0, 9, 1, 0, 0}, -1},
             {"empty", Bytes{}, -1},
         }) {
        const Bytes out = resolve(c.query);
        // Five bytes are less than a DNS header, so there is nothing to build an answer from and
        // the result stays empty.
        if (c.rcode < 0) {
            EXPECT_TRUE(out.empty()) << c.label;
            continue;
        }
        const auto answer = parseMessage(out);
        ASSERT_TRUE(answer.ok) << c.label;
        // Even a refusal carries the ID of the query, so that the client can match it.
        EXPECT_EQ(answer.id, 9) << c.label;
        EXPECT_EQ(answer.rcode, c.rcode) << c.label;
        EXPECT_TRUE(answer.answer.empty()) << c.label;
    }
    // Only the last case ("4096 bytes") was asked upstream: there is no server for it.
    EXPECT_EQ(dialer.calls.size(), 1u);
}

// Calls dnsFailure directly. The query has RD off and an OPT record, so the answer shows what is
// copied from it (ID, question, RD) and what is not (EDNS).
TEST_F(DNSServiceTest, FailureAnswerShape) {
    QueryOptions options{.id = 0x4242, .rd = false, .ednsSize = 4096};
    const Bytes query = makeQuery("x.example.", kA, options);
    // Code 0 is included because this shape also serves as an empty success.
    for (const uint8_t rcode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        const auto answer = parseMessage(dnsFailure(query, rcode));
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.id, 0x4242);
        EXPECT_TRUE(answer.qr);
        EXPECT_FALSE(answer.aa);
        EXPECT_FALSE(answer.tc);
        EXPECT_FALSE(answer.rd);
        EXPECT_TRUE(answer.ra);
        EXPECT_FALSE(answer.ad);
        EXPECT_FALSE(answer.cd);
        EXPECT_EQ(answer.rcode, rcode);
        EXPECT_FALSE(answer.edns);
        EXPECT_EQ(answer.qdcount, 1);
        // The counts are unsigned, so a sum of zero means that all three are zero.
        EXPECT_EQ(answer.ancount + answer.nscount + answer.arcount, 0);
    }
    // The query above had RD off; this one has it on, which proves that the bit is copied and not
    // fixed.
    EXPECT_TRUE(parseMessage(dnsFailure(makeQuery("x.example.", kA, {.rd = true}), 2)).rd);
}

TEST(UDPAnswerLimit, LastOPTRecordCountsAndIsClamped) {
    // An OPT record: root name, type 41, class = payload size, TTL 0, no data.
    auto withOPT = [](Bytes query, uint16_t size) {
        // The size takes the place of the class field, high byte first: 1000 is sent as 3 and 232.
        const uint8_t opt[] = {0, 0, 41, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0, 0, 0};
        query.insert(query.end(), std::begin(opt), std::end(opt));
        // Byte 11 is the low byte of the additional count; without raising it the appended record
        // would not belong to the message.
        ++query[11];
        return query;
    };
    const Bytes plain = makeQuery("l.example.", kA);
    struct Case {
        std::vector<uint16_t> sizes;
        std::size_t limit;
    };
    // 512 is the floor and 1232 the ceiling. With 4096 then 600 the last record gives 600; with
    // 600 then 100 it gives 100, which is raised to 512.
    for (const Case& c : std::vector<Case>{{{}, 512},
                                           {{0}, 512},
                                           {{100}, 512},
                                           {{1000}, 1000},
                                           {{4096}, 1232},
                                           {{4096, 600}, 600},
                                           {{600, 100}, 512}}) {
        Bytes query = plain;
        for (const uint16_t size : c.sizes) query = withOPT(query, size);
        EXPECT_EQ(udpAnswerLimit(query), c.limit) << c.sizes.size() << " OPT records";
    }
}

// Private addresses pass unchanged, so the answer size is under control.
std::vector<std::string> manyRecords(int count) {
    std::vector<std::string> records;
    // The remainder keeps the last number of the address below 250 for larger counts. With up to
    // 80 records the addresses all differ.
    for (int i = 0; i < count; ++i) records.push_back("big.example. 300 IN A 10.0.0." + std::to_string(i % 250));
    return records;
}

// Tries answer sizes on both sides of each limit. Since the records are private addresses, the
// service neither replaces nor drops them and the size can be worked out beforehand.
TEST_F(DNSServiceTest, UDPAnswersAreTruncatedToTheAnnouncedSize) {
    // Each extra A record costs 16 bytes after compression; the base is
    // header (12) + question (17).
    for (int count : {10, 40, 70, 80}) {
        serve("198.51.100.53", table({{"big.example.", manyRecords(count)}}));
        struct Case {
            std::optional<uint16_t> edns;
            std::size_t limit;
        };
        // An announced 100 counts as 512, and both 4096 and 1300 are lowered to 1232.
        for (const Case& c : std::vector<Case>{{std::nullopt, 512}, {100, 512}, {4096, 1232}, {1000, 1000}, {1300, 1232}}) {
            const Bytes query = makeQuery("big.example.", kA, {.ednsSize = c.edns});
            // 10 records give 189 bytes and fit everywhere. 40 give 669, too much for 512. 70 give
            // 1149, which fits 1232 but not 1000. 80 give 1309 and exceed every limit.
            const std::size_t full = 29 + 16 * static_cast<std::size_t>(count);
            const Bytes out = resolve(query);
            const auto answer = parseMessage(out);
            ASSERT_TRUE(answer.ok);
            if (full <= c.limit) {
                EXPECT_FALSE(answer.tc) << count << " records, limit " << c.limit;
                EXPECT_EQ(answer.answer.size(), static_cast<std::size_t>(count));
            } else {
                EXPECT_TRUE(answer.tc) << count << " records, limit " << c.limit;
                // Truncation drops all records instead of cutting the list, so the client has to
                // ask again over TCP.
                EXPECT_EQ(out.size(), 29u);  // header and question only
                EXPECT_EQ(answer.ancount + answer.nscount + answer.arcount, 0);
                EXPECT_EQ(answer.question.size(), 1u);
            }
            // Stream framing is never truncated.
            const auto streamed = parseMessage(resolve(query, true));
            // The same query with stream framing must bring all records, whatever size it
            // announced.
            EXPECT_FALSE(streamed.tc);
            EXPECT_EQ(streamed.answer.size(), static_cast<std::size_t>(count));
        }
        // The dialer's map points into these servers, so it is emptied with them before the next
        // count is served.
        upstreams.clear();
        dialer.servers.clear();
    }
}

// Checks the upstream side: when a UDP reply has TC set or is larger than the query allowed, the
// service asks the same server again over TCP.
TEST_F(DNSServiceTest, UpstreamAnswerThatDoesNotFitIsAskedAgainOverTCP) {
    // 40 address records make an answer of about 700 bytes: more than a
    // query without EDNS allows, less than one announcing 1232.
    std::vector<std::string> many;
    // The size is 12 for the header, 15 for the question and 16 for each of 40 records, 667 bytes
    // in all. That is above 512 and 600 and below 1232.
    for (int i = 1; i <= 40; ++i) many.push_back("t.example. 300 IN A 10.9.9." + std::to_string(i));
    struct Case {
        const char* label;
        std::optional<uint16_t> ednsSize;
        bool truncatedFlag;
        bool overTCP;
    };
    // The first case announces enough room, so the flag alone causes the second exchange. The next
    // two have no flag, so the size alone does. The last has neither and stays on UDP.
    for (const Case& c : {Case{"TC set", 1232, true, true}, Case{"larger than 512 without EDNS", std::nullopt, false, true},
                          Case{"larger than EDNS 600 allows", 600, false, true},
                          Case{"within EDNS 1232", 1232, false, false}}) {
        serve("198.51.100.53", [&](std::span<const uint8_t> query, Network network) {
            if (network == Network::udp && c.truncatedFlag) {
                // The truncated reply has no records, so the 40 expected below can come from TCP
                // alone.
                return CannedReply{makeAnswer(query, {}, {}, {}, [](ldns_pkt* p) { ldns_pkt_set_tc(p, true); })};
            }
            return CannedReply{makeAnswer(query, many)};
        });
        // Asked as a stream, so that the service does not truncate its own answer and hide the
        // upstream result.
        const auto answer = parseMessage(resolve(makeQuery("t.example.", kA, {.ednsSize = c.ednsSize}), true));
        ASSERT_EQ(answer.answer.size(), 40u) << c.label;
        EXPECT_EQ(answer.answer[0].data, "10.9.9.1") << c.label;
        // Two dials mean UDP first and then TCP, one means that the UDP reply was accepted.
        ASSERT_EQ(dialer.calls.size(), c.overTCP ? 2u : 1u) << c.label;
        EXPECT_EQ(dialer.calls[0].network, Network::udp) << c.label;
        if (c.overTCP) {
            EXPECT_EQ(dialer.calls[1].network, Network::tcp) << c.label;
            EXPECT_EQ(dialer.calls[1].address, "198.51.100.53") << c.label;
        }
        dialer.calls.clear();
        upstreams.clear();
        dialer.servers.clear();
    }
}

// The first server sends a reply that may not belong to the query, the second a correct one. A
// rejected reply must make the service move on, and the address in the answer tells which server
// was believed.
TEST_F(DNSServiceTest, AnswersThatDoNotMatchTheQueryAreRejected) {
    // Sends the name to the VPN servers, of which the fixture has two in a fixed order.
    usePolicy(R"({"mode":"full"})");
    using Edit = std::function<Bytes(std::span<const uint8_t>)>;
    struct Case {
        const char* label;
        Edit reply;
        bool accepted;
    };
    // Builds a correct reply to the real query and lets `edit` spoil one property of it.
    auto edited = [](std::function<void(ldns_pkt*)> edit) {
        return [edit](std::span<const uint8_t> query) {
            return makeAnswer(query, {"m.example. 300 IN A 10.1.1.1"}, {}, {}, edit);
        };
    };
    // Ignores the real query and answers an invented one, so that name, type, class or ID can
    // differ. The answer record stays the same, which leaves the question as the one thing to
    // reject it by.
    auto other = [](const char* name, uint16_t type, uint16_t id, uint16_t qclass = 1) {
        return [=](std::span<const uint8_t>) {
            const Bytes q = makeQuery(name, type, {.id = id, .qclass = qclass});
            return makeAnswer(q, {"m.example. 300 IN A 10.1.1.1"});
        };
    };
    // The replies from other() are built without seeing the query, so the query has to use this
    // known ID.
    const uint16_t id = 0x0101;
    // Names compare without regard to case, so M.EXAMPLE. is accepted. The garbage has the right
    // ID and the response bit but is only four bytes long.
    for (const Case& c : std::vector<Case>{
             {"matching", edited({}), true},
             {"name in other case", other("M.EXAMPLE.", kA, id), true},
             {"wrong ID", edited([](ldns_pkt* p) { ldns_pkt_set_id(p, 0x0102); }), false},
             {"no response flag", edited([](ldns_pkt* p) { ldns_pkt_set_qr(p, false); }), false},
             {"other name", other("n.example.", kA, id), false},
             {"other type", other("m.example.", kAAAA, id), false},
             {"other class", other("m.example.", kA, id, 3), false},
             {"no question", edited([](ldns_pkt* p) {
                  // Setting a new list does not free the old one, so that is freed first. The
                  // header count is set separately and has to be zero too.
                  ldns_rr_list_deep_free(ldns_pkt_question(p));
                  ldns_pkt_set_question(p, ldns_rr_list_new());
                  ldns_pkt_set_qdcount(p, 0);
              }), false},
             {"garbage", [](std::span<const uint8_t>) { return Bytes{1, 1, 0x80, 0}; }, false},
         }) {
        upstreams.clear();
        dialer.servers.clear();
        dialer.calls.clear();
        // Copied so that the responder holds its own function and does not depend on the loop
        // variable.
        const Edit reply = c.reply;
        serve("192.0.2.53", [reply](std::span<const uint8_t> query, Network) { return CannedReply{reply(query)}; });
        serve("192.0.2.54", table({{"m.example.", {"m.example. 300 IN A 10.2.2.2"}}}));
        const auto answer = parseMessage(resolve(makeQuery("m.example.", kA, {.id = id})));
        ASSERT_EQ(answer.answer.size(), 1u) << c.label;
        EXPECT_EQ(answer.answer[0].data, c.accepted ? "10.1.1.1" : "10.2.2.2") << c.label;
        EXPECT_EQ(dialer.calls.size(), c.accepted ? 1u : 2u) << c.label;

        // With no second server the answer is a server failure.
        dialer.servers.erase("192.0.2.54");
        const auto alone = parseMessage(resolve(makeQuery("m.example.", kA, {.id = id})));
        EXPECT_EQ(alone.rcode, c.accepted ? 0 : 2) << c.label;
        EXPECT_EQ(alone.id, id);
    }
}

// UDP answers with TC set to force the TCP exchange, and there the reply announces 11 bytes, one
// less than a DNS header.
TEST_F(DNSServiceTest, ShortTCPLengthFailsTheExchange) {
    serve("192.0.2.53", [](std::span<const uint8_t> query, Network network) {
        if (network == Network::udp) {
            return CannedReply{makeAnswer(query, {}, {}, {}, [](ldns_pkt* p) { ldns_pkt_set_tc(p, true); })};
        }
        // Sent raw: the prefix 0, 11 and then 11 bytes. The body is complete, so the failure is
        // due to the length itself and not to a missing byte.
        return CannedReply{Bytes{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true};
    });
    const Bytes query = makeQuery("s.example.", kA);
    DNSQuestion question;
    // The name in wire form: each label after its length, ended by a zero. It has to match the
    // question in the query above.
    question.name = {1, 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    question.type = kA;
    question.qclass = 1;
    std::optional<Result<Bytes>> result;
    DNSService s = service();
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        // Called directly because resolveDNS would give an answer message and hide which error
        // occurred.
        result.emplace(co_await s.exchangeDNS(query, ip("192.0.2.53"), true, question));
    });
    // The exchange must have finished and must hold an error; the next line reads that error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), DNSError::invalidResponseLength());
}

// The server could answer this query, so both the failure code and the missing dial are due to the
// ended flag.
TEST_F(DNSServiceTest, EndedEngineAsksNoServer) {
    serve("198.51.100.53", table({{"e.example.", {"e.example. 60 IN A 10.0.0.5"}}}));
    ended = true;
    const auto answer = parseMessage(resolve(makeQuery("e.example.", kA)));
    EXPECT_EQ(answer.rcode, 2);
    EXPECT_TRUE(dialer.calls.empty());
}

TEST_F(DNSServiceTest, FullRegistryGivesServerFailureForNewMappingsOnly) {
    // Same boundary logic as the process registry (checked at its real size
    // in the registry's tests), small here to keep the test quick.
    FakeRegistry small(3);
    serve("198.51.100.53", table({{"two.example.", {"two.example. 60 IN A 203.0.113.1", "two.example. 60 IN A 203.0.113.2"}},
                                  {"one.example.", {"one.example. 60 IN A 203.0.113.3"}},
                                  {"more.example.", {"more.example. 60 IN A 203.0.113.4"}},
                                  {"local.example.", {"local.example. 60 IN A 10.0.0.4"}}}));
    // Takes the environment of a normal service and swaps in the small registry. The service
    // points to it, so `small` has to live longer.
    DNSService s = [&] {
        DNSService base = service();
        DNSEnvironment env = base.environment();
        env.registry = &small;
        return DNSService(env);
    }();
    // Uses the one service for all questions, unlike resolve(), which builds a new one each time.
    auto ask = [&](const char* name) {
        Bytes out;
        const Bytes query = makeQuery(name, kA);
        testing::runTask(io, [&]() -> asio::awaitable<void> { out = co_await s.resolveDNS(query, false); });
        return parseMessage(out);
    };
    // Two public addresses take numbers 0 and 1, which leaves one of the three.
    EXPECT_EQ(ask("two.example.").rcode, 0);
    const auto third = ask("one.example.");  // the last number
    EXPECT_EQ(third.rcode, 0);
    ASSERT_EQ(third.answer.size(), 1u);
    EXPECT_EQ(third.answer[0].data, "198.18.0.2");
    // A fourth pair finds no number left. The whole answer fails, so the real address does not
    // reach the client.
    const auto refused = ask("more.example.");
    EXPECT_EQ(refused.rcode, 2);
    EXPECT_TRUE(refused.answer.empty());
    EXPECT_EQ(ask("two.example.").rcode, 0);    // known pairs still answer
    // A private address is not replaced, so a full registry does not matter to it.
    EXPECT_EQ(ask("local.example.").rcode, 0);  // no mapping needed
}

// serveDNS over real loopback sockets: the test is the application.
class ServeDNSTest : public DNSServiceTest {
protected:
    // Neither name lies under vpn.example, so both go to the physical server registered here.
    // Private addresses come back unchanged and are easy to compare.
    void SetUp() override {
        DNSServiceTest::SetUp();
        serve("198.51.100.53", table({{"a.example.", {"a.example. 300 IN A 10.0.0.1"}},
                                      {"b.example.", {"b.example. 300 IN A 10.0.0.2"}}}));
    }
};

// Reads the big-endian length and then exactly that many bytes. An error gives an empty result,
// which parseMessage reports as not ok.
asio::awaitable<Bytes> readFrame(asio::ip::tcp::socket& socket) {
    uint8_t prefix[2];
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kAsTuple); ec) co_return Bytes{};
    Bytes body(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body), kAsTuple); ec) co_return Bytes{};
    co_return body;
}

// Puts the length before the message, high byte first: 300 bytes get the prefix 1, 44.
Bytes frame(const Bytes& message) {
    Bytes out{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// The test plays the application on one end of a TCP connection while serveDNS runs on the other,
// both on the same event loop.
TEST_F(ServeDNSTest, StreamCarriesQueriesUntilAShortLengthPrefix) {
    DNSService s = service();
    bool served = false;
    std::vector<testing::Parsed> answers;
    bool closedByService = false;
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(executor);
        // The connect can finish before the accept, because the listening socket queues the
        // connection.
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
        // The lambda itself is passed, not the coroutine it returns, so co_spawn keeps its
        // captures alive while it runs. `c` owns the connection; the service and the flag are
        // locals of the test.
        asio::co_spawn(executor, [&, c = makeStreamConnection(std::move(accepted))]() -> asio::awaitable<void> {
            co_await s.serveDNS(c, true);
            served = true;
        }, asio::detached);
        // Two queries in one write, then one more: each gets its own answer in order.
        Bytes both = frame(makeQuery("a.example.", kA, {.id = 1}));
        const Bytes second = frame(makeQuery("b.example.", kA, {.id = 2}));
        both.insert(both.end(), second.begin(), second.end());
        // Both frames may arrive in one read, so the service has to separate them by their
        // prefixes and keep the second for later.
        co_await asio::async_write(client, asio::buffer(both), asio::use_awaitable);
        answers.push_back(parseMessage(co_await readFrame(client)));
        answers.push_back(parseMessage(co_await readFrame(client)));
        // The temporary frame lives until the whole co_await expression is done, which covers the
        // write.
        co_await asio::async_write(client, asio::buffer(frame(makeQuery("a.example.", kA, {.id = 3}))),
                                   asio::use_awaitable);
        answers.push_back(parseMessage(co_await readFrame(client)));
        // A length of 11 ends the conversation: the service closes its side.
        const Bytes shortPrefix{0, 11};
        co_await asio::async_write(client, asio::buffer(shortPrefix), asio::use_awaitable);
        uint8_t byte;
        // End of stream with no byte read shows that the service closed the connection without
        // sending an answer to the short prefix.
        auto [ec, n] = co_await client.async_read_some(asio::buffer(&byte, 1), kAsTuple);
        closedByService = ec == asio::error::eof && n == 0;
    });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].id, 1);
    EXPECT_EQ(answers[0].answer.at(0).data, "10.0.0.1");
    EXPECT_EQ(answers[1].id, 2);
    EXPECT_EQ(answers[1].answer.at(0).data, "10.0.0.2");
    EXPECT_EQ(answers[2].id, 3);
    EXPECT_TRUE(closedByService);
    // Set after serveDNS returned, so the conversation really ended and did not just fall silent.
    EXPECT_TRUE(served);
}

// Two UDP sockets on loopback connected to each other: the intercepted flow's
// end (served) and the application's.
std::pair<asio::ip::udp::socket, asio::ip::udp::socket> udpPair(const asio::any_io_executor& executor) {
    // Port 0 gives both sockets a free port. They have to be bound before either connects, since
    // each needs the other's port.
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::udp::socket server(executor, any), client(executor, any);
    server.connect(client.local_endpoint());
    client.connect(server.local_endpoint());
    return {std::move(server), std::move(client)};
}

// Forwards to a real connection and notes the largest buffer a read was given.
struct ReadSizes final : Connection {
    std::shared_ptr<Connection> inner;
    std::size_t largest = 0;
    // waitReadable is not forwarded, so the version in Connection applies to this wrapper.
    explicit ReadSizes(std::shared_ptr<Connection> c) : inner(std::move(c)) {}
    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        // Notes the size of the buffer offered, not the bytes received, since it is the memory
        // held while waiting that matters.
        largest = std::max(largest, out.size());
        return inner->read(out);
    }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { return inner->write(data); }
    void setReadDeadline(std::optional<SteadyTime> d) override { inner->setReadDeadline(d); }
    void setWriteDeadline(std::optional<SteadyTime> d) override { inner->setWriteDeadline(d); }
    bool closeWrite() override { return inner->closeWrite(); }
    void close() override { inner->close(); }
};

// Sends a valid query, an oversized one and another valid one, then garbage. A refused query must
// leave the flow usable; only the datagram that is no DNS message may end it.
TEST_F(ServeDNSTest, DatagramsAreAnsweredOneByOneAndGarbageEndsTheFlow) {
    DNSService s = service();
    bool served = false;
    std::vector<testing::Parsed> answers;
    std::shared_ptr<ReadSizes> conversation;
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [server, client] = udpPair(executor);
        // Kept outside the coroutine so that the largest buffer can be checked after the flow has
        // ended.
        conversation = std::make_shared<ReadSizes>(makeDatagramConnection(std::move(server)));
        asio::co_spawn(executor, [&, c = conversation]() -> asio::awaitable<void> {
            co_await s.serveDNS(c, false);
            served = true;
        }, asio::detached);
        Bytes buffer(65535);
        Bytes oversized = makeQuery("b.example.", kA, {.id = 9});
        // The padding keeps the header and question intact, so the refusal can still carry ID 9.
        oversized.resize(9000, 0);
        // Each query waits for its answer before the next is sent, which fixes the order of the
        // answers.
        for (const Bytes& query : {makeQuery("b.example.", kA, {.id = 7}), oversized, makeQuery("b.example.", kA, {.id = 8})}) {
            co_await client.async_send(asio::buffer(query), asio::use_awaitable);
            const std::size_t n = co_await client.async_receive(asio::buffer(buffer), asio::use_awaitable);
            answers.push_back(parseMessage(std::span(buffer.data(), n)));
        }
        // A datagram that is no DNS message at all gets no answer; the flow ends.
        const Bytes garbage{1, 2, 3};
        co_await client.async_send(asio::buffer(garbage), asio::use_awaitable);
        asio::steady_timer wait(executor, std::chrono::milliseconds(1));
        // Waiting on a short timer gives the loop back to the service's coroutine, which shares
        // this thread and sets the flag when it ends.
        while (!served) {
            wait.expires_after(std::chrono::milliseconds(1));
            co_await wait.async_wait(asio::use_awaitable);
        }
    });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].id, 7);
    // A datagram larger than any query is cut at the buffer and refused.
    EXPECT_EQ(answers[1].id, 9);
    // Code 1, a format error, with no upstream involved.
    EXPECT_EQ(answers[1].rcode, 1);
    EXPECT_EQ(answers[2].id, 8);
    // The query after the refused one is answered normally.
    EXPECT_EQ(answers[2].answer.at(0).data, "10.0.0.2");
    EXPECT_TRUE(served);
    // A conversation waiting for its next query holds one query's worth, not
    // the 64 KiB a TCP frame could announce: up to 1024 of them wait at once.
    EXPECT_LE(conversation->largest, kMaximumDNSQueryBytes + 1);
}

// The first upstream datagram is lost: the client's resend on the same flow
// gets an exchange of its own and is answered at once, not after the lost
// one times out (6 s), which then answers a server failure.
TEST_F(ServeDNSTest, AResendIsNotStuckBehindALostUpstreamDatagram) {
    int asked = 0;
    serve("198.51.100.53", [&, answers = table({{"c.example.", {"c.example. 300 IN A 10.0.0.3"}}})](
                               std::span<const uint8_t> query, Network network) {
        // The empty reply stands for the lost datagram; the second and later queries get the real
        // answer.
        return ++asked == 1 ? CannedReply{} : answers(query, network);
    });
    DNSService s = service();
    std::vector<testing::Parsed> answers;
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [server, client] = udpPair(executor);
        // Nothing waits for this coroutine: the task is done with the first answer, while the lost
        // exchange may still be pending.
        asio::co_spawn(executor, [&s, c = makeDatagramConnection(std::move(server))]() -> asio::awaitable<void> {
            co_await s.serveDNS(c, false);
        }, asio::detached);
        const Bytes query = makeQuery("c.example.", kA, {.id = 11});
        co_await client.async_send(asio::buffer(query), asio::use_awaitable);
        // Long enough for the first query to reach the server, far shorter than the upstream
        // timeout.
        asio::steady_timer wait(executor, std::chrono::milliseconds(200));
        co_await wait.async_wait(asio::use_awaitable);
        co_await client.async_send(asio::buffer(query), asio::use_awaitable);
        Bytes buffer(65535);
        // Reads a single datagram, so it takes whichever answer comes first. Both carry ID 11, and
        // code 0 tells the resend's answer from the late server failure.
        const std::size_t n = co_await client.async_receive(asio::buffer(buffer), asio::use_awaitable);
        answers.push_back(parseMessage(std::span(buffer.data(), n)));
    });
    // Two upstream queries show that the resend was really sent on and not merged with the waiting
    // one.
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, 11);
    EXPECT_EQ(answers[0].rcode, 0);
    ASSERT_EQ(answers[0].answer.size(), 1u);
}

}  // namespace
}  // namespace zavo::engine
