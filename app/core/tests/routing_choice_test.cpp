/*
 * Checks how a routing choice becomes settings, which texts go with it, and how the path of a
 * single target is explained. The choice functions return either a RoutingChoice, with routing
 * settings and a split tunnel policy, or a message to show, so the tests check which alternative
 * they got. The explanation tests take a connection state plus a small service catalog written to
 * a temporary folder, and expect the path and the rule that decided it.
 */
#include "zavo/app/routing_choice.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zavo/app/route_explainer.hpp"

namespace zavo::app {
namespace {

TEST(RoutingChoice, ModeRulesAndTheirTexts) {
    auto smart = routingModeChoice(std::nullopt, RoutingMode::smart, std::nullopt, {}, true);
    ASSERT_TRUE(std::holds_alternative<RoutingChoice>(smart));
    const auto& choice = std::get<RoutingChoice>(smart);
    EXPECT_EQ(choice.routing->mode, RoutingMode::smart);
    EXPECT_EQ(choice.routing->services.size(), 10u);
    EXPECT_EQ(choice.policy.mode, SplitTunnelMode::fullVPN);

    // Sites with no services and a typed site: the site is added by saving.
    auto sites = routingModeChoice(std::nullopt, RoutingMode::sites, std::set<std::string>{}, {" Example.ORG "}, false);
    ASSERT_TRUE(std::holds_alternative<RoutingChoice>(sites));
    // Saving trims and lowercases the typed name: " Example.ORG " is stored as example.org.
    EXPECT_EQ(std::get<RoutingChoice>(sites).routing->customSites.at(0).domain, "example.org");
    EXPECT_FALSE(std::get<RoutingChoice>(sites).policy.bypassLocalNetworks);

    EXPECT_EQ(std::get<std::string>(routingModeChoice(std::nullopt, RoutingMode::sites, std::set<std::string>{}, {}, true)),
              "Выберите хотя бы один сервис или добавьте свой сайт.");
    EXPECT_TRUE(std::holds_alternative<std::string>(
        routingModeChoice(std::nullopt, RoutingMode::sites, std::set<std::string>{"nosuch"}, {}, true)));
    EXPECT_TRUE(std::holds_alternative<std::string>(
        routingModeChoice(std::nullopt, RoutingMode::sites, std::nullopt, {"not a domain!"}, true)));
}

TEST(RoutingChoice, IPRules) {
    EXPECT_EQ(std::get<std::string>(ipRulesChoice(SplitTunnelMode::includeOnly, {}, true)), "Добавьте хотя бы одну IP-сеть.");
    std::vector<std::string> many;
    for (int i = 0; i < 257; ++i) many.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    EXPECT_EQ(std::get<std::string>(ipRulesChoice(SplitTunnelMode::includeOnly, many, true)), "Допускается до 256 IP-сетей.");
    // Besides CRLF, the input uses U+2028 (e2 80 a8) and U+0085 (c2 85) as line ends. The literal
    // is split after \xa8 because the hex escape would otherwise swallow the digits 198. The blank
    // line and the end of the text give no entries.
    const auto lines = splitRouteLines("203.0.113.0/24\r\n\n2001:db8::/32\xe2\x80\xa8" "198.51.100.0/24\xc2\x85");
    EXPECT_EQ(lines, (std::vector<std::string>{"203.0.113.0/24", "2001:db8::/32", "198.51.100.0/24"}));
    const auto ok = ipRulesChoice(SplitTunnelMode::excludeSelected, lines, true);
    ASSERT_TRUE(std::holds_alternative<RoutingChoice>(ok));
    EXPECT_FALSE(std::get<RoutingChoice>(ok).routing);
    EXPECT_EQ(std::get<RoutingChoice>(ok).policy.selectedRoutes.size(), 3u);
}

TEST(RoutingChoice, NoticeAndHints) {
    MacConnectionState state;
    EXPECT_EQ(savedNotice(state), "Сохранено: Весь трафик. Изменения применятся при следующем подключении.");
    EXPECT_EQ(routingHint(state), "Сначала добавьте профиль подключения.");
    state.isConfigured = true;
    state.status = netext::VPNStatus::disconnected;
    EXPECT_EQ(routingHint(state), std::nullopt);
    state.status = netext::VPNStatus::connected;
    EXPECT_EQ(routingHint(state), "Отключите VPN, чтобы изменить маршрут.");
    state.routeMode = SplitTunnelMode::includeOnly;
    EXPECT_EQ(savedModeTitle(state), "Только выбранные IP-сети");
    // Once routing settings are present their mode decides the title, although routeMode still
    // says includeOnly.
    state.routing = RoutingSettings::defaultSettings();
    state.routing->mode = RoutingMode::sites;
    EXPECT_EQ(savedModeTitle(state), "По сайтам");
}

// A small catalog of our own, on documentation ranges.
struct ExplainTest : ::testing::Test {
    std::filesystem::path folder;
    void SetUp() override {
        // A char array rather than a pointer to a literal, since mkdtemp changes the text in
        // place.
        char pattern[] = "/tmp/zavo-catalog-XXXXXX";
        folder = ::mkdtemp(pattern);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // explain() reads it.
        std::ofstream(folder / "services.json")
            << R"({"directDomains":["ru","example.ru"],"services":[{"id":"youtube","title":"YouTube","domains":["video.example"],"exactDomains":["api.other.example"],"patterns":[],"cidrs":["203.0.113.128/25"]}]})";
        std::ofstream(folder / "ru-networks.json")
            << R"({"source":"test","retrieved":"2026-01-01","data_time":"2026-01-01T00:00:00Z","source_sha256":"x","cidrs":["198.51.100.0/24"]})";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    RouteExplanation explain(const MacConnectionState& state, const std::string& target) {
        return explainRoute(state, target, std::nullopt, folder);
    }
};

TEST_F(ExplainTest, SmartModeByNameAndAddress) {
    MacConnectionState state;
    state.routing = RoutingSettings::defaultSettings();
    state.routing->mode = RoutingMode::smart;
    struct Case {
        std::string target;
        bool viaVPN;
        std::string rule;
    } cases[] = {
        {"www.video.example", true, "video.example"}, {"api.other.example", true, "api.other.example"},
        {"shop.example.ru.", false, "ru"},            {"foreign.example", true, ""},
        {"198.51.100.7", false, "198.51.100.0/24"},   {"203.0.113.200", true, "203.0.113.128/25"},
        {"203.0.113.5", true, ""},                    {"192.168.1.10", false, "192.168.0.0/16"},
    };
    for (const auto& c : cases) {
        const auto result = explain(state, c.target);
        EXPECT_EQ(result.viaVPN, c.viaVPN) << c.target << ": " << result.reason;
        EXPECT_EQ(result.rule, c.rule) << c.target << ": " << result.reason;
        EXPECT_FALSE(result.reason.empty());
    }
    // A name is decided by the address it resolves to as well.
    EXPECT_FALSE(explainRoute(state, "shop.example", std::string("198.51.100.9"), folder).viaVPN);
    EXPECT_TRUE(explainRoute(state, "shop.example", std::string("192.0.2.9"), folder).viaVPN);
    EXPECT_THROW(explain(state, "a b"), std::runtime_error);
    EXPECT_THROW(explain(state, ""), std::runtime_error);
}

TEST_F(ExplainTest, SitesFullAndIPRules) {
    MacConnectionState state;
    state.routing = RoutingSettings::defaultSettings();
    state.routing->mode = RoutingMode::sites;
    state.routing->services = {};
    state.routing->customSites = {{"mine.example", true}, {"off.example", false}};
    EXPECT_TRUE(explain(state, "a.mine.example").viaVPN);
    EXPECT_FALSE(explain(state, "off.example").viaVPN);
    // The catalog lists this name under youtube, but with services empty it counts as unselected
    // and goes direct.
    EXPECT_FALSE(explain(state, "www.video.example").viaVPN);

    state.routing->mode = RoutingMode::full;
    // Full mode ignores the direct domain list; smart mode would send this name direct.
    EXPECT_TRUE(explain(state, "example.ru").viaVPN);

    // Routing settings take precedence, so they are cleared to let routeMode and selectedRoutes
    // decide.
    state.routing.reset();
    state.routeMode = SplitTunnelMode::includeOnly;
    state.selectedRoutes = {CIDRRoute::parse("203.0.113.0/24")};
    EXPECT_TRUE(explain(state, "203.0.113.9").viaVPN);
    EXPECT_FALSE(explain(state, "198.51.100.9").viaVPN);
}

}  // namespace
}  // namespace zavo::app
