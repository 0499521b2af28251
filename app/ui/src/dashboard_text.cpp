/*
 * Formats one connection snapshot's status, byte counters and duration as display text. The
 * functions keep no state and depend only on their arguments.
 */
#include "dashboard_text.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>


namespace zavo::ui {

using netext::VPNStatus;

std::string statusBadge(const app::MacConnectionState& state) {
    // The order sets priority: running work hides a missing profile, and a missing profile hides
    // the tunnel status.
    if (state.isWorking) return "Обновление…";
    if (!state.isConfigured) return "Нет профиля";
    switch (state.status) {
    case VPNStatus::disconnected: return "Отключено";
    case VPNStatus::connecting: return "Подключение…";
    case VPNStatus::connected: return "Подключено";
    case VPNStatus::reasserting: return "Восстановление…";
    case VPNStatus::disconnecting: return "Отключение…";
    default: return "Профиль недоступен";
    }
}

std::string byteCount(std::uint64_t bytes) {
    const std::uint64_t clamped = std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max());
    if (clamped < 1024) return fmt::format("{} байт", clamped);
    static constexpr std::array<const char*, 6> units{"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
    double value = static_cast<double>(clamped) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit. The clamped maximum, just under 2^63, rounds to 2^63 as a double and
    // ends as 8 in the sixth unit.
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal below 100 (its rounding may reach the next unit), none above.
    std::string number = value < 99.95 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
    // 1048575 bytes are 1023.999 КБ, which rounds to "1024"; this turns it into "1 МБ".
    if (number == "1024" && unit + 1 < units.size()) {
        number = "1";
        ++unit;
    }
    // Whole values lose their decimal, so "2.0" becomes "2".
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) number.resize(number.size() - 2);
    for (char& c : number)
        if (c == '.') c = ',';
    return number + " " + units[unit];
}

std::string elapsed(std::chrono::seconds span) {
    const long long total = std::max<long long>(0, span.count());
    // 3725 seconds give 1, 2 and 5, shown as "1:02:05".
    const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{}:{:02}", minutes, seconds);
}

}  // namespace zavo::ui
