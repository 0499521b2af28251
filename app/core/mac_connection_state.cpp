/*
 * Turns the state of the VPN manager into the texts and flags a screen shows. A snapshot is copied
 * from the manager once, and the wording is then computed from that copy alone, without calling
 * the manager again. The current time is passed in by the caller, so the same snapshot and time
 * give the same result. Because the manager's state lives on the main executor, the snapshot has
 * to be taken there.
 */
#include "zavo/app/mac_connection_state.hpp"

#include "zavo/app/vpn_manager.hpp"
#include "zavo/common/linux_wording.hpp"

namespace zavo::app {

using netext::VPNStatus;

// Disconnecting counts as active too: the tunnel is treated as in use until the status reaches
// disconnected.
bool isActive(netext::VPNStatus status) {
    using netext::VPNStatus;
    return status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting ||
           status == VPNStatus::disconnecting;
}

MacConnectionState MacConnectionState::of(const VPNManager& manager) {
    MacConnectionState state;
    state.status = manager.status();
    state.isConfigured = manager.isConfigured();
    state.isWorking = manager.isWorking();
    state.endpoint = manager.endpoint();
    state.routeMode = manager.policy().mode;
    state.selectedRoutes = manager.policy().selectedRoutes;
    state.bypassLocalNetworks = manager.policy().bypassLocalNetworks;
    state.routing = manager.routing();
    state.statistics = manager.statistics();
    state.connectedDate = manager.connectedDate();
    return state;
}

// The smart and sites routing modes take precedence over routeMode; with another routing mode, or
// no routing settings, the split tunnel mode picks the sentence.
std::string MacConnectionState::routeDetail() const {
    if (routing && routing->mode == RoutingMode::smart) return "Российские ресурсы напрямую, зарубежные — через VPN.";
    if (routing && routing->mode == RoutingMode::sites) return "Через VPN идут только выбранные сервисы и сайты.";
    switch (routeMode) {
    case SplitTunnelMode::fullVPN:
        return bypassLocalNetworks ? "Весь интернет через VPN, локальная сеть напрямую." : "Весь интернет через VPN.";
    case SplitTunnelMode::includeOnly: return "Выбранные IP-сети через VPN, остальной трафик напрямую.";
    case SplitTunnelMode::excludeSelected: return "Выбранные IP-сети напрямую, остальной трафик через VPN.";
    }
    // Reached only when routeMode matches none of the cases above; the switch has no default.
    return {};
}

// Texts are chosen in order of precedence: a running operation, then a missing profile, then the
// tunnel status. The flags at the end are computed separately from the status, so during an
// operation on a connected tunnel the title speaks of updating while isConnected stays true.
VelkoraConnectionPresentation MacConnectionState::presentation(TimePoint now) const {
    VelkoraConnectionPresentation p;
    auto set = [&](std::string_view title, std::string_view detail, std::string_view action, std::string_view image) {
        p.title = title;
        p.detail = detail;
        p.actionLabel = action;
        p.systemImage = image;
    };
    if (isWorking) {
        set("Обновляем состояние…", "Дождитесь завершения операции.", "Операция выполняется", "clock");
    } else if (!isConfigured) {
        set("Начнём с профиля", wording::stateNoProfile.text, "Добавить профиль", "plus");
    } else {
        switch (status) {
        case VPNStatus::disconnected:
            set("Готовы подключиться", wording::stateReady.text, "Подключить VPN", "power");
            break;
        case VPNStatus::connecting:
            set("Подключаемся…", "Устанавливаем соединение с сервером.", "Подключение выполняется", "power");
            break;
        case VPNStatus::connected: {
            const double seconds =
                std::chrono::duration<double>(now.time_since_epoch()).count();
            // A handshake counts as fresh from 0 to 180 seconds old, both ends included. With now
            // at 1000, a handshake at 820 is fresh, one at 819 is too old, and one at 1001 lies in
            // the future and is refused as well. Without statistics or a handshake the tunnel is
            // shown as still waiting for traffic.
            const bool fresh = statistics && statistics->lastHandshake &&
                               seconds - *statistics->lastHandshake >= 0 &&
                               seconds - *statistics->lastHandshake <= 180;
            set("Подключено", fresh ? "Обмен с сервером подтверждён." : "Туннель установлен. Ожидаем обмен с сервером.",
                "Отключить VPN", "power");
            break;
        }
        case VPNStatus::reasserting:
            set("Восстанавливаем связь", "Ожидаем восстановления VPN-туннеля.", "Восстановление выполняется",
                "arrow.clockwise");
            break;
        case VPNStatus::disconnecting:
            set("Отключаемся…", "Завершаем работу VPN-туннеля.", "Отключение выполняется", "clock");
            break;
        // Takes every status not named above, for example invalid, while a profile is configured.
        default:
            set("Проверьте профиль", wording::stateUnavailable.text, "Повторить подключение", "wifi.slash");
            break;
        }
    }
    p.isConnected = status == VPNStatus::connected;
    p.isBusy = isWorking || status == VPNStatus::connecting || status == VPNStatus::reasserting ||
               status == VPNStatus::disconnecting;
    // Narrower than isBusy: disconnecting is busy but cannot be cancelled, and neither can a
    // connection attempt while a manager operation is running.
    p.canCancel = !isWorking && (status == VPNStatus::connecting || status == VPNStatus::reasserting);
    return p;
}

}  // namespace zavo::app
