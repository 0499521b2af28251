/*
 * Compares the connection state's presentation and route line, and the setup card's texts, with
 * fixed expectations. Each test builds plain values and calls one function on them; time enters
 * only through the instant handed to presentation(). Texts that have a row in the wording table
 * are compared with that row, while the others are literals that must match exactly.
 */
#include "zavo/app/mac_connection_state.hpp"
#include "zavo/app/setup_card.hpp"
#include "zavo/common/linux_wording.hpp"

#include <gtest/gtest.h>

namespace zavo::app {
namespace {

using netext::VPNStatus;

// The same instant as `now` in HandshakeFreshnessBoundaries. The handshake ages there are correct
// only while the two numbers agree.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

// The other fields keep their defaults, so no handshake is supplied; that is why the connected row
// below expects the text that still waits for an exchange with the server.
MacConnectionState configured(VPNStatus status) {
    MacConnectionState state;
    state.isConfigured = true;
    state.status = status;
    return state;
}

TEST(MacConnectionState, PresentationRows) {
    struct Case {
        MacConnectionState state;
        VelkoraConnectionPresentation expected;
    };
    // The status stays connected, yet the expected row carries the busy title and button:
    // isWorking outranks the status.
    MacConnectionState working = configured(VPNStatus::connected);
    working.isWorking = true;
    MacConnectionState none;
    const Case cases[] = {
        {working, {"Обновляем состояние…", "Дождитесь завершения операции.", "Операция выполняется", "clock", true,
                   true, false}},
        {none, {"Начнём с профиля", std::string(wording::stateNoProfile.text), "Добавить профиль", "plus", false, false,
                false}},
        {configured(VPNStatus::disconnected),
         {"Готовы подключиться", std::string(wording::stateReady.text), "Подключить VPN", "power", false, false,
          false}},
        {configured(VPNStatus::connecting),
         {"Подключаемся…", "Устанавливаем соединение с сервером.", "Подключение выполняется", "power", false, true,
          true}},
        {configured(VPNStatus::connected),
         {"Подключено", "Туннель установлен. Ожидаем обмен с сервером.", "Отключить VPN", "power", true, false,
          false}},
        {configured(VPNStatus::reasserting),
         {"Восстанавливаем связь", "Ожидаем восстановления VPN-туннеля.", "Восстановление выполняется",
          "arrow.clockwise", false, true, true}},
        {configured(VPNStatus::disconnecting),
         {"Отключаемся…", "Завершаем работу VPN-туннеля.", "Отключение выполняется", "clock", false, true, false}},
        {configured(VPNStatus::invalid),
         {"Проверьте профиль", std::string(wording::stateUnavailable.text), "Повторить подключение", "wifi.slash", false,
          false, false}},
    };
    // The title is printed on failure because every row fails at this same line.
    for (const auto& c : cases) EXPECT_EQ(c.state.presentation(kNow), c.expected) << c.expected.title;
}

// A handshake counts as fresh up to and including an age of 180 seconds, and 181 is stale. One
// second in the future is not fresh either, nor is a missing handshake.
TEST(MacConnectionState, HandshakeFreshnessBoundaries) {
    const double now = 1'800'000'000;
    struct Case {
        std::optional<double> handshake;
        bool fresh;
    } cases[] = {{now - 180, true}, {now - 181, false}, {now, true}, {now + 1, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        MacConnectionState state = configured(VPNStatus::connected);
        // Only the third value varies between the cases; it is the one that decides the detail
        // text.
        state.statistics = TunnelStatistics{1, 2, c.handshake};
        EXPECT_EQ(state.presentation(kNow).detail, c.fresh ? "Обмен с сервером подтверждён."
                                                           : "Туннель установлен. Ожидаем обмен с сервером.");
    }
}

// One state is changed step by step, so the order matters: each expectation also depends on the
// fields set before it.
TEST(MacConnectionState, RouteDetail) {
    MacConnectionState state;
    EXPECT_EQ(state.routeDetail(), "Весь интернет через VPN, локальная сеть напрямую.");
    state.bypassLocalNetworks = false;
    EXPECT_EQ(state.routeDetail(), "Весь интернет через VPN.");
    // bypassLocalNetworks is still false from the step above, and this text does not mention the
    // local network.
    state.routeMode = SplitTunnelMode::includeOnly;
    EXPECT_EQ(state.routeDetail(), "Выбранные IP-сети через VPN, остальной трафик напрямую.");
    state.routeMode = SplitTunnelMode::excludeSelected;
    EXPECT_EQ(state.routeDetail(), "Выбранные IP-сети напрямую, остальной трафик через VPN.");
    state.routing = RoutingSettings::defaultSettings();  // full: the policy decides
    EXPECT_EQ(state.routeDetail(), "Выбранные IP-сети напрямую, остальной трафик через VPN.");
    // routeMode is still excludeSelected here. The smart and sites modes replace its text, whereas
    // the default settings above left it in place.
    state.routing->mode = RoutingMode::smart;
    EXPECT_EQ(state.routeDetail(), "Российские ресурсы напрямую, зарубежные — через VPN.");
    state.routing->mode = RoutingMode::sites;
    EXPECT_EQ(state.routeDetail(), "Через VPN идут только выбранные сервисы и сайты.");
}

TEST(SetupCard, TextsByPhase) {
    using Kind = SystemExtensionController::PhaseKind;
    EXPECT_EQ(setupCardText({Kind::awaitingApproval, {}}, true).title, wording::setupTitle.text);
    EXPECT_EQ(setupCardText({Kind::awaitingApproval, {}}, true).instructions, wording::setupApproval.text);
    EXPECT_EQ(setupCardText({Kind::awaitingApproval, {}}, false).approvalNote,
              "Оставьте приложение открытым: после разрешения подключение продолжится автоматически.");
    // This phase has its own title but shares the general instructions.
    EXPECT_EQ(setupCardText({Kind::checkingService, {}}, false).title, "Проверяем готовность VPN…");
    EXPECT_EQ(setupCardText({Kind::checkingService, {}}, false).instructions, wording::setupGeneral.text);
    EXPECT_EQ(setupCardText({Kind::ready, {}}, true).title, "Сохраняем профиль…");
    EXPECT_EQ(setupCardText({Kind::ready, {}}, true).instructions, wording::setupReady.text);
    EXPECT_EQ(setupCardText({Kind::activating, {}}, true).title, "Подготавливаем VPN…");
    // The note about leaving the application open belongs to the approval phase, so activation
    // must leave it empty.
    EXPECT_TRUE(setupCardText({Kind::activating, {}}, true).approvalNote.empty());
}

}  // namespace
}  // namespace zavo::app
