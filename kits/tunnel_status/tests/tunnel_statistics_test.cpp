/*
 * Pins how TunnelStatistics is read from runtime status text, how it judges the age of a
 * handshake, and how it is written to and read from JSON. The two readers differ on purpose in the
 * tables: the runtime reader skips a bad line and keeps the rest, while the JSON reader refuses
 * the whole document over one bad field it knows. Many rows sit at the 64-bit limit or use times
 * that are not finite.
 */
#include "zavo/tunnel_status/tunnel_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace zavo {
namespace {

// Sums that would pass this value must stop at it and not wrap round to a small number.
constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();

TEST(TunnelStatisticsRuntime, SumsCountersAndKeepsLatestHandshake) {
    // Two peers give 100 + 50 = 150 received, 7 + 3 = 10 sent and the later time, 950.
    // 18446744073709551000 + 1000 would pass the limit by 385, so it stays at the limit. Among the
    // skipped lines only rx_bytes=+4 and tx_bytes=2 count: a carriage return stays part of its
    // value and spoils it, and tx_bytes==5 is split at the first equals sign, leaving "=5".
    const struct {
        const char* name;
        const char* text;
        TunnelStatistics expected;
    } cases[] = {
        {"empty", "", {0, 0, std::nullopt}},
        {"unrelated", "hello\nworld=yes\n", {0, 0, std::nullopt}},
        {"two peers",
         "private_key=abc\npublic_key=p1\nrx_bytes=100\ntx_bytes=7\nlast_handshake_time_sec=900\n"
         "last_handshake_time_nsec=123\npublic_key=p2\nrx_bytes=50\ntx_bytes=3\nlast_handshake_time_sec=950\n",
         {150, 10, 950.0}},
        {"later peer older", "last_handshake_time_sec=950\nlast_handshake_time_sec=900\n", {0, 0, 950.0}},
        {"zero handshake neither sets nor lowers",
         "last_handshake_time_sec=0\nlast_handshake_time_sec=900\nlast_handshake_time_sec=0", {0, 0, 900.0}},
        {"only zero handshake", "last_handshake_time_sec=0\n", {0, 0, std::nullopt}},
        {"rx saturates", "rx_bytes=18446744073709551615\nrx_bytes=1\ntx_bytes=5\n", {u64max, 5, std::nullopt}},
        {"tx saturates and stays", "tx_bytes=18446744073709551000\ntx_bytes=1000\ntx_bytes=1\n",
         {0, u64max, std::nullopt}},
        {"max is not overflow", "rx_bytes=18446744073709551614\nrx_bytes=1\n", {u64max, 0, std::nullopt}},
        {"skipped lines",
         "rx_bytes=abc\n=5\nrx_bytes=\nrx_bytes\nrx_bytes=-1\nrx_bytes= 5\nRX_BYTES=5\nrx_bytes=18446744073709551616\n"
         "rx_bytes=5\r\ntx_bytes==5\nrx_bytes=+4\n\n\ntx_bytes=2",
         {4, 2, std::nullopt}},
        {"nanoseconds ignored", "last_handshake_time_nsec=5\n", {0, 0, std::nullopt}},
        {"huge handshake", "last_handshake_time_sec=18446744073709551615", {0, 0, 18446744073709551615.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TunnelStatistics::parseRuntime(c.text), c.expected);
    }
}

TEST(TunnelStatistics, RecentHandshakeWindow) {
    // Whole and half seconds of this size are exact in a double, so rounding does not blur the
    // rows at the boundary.
    const double now = 1'700'000'000;
    // Ages from 0 to 180 seconds count, both ends included, so 180.5 is already too old. A
    // handshake one second ahead of the clock has a negative age and is not recent. NaN on either
    // side gives no usable age.
    const struct {
        std::optional<double> lastHandshake;
        double now;
        bool recent;
    } cases[] = {
        {std::nullopt, now, false},
        {now, now, true},
        {now - 180, now, true},
        {now - 181, now, false},
        {now - 180.5, now, false},
        {now + 1, now, false},
        {now, std::nan(""), false},
        {std::nan(""), now, false},
        {-std::numeric_limits<double>::infinity(), now, false},
    };
    for (const auto& c : cases) {
        // The -1 only labels a row that has no handshake.
        SCOPED_TRACE(c.lastHandshake ? *c.lastHandshake : -1);
        EXPECT_EQ((TunnelStatistics{1, 2, c.lastHandshake}.hasRecentHandshake(c.now)), c.recent);
    }
}

TEST(TunnelStatisticsJSON, WritesHandshakeOnlyWhenPresent) {
    EXPECT_EQ((TunnelStatistics{150, 10, std::nullopt}.encodeJSON()), R"({"receivedBytes":150,"sentBytes":10})");
    // The counter must be written as an integer; a double cannot hold 2^64 - 1 exactly.
    EXPECT_EQ((TunnelStatistics{u64max, 0, 950.5}.encodeJSON()),
              R"({"receivedBytes":18446744073709551615,"sentBytes":0,"lastHandshake":950.5})");
    const TunnelStatistics values[] = {{0, 0, std::nullopt}, {u64max, u64max, 1e300}, {1, 2, 1700000000.0},
                                       {3, 4, 0.1}};
    // Doubles are compared exactly here, so the writer must print enough digits for 0.1 and 1e300
    // to come back unchanged.
    for (const auto& value : values) EXPECT_EQ(TunnelStatistics::decodeJSON(value.encodeJSON()), value);
    // JSON cannot carry it; a NaN time is written as no time.
    EXPECT_EQ((TunnelStatistics{1, 2, std::nan("")}.encodeJSON()), R"({"receivedBytes":1,"sentBytes":2})");
}

TEST(TunnelStatisticsJSON, Reading) {
    // null counts as absent for the handshake but is refused for a counter. A counter must be an
    // integer literal, so 5.0 fails, and 18446744073709551616 is one past the 64-bit limit. The
    // handshake may be any finite number, even -1.5e3, which reads as -1500, whereas 1e999 is
    // beyond the range of a double.
    const struct {
        const char* json;
        std::optional<TunnelStatistics> expected;
    } cases[] = {
        {R"({"receivedBytes":5,"sentBytes":6})", TunnelStatistics{5, 6, std::nullopt}},
        {R"({"sentBytes":6,"receivedBytes":5,"lastHandshake":950,"other":true})", TunnelStatistics{5, 6, 950.0}},
        {R"({"receivedBytes":5,"sentBytes":6,"lastHandshake":null})", TunnelStatistics{5, 6, std::nullopt}},
        {R"({"receivedBytes":5,"sentBytes":6,"lastHandshake":-1.5e3})", TunnelStatistics{5, 6, -1500.0}},
        {R"({"receivedBytes":18446744073709551615,"sentBytes":0})", TunnelStatistics{u64max, 0, std::nullopt}},
        {R"({"receivedBytes":5})", std::nullopt},
        {R"({"sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":-1,"sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":18446744073709551616,"sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":5.0,"sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":"5","sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":null,"sentBytes":6})", std::nullopt},
        {R"({"receivedBytes":5,"sentBytes":6,"lastHandshake":"950"})", std::nullopt},
        {R"({"receivedBytes":5,"sentBytes":6,"lastHandshake":true})", std::nullopt},
        {R"({"receivedBytes":5,"sentBytes":6,"lastHandshake":1e999})", std::nullopt},
        {R"([5,6])", std::nullopt},
        {"", std::nullopt},
        {R"({"receivedBytes":5,"sentBytes":6)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(TunnelStatistics::decodeJSON(c.json), c.expected);
    }
}

}  // namespace
}  // namespace zavo
