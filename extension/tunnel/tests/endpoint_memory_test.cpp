/*
 * Checks that rememberingResolver repeats the last good answer for a host when the network lookup
 * fails, and that a damaged or crowded memory file does not get in the way. Tests wrap the
 * resolver from network() over the scratch directory state_. That resolver reads online_ at the
 * moment of each call, so flipping the flag plays an outage without rebuilding anything. It
 * answers with port 1, so whenever another port was asked for, the port in a result tells a fresh
 * answer from a remembered one.
 */
#include "zavo/tunnel/endpoint_memory.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <fstream>

namespace zavo {
namespace {

using AWGUserspaceConfigurationBuilder::ResolvedAddress;
using AWGUserspaceConfigurationBuilder::Resolver;

// A colon marks IPv6, since dotted IPv4 text never holds one. The port is stored in network byte
// order, and texts() turns it back.
ResolvedAddress address(const char* text, uint16_t port) {
    ResolvedAddress r;
    if (std::string(text).find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&r.address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        r.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&r.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
        r.length = sizeof *a;
    }
    return r;
}

std::vector<std::string> texts(const std::optional<std::vector<ResolvedAddress>>& answers) {
    std::vector<std::string> out;
    if (!answers) return out;
    for (const auto& a : answers.value()) {
        char text[INET6_ADDRSTRLEN] = {};
        uint16_t port = 0;
        if (a.address.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.address);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.address);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        out.push_back(std::string(text) + " " + std::to_string(port));
    }
    return out;
}

class EndpointMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the pattern must be a writable array; each
        // test gets its own directory.
        char pattern[] = "/tmp/zavo-endpoints-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        state_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(state_); }

    // The network's resolver: answers while `online`, else nothing.
    Resolver network() {
        return [this](const std::string& host, const std::string&, bool) -> std::optional<std::vector<ResolvedAddress>> {
            // Counted before the online_ check, so failed lookups count too.
            ++asked_;
            if (!online_) return std::nullopt;
            if (host == "vpn.example.net") return std::vector{address("198.51.100.7", 1), address("2001:db8::7", 1)};
            if (host.starts_with("name")) return std::vector{address("203.0.113.9", 1)};
            return std::nullopt;
        };
    }

    std::filesystem::path state_;
    bool online_ = true;
    int asked_ = 0;
};

TEST_F(EndpointMemory, AFailedLookupGetsTheLastAnswerAFreshOneWins) {
    auto resolve = rememberingResolver(network(), state_);
    EXPECT_EQ(texts(resolve("vpn.example.net", "51820", true)),
              (std::vector<std::string>{"198.51.100.7 1", "2001:db8::7 1"}))
        << "a fresh answer is passed on as it is";
    EXPECT_EQ(std::filesystem::status(state_ / kEndpointMemoryFileName).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    online_ = false;  // DNS refused by the guard, or a silent resolver
    EXPECT_EQ(texts(resolve("vpn.example.net", "51820", true)),
              (std::vector<std::string>{"198.51.100.7 51820", "2001:db8::7 51820"}));
    EXPECT_EQ(texts(resolve("vpn.example.net", "443", false)), (std::vector<std::string>{"198.51.100.7 443"}))
        << "the port asked for, and IPv6 only where allowed";
    EXPECT_FALSE(resolve("other.example.net", "51820", true)) << "nothing remembered";
    // The host is remembered, but a port that is not a number yields no answer.
    EXPECT_FALSE(resolve("vpn.example.net", "no-port", true));
    // Another process (the service after a restart) remembers too.
    EXPECT_EQ(texts(rememberingResolver(network(), state_)("vpn.example.net", "1", false)),
              (std::vector<std::string>{"198.51.100.7 1"}));
    // Six calls so far, the last through the second resolver, which shares this counter.
    EXPECT_EQ(asked_, 6) << "the network is always asked first";
}

TEST_F(EndpointMemory, ADamagedMemoryIsNoneAndStaysSmall) {
    auto resolve = rememberingResolver(network(), state_);
    for (const char* text : {"", "{", "[1,2]", R"({"vpn.example.net":["198.51.100.7"]})",
                             R"([{"name":"vpn.example.net","addresses":"198.51.100.7"}])",
                             R"([{"name":"vpn.example.net","addresses":[7,"not an address","300.1.1.1"]}])"}) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the next lookup.
        std::ofstream(state_ / kEndpointMemoryFileName, std::ios::trunc) << text;
        online_ = false;
        EXPECT_FALSE(resolve("vpn.example.net", "51820", true)) << text;
        online_ = true;
        EXPECT_EQ(resolve("vpn.example.net", "51820", true)->size(), 2u) << text;
    }
    // Forty further names push out vpn.example.net and name0, while name39, the newest, stays.
    for (int i = 0; i < 40; ++i) resolve("name" + std::to_string(i), "1", true);
    online_ = false;
    EXPECT_FALSE(resolve("vpn.example.net", "1", true)) << "the oldest names went";
    EXPECT_FALSE(resolve("name0", "1", true));
    EXPECT_EQ(resolve("name39", "1", true)->size(), 1u);
    EXPECT_LT(std::filesystem::file_size(state_ / kEndpointMemoryFileName), 4096u);
}

}  // namespace
}  // namespace zavo
