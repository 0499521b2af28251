/*
 * Runs a table of endpoint strings through networkSettings and compares the remote address that
 * comes back. A helper turns the two possible outcomes, settings or a thrown error, into one
 * optional, so accepted and refused endpoints share the same table and the same comparison.
 */
#include "zavo/routing/tunnel_remote_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zavo {
namespace {

// Yields the address on success and nullopt on refusal. The expectations inside also check the
// rest of the settings and the kind of error, so a row can fail even when its address matches.
std::optional<std::string> remoteAddress(std::string_view endpoint) {
    try {
        const auto settings = TunnelRemoteAddress::networkSettings(endpoint);
        // Nothing but the remote address is set.
        EXPECT_EQ(settings, netext::TunnelNetworkSettings(settings.tunnelRemoteAddress));
        return settings.tunnelRemoteAddress;
    } catch (const TunnelRemoteAddressError& error) {
        EXPECT_EQ(error.kind(), TunnelRemoteAddressError::Case::invalidResolvedEndpoint);
        return std::nullopt;
    }
}

TEST(TunnelRemoteAddressTest, Table) {
    struct Row {
        std::string_view endpoint;
        std::optional<std::string> expected;
    };
    // Rows pair up around the limits: port 65535 passes while 65536 and 0 are refused, and an IPv6
    // host passes only inside brackets.
    const Row rows[] = {
        {"203.0.113.10:51820", "203.0.113.10"},
        {"[2001:db8::5]:443", "2001:db8::5"},
        {"[2001:DB8::5]:443", "2001:DB8::5"},  // as written
        {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1"},
        {"203.0.113.10:65535", "203.0.113.10"},
        {"203.0.113.10:+8", "203.0.113.10"},  // the integer reader takes a sign
        {"2001:db8::5:443", std::nullopt},
        {"vpn.example.com:51820", std::nullopt},
        {"203.0.113.10", std::nullopt},
        {"203.0.113.10:", std::nullopt},
        {"203.0.113.10:0", std::nullopt},
        {"203.0.113.10:-0", std::nullopt},
        {"203.0.113.10:-1", std::nullopt},
        {"203.0.113.10:65536", std::nullopt},
        {"203.0.113.10:5x", std::nullopt},
        {"203.0.113.10: 80", std::nullopt},
        {"203.0.113.010:80", std::nullopt},
        {"203.0.113:80", std::nullopt},
        {"[2001:db8::5]", std::nullopt},
        {"[2001:db8::5]443", std::nullopt},
        {"[2001:db8::5]:", std::nullopt},
        {"[2001:db8::5]:0", std::nullopt},
        {"[2001:db8::5]:443:1", std::nullopt},
        {"[203.0.113.10]:51820", std::nullopt},
        {"[fe80::1%eth0]:51820", std::nullopt},
        {"[2001:db8::5:443", std::nullopt},
        {"[]:443", std::nullopt},
        {":443", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed endpoint tells which row
    // failed.
    for (const auto& row : rows) EXPECT_EQ(remoteAddress(row.endpoint), row.expected) << row.endpoint;
}

}  // namespace
}  // namespace zavo
