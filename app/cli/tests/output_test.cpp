/*
 * Checks the formatters with fixed inputs, so no VPN, service or real clock is involved. State is
 * built by hand, with both `now` and the connection date given, which makes ages exact. Text and
 * JSON are rendered from the same values, to show that both carry the same facts.
 */
#include "../output.hpp"

#include <gtest/gtest.h>

namespace zavo::cli {
namespace {

// The cases sit on the edges: the last plain byte count, the first КБ, the switch at 10 to no
// decimals, and the clamp of the largest unsigned value.
TEST(Output, BinaryByteCounts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 байт"},           {1023, "1023 байт"},   {1024, "1,0 КБ"},
                 {1536, "1,5 КБ"},        {10 * 1024, "10 КБ"},  {5 * 1024 * 1024 + 1, "5,0 МБ"},
                 {UINT64_MAX, "8,0 ЭБ"}};
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(Output, StatusJSONCarriesCountersAndTimes) {
    app::MacConnectionState state;
    state.isConfigured = true;
    state.status = netext::VPNStatus::connected;
    const app::TimePoint now(std::chrono::seconds(1'800'000'100));
    state.connectedDate = app::TimePoint(std::chrono::seconds(1'800'000'000));
    // Received comes first, then sent, then the handshake time, here 50 s before `now`.
    state.statistics = TunnelStatistics{2048, 1024, 1'800'000'050.0};
    const auto json = statusJSON("VPN подключён", state, now);
    EXPECT_EQ(json["status"], 3);
    EXPECT_EQ(json["receivedBytes"], 2048);
    EXPECT_EQ(json["sentBytes"], 1024);
    EXPECT_EQ(json["connectedSeconds"], 100);
    EXPECT_EQ(json["detail"], "Обмен с сервером подтверждён.");
    const auto text = statusText("VPN подключён", state, now);
    EXPECT_NE(text.find("Время подключения: 0:01:40"), std::string::npos);
    EXPECT_NE(text.find("Получено: 2,0 КБ"), std::string::npos);

    // Without statistics the JSON key must remain, as null, and the text must show a dash instead
    // of zero.
    state.statistics.reset();
    EXPECT_TRUE(statusJSON("VPN подключён", state, now)["receivedBytes"].is_null());
    EXPECT_NE(statusText("VPN подключён", state, now).find("Получено: —"), std::string::npos);
}

TEST(Output, ProtectionChecksOneLineEachAndTheVerdictInJSON) {
    using app::CheckVerdict;
    const std::vector<app::ProtectionCheckResult> results = {
        {"dns", "Имена разрешает VPN", CheckVerdict::pass, "ответ дал VPN"},
        {"guard", "Защита от утечек включена", CheckVerdict::fail, "правил nftables нет"},
        {"handshake", "Связь с сервером VPN", CheckVerdict::skipped, "VPN не подключён"}};
    // The whole text is compared, so line order, marks and the closing summary are fixed too.
    EXPECT_EQ(protectionText(results),
              "✓ Имена разрешает VPN: пройдена — ответ дал VPN\n"
              "✗ Защита от утечек включена: не пройдена — правил nftables нет\n"
              "– Связь с сервером VPN: пропущена — VPN не подключён\n"
              "Защита не полная: см. проверки выше.\n");
    const auto json = protectionJSON(results);
    EXPECT_EQ(json["passed"], false);
    EXPECT_EQ(json["checks"][1]["verdict"], "fail");
    EXPECT_EQ(json["checks"][2]["verdict"], "skipped");
    // With the one passing check alone the overall result turns true, which shows that it is
    // computed from the list given.
    EXPECT_EQ(protectionJSON({results[0]})["passed"], true);
}

}  // namespace
}  // namespace zavo::cli
