// What the DNS service adds to a lookup. Measured over loopback sockets
// against a canned upstream that answers a CNAME and four public addresses:
// - the reference: the same query sent straight to the upstream over UDP;
// - resolveDNS of that query: server choice, the exchange with its answer
//   checks, the rewrite into synthetic addresses (already mapped after the
//   first round) and the re-encoding;
// - an HTTPS query, answered without any upstream: parsing and encoding alone.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "canned_upstream.hpp"
#include "zavo/engine/dns.hpp"
#include "zavo/engine/socket_connection.hpp"

namespace {

using namespace zavo::engine;
using testing::Bytes;

struct Setup {
    asio::io_context io;
    std::unique_ptr<testing::CannedUpstream> upstream;
    testing::LoopbackDialer dialer;
    FakeRegistry registry;
    std::unique_ptr<DNSService> service;
    Bytes query = testing::makeQuery("www.example.com.", 1);

    Setup() {
        upstream = std::make_unique<testing::CannedUpstream>(io, [](std::span<const uint8_t> q, Network) {
            return testing::CannedReply{testing::makeAnswer(
                q, {"www.example.com. 300 IN CNAME edge.example.net.", "edge.example.net. 300 IN A 93.184.216.34",
                    "edge.example.net. 300 IN A 93.184.216.35", "edge.example.net. 300 IN A 93.184.216.36",
                    "edge.example.net. 300 IN A 93.184.216.37"})};
        });
        dialer.servers["192.0.2.53"] = upstream.get();
        DNSEnvironment env;
        env.policy = ParsePolicy(R"({"mode":"full"})");
        env.dnsServers = {*zavo::net::IPAddress::parse("192.0.2.53")};
        env.dial = dialer.function();
        env.registry = &registry;
        service = std::make_unique<DNSService>(std::move(env));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ReferenceDirectUDPExchange(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        testing::runTask(s.io, [&]() -> asio::awaitable<void> {
            auto dialed = co_await dialSocket(Network::udp, asio::ip::make_address("127.0.0.1"), s.upstream->udpPort(),
                                              std::chrono::steady_clock::now() + std::chrono::seconds(6));
            if (!dialed.connection) co_return;
            co_await dialed.connection->write(s.query);
            Bytes answer(65535);
            const auto [ec, n] = co_await dialed.connection->read(answer);
            bytes = ec ? 0 : n;
            dialed.connection->close();
        });
        if (bytes == 0) state.SkipWithError("no answer");
    }
    state.counters["answerBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReferenceDirectUDPExchange);

void BM_ResolveDNS(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        testing::runTask(s.io, [&]() -> asio::awaitable<void> {
            bytes = (co_await s.service->resolveDNS(s.query, false)).size();
        });
        if (bytes == 0) state.SkipWithError("no answer");
    }
    state.counters["answerBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ResolveDNS);

void BM_ResolveDNSAnsweredLocally(benchmark::State& state) {
    Setup& s = setup();
    const Bytes https = testing::makeQuery("www.example.com.", 65);
    for (auto _ : state) {
        Bytes answer;
        testing::runTask(s.io, [&]() -> asio::awaitable<void> { answer = co_await s.service->resolveDNS(https, false); });
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ResolveDNSAnsweredLocally);

// After the run, each measured benchmark against its reference.
class RatioReporter : public zavo::bench::CPUTimeReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        ratio("BM_ResolveDNS", "BM_ReferenceDirectUDPExchange");
        ratio("BM_ResolveDNSAnsweredLocally", "BM_ReferenceDirectUDPExchange");
    }

private:
    void ratio(const std::string& measured, const std::string& reference) {
        if (const auto t = cpuTimes(measured, reference)) {
            std::printf("%s: cpu x%.3f of %s\n", measured.c_str(), t->measured / t->reference, reference.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv) { return zavo::bench::runWithReporter<RatioReporter>(argc, argv); }
