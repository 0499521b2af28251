// What the service does for this user while no app runs: connect by itself
// at boot and after resume ("Подключаться автоматически"), and keep the
// internet blocked while the VPN is off ("Блокировать интернет без VPN").
// The service keeps them, for the configuration the manager uses. Runs on
// the manager's main executor, as the manager does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/app/vpn_manager.hpp"
#include "zavo/netext/control_protocol.hpp"

namespace zavo::app {

class ServicePreferencesController {
public:
    struct Texts {
        static constexpr std::string_view noProfile = "Сначала добавьте профиль: настройка относится к нему.";
        static constexpr std::string_view unavailable =
            "Служба VPN не ответила. Настройка не изменена, попробуйте ещё раз.";
        static constexpr std::string_view blockingNote =
            "Пока VPN отключён, интернет заблокирован. Доступны только локальная сеть и сервер VPN.";
    };

    explicit ServicePreferencesController(VPNManager& manager) : manager_(manager) {}

    const netext::control::ServicePreferences& values() const { return values_; }
    bool isLoaded() const { return loaded_; }
    bool isWorking() const { return working_; }
    const std::optional<std::string>& message() const { return message_; }
    // The note to show while the internet is blocked for want of the VPN.
    std::optional<std::string_view> blockingNote() const;

    // Reads them from the service.
    void load(std::function<void()> done = {});
    // Stores them for the manager's configuration; `done(true)` once the
    // service holds them. A refusal keeps the values as they were.
    void set(netext::control::ServicePreferences values, std::function<void(bool)> done = {});

    std::function<void()> onChange;

private:
    void changed() {
        if (onChange) onChange();
    }
    static std::string textOf(const netext::PlatformError& error);

    VPNManager& manager_;
    netext::control::ServicePreferences values_;
    bool loaded_ = false;
    bool working_ = false;
    std::optional<std::string> message_;
};

}  // namespace zavo::app
