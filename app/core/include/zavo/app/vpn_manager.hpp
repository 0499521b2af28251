// The app's single controller of the VPN: the one tunnel configuration of
// this product, the state every screen renders, the five user operations and
// the statistics request to the running tunnel. All state lives on the main
// executor; operations take completion callbacks and never block it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zavo/app/app_error.hpp"
#include "zavo/app/main_executor.hpp"
#include "zavo/app/system_extension_controller.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/netext/tunnel_control.hpp"
#include "zavo/routing/routing_settings.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

namespace zavo::app {

// The profile vault as the manager sees it; completions on the main thread.
class ProfileVault {
public:
    using StoreCompletion = std::function<void(std::variant<std::string, AppError>)>;
    virtual ~ProfileVault() = default;
    virtual void store(std::string text, StoreCompletion completion) = 0;
    virtual void remove(std::string account, Completion completion) = 0;
    virtual void checkVersion(Completion completion) = 0;
};

// The earlier edition's per-user profile items; synchronous.
class LegacyProfileStore {
public:
    virtual ~LegacyProfileStore() = default;
    // The profile text, or the store's error.
    virtual std::variant<std::string, AppError> load(const std::string& account) = 0;
    // Success and item-not-found both end in nothing; another status is an error.
    virtual std::optional<AppError> remove(const std::string& account) = 0;
};

class VPNManager {
public:
    static constexpr std::string_view systemProviderIdentifier = "com.zavovpn.ZavoMac.PacketTunnelSystem";
    static constexpr std::string_view legacyProviderIdentifier = "com.zavovpn.ZavoMac.PacketTunnel";
    static constexpr std::string_view configurationDescription = "Velkora Connect";
    static constexpr Clock::duration statisticsPeriod = std::chrono::seconds(2);
    static constexpr Clock::duration requestRenewal = std::chrono::seconds(6);
    static constexpr Clock::duration statisticsLifetime = std::chrono::seconds(8);
    static constexpr std::uint8_t statisticsMessage = 0x01;

    struct Text {
        static constexpr std::string_view noProfile = "Профиль не добавлен";
        static constexpr std::string_view loadFailed = wording::loadFailed.text;
        static constexpr std::string_view disconnectFirst = "Отключите VPN перед заменой профиля.";
        static constexpr std::string_view reloadAfterImport = wording::savedReopen.text;
        static constexpr std::string_view removeFailed = wording::removeFailed.text;
        static constexpr std::string_view secretCleanupFailed = wording::secretCleanupFailed.text;
        static constexpr std::string_view saveRejected =
            "Настройки не применены. Проверьте выбранные маршруты и повторите сохранение.";
        static constexpr std::string_view reloadAfterSave = wording::settingsSavedReopen.text;
        static constexpr std::string_view legacyBusy = "Отключите старое VPN-подключение перед переносом профиля.";
        static constexpr std::string_view connectFailed =
            "Не удалось запустить VPN. Проверьте сетевое подключение, профиль и системное разрешение.";
        static constexpr std::string_view profileRejected =
            "Профиль не принят. Нужен нативный AmneziaWG .conf с одним сервером, IPv4-адресом, DNS, Endpoint и "
            "корректными ключами. Полные vpn://-пакеты не поддерживаются.";
        static constexpr std::string_view importFailed = wording::importSaveFailed.text;
    };

    struct Collaborators {
        netext::TunnelControl* control = nullptr;
        ProfileVault* vault = nullptr;
        LegacyProfileStore* legacy = nullptr;
        std::unique_ptr<SystemExtensionController> systemExtension;
        // Proves that routing settings compile into a core policy; throws when not.
        std::function<void(const RoutingSettings&)> compileCheck;
        // Hands a callback to the application's became-active notification
        // (its window or tray menu got the focus); called once, by an
        // observing manager. Empty: the program has no such notification.
        std::function<void(std::function<void()>)> observeActivation;
    };

    VPNManager(MainExecutor& executor, Collaborators collaborators, bool observeSystem);
    ~VPNManager();
    VPNManager(const VPNManager&) = delete;
    VPNManager& operator=(const VPNManager&) = delete;

    // Observable state.
    netext::VPNStatus status() const { return status_; }
    bool isConfigured() const { return isConfigured_; }
    bool isWorking() const { return isWorking_; }
    const std::string& endpoint() const { return endpoint_; }
    const SplitTunnelPolicy& policy() const { return policy_; }
    const std::optional<RoutingSettings>& routing() const { return routing_; }
    const std::optional<TunnelStatistics>& statistics() const { return statistics_; }
    const std::optional<TimePoint>& connectedDate() const { return connectedDate_; }
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> message);
    bool isActive() const;
    std::string statusTitle() const;
    SystemExtensionController& systemExtension() { return *systemExtension_; }
    // The service's control, for what the manager does not wrap (the diagnosis).
    netext::TunnelControl& control() { return control_; }
    // The chosen configuration, if any (for the command line's output).
    const std::optional<netext::ConfigurationWithStatus>& configuration() const { return manager_; }

    // Called after every change of the observable state.
    std::function<void()> onChange;

    void refresh(std::function<void()> done = {});
    void toggleConnection(std::function<void()> onApprovalNeeded, std::function<void()> done = {});
    void importProfile(std::string text, std::function<void(bool)> done);
    void removeProfile(std::function<void()> done = {});
    void savePolicy(SplitTunnelPolicy policy, std::optional<RoutingSettings> routing, std::function<void(bool)> done);

    // Runs `work` on the main thread once no operation is running (at once
    // when none is).
    void whenIdle(std::function<void()> work);

    // One statistics tick (the timer calls it every 2 seconds).
    void pollStatistics();

private:
    void subscribe();
    void syncState();
    void changed();
    void loadManagers(std::function<void(std::variant<std::vector<netext::ConfigurationWithStatus>, AppError>)> done);
    void save(netext::TunnelConfiguration configuration,
              std::function<void(std::variant<netext::TunnelConfiguration, AppError>)> done);
    void reload(const std::string& identifier, std::function<void(std::optional<AppError>)> done);
    void migrateLegacyProfile(Completion done);
    void deleteSecret(const std::string& account, Completion done);
    void finishImport(std::optional<AppError> error, std::optional<std::string> newAccount,
                      std::function<void(bool)> done);
    void startTunnel(Completion done);
    std::function<void()> guard(std::function<void()> work);

    MainExecutor& executor_;
    netext::TunnelControl& control_;
    ProfileVault& vault_;
    LegacyProfileStore* legacy_;
    std::unique_ptr<SystemExtensionController> systemExtension_;
    std::function<void(const RoutingSettings&)> compileCheck_;

    netext::VPNStatus status_ = netext::VPNStatus::invalid;
    bool isConfigured_ = false;
    bool isWorking_ = false;
    std::string endpoint_{Text::noProfile};
    SplitTunnelPolicy policy_ = SplitTunnelPolicy::defaultPolicy();
    std::optional<RoutingSettings> routing_;
    std::optional<TunnelStatistics> statistics_;
    std::optional<TimePoint> connectedDate_;
    std::optional<std::string> message_;

    std::optional<netext::ConfigurationWithStatus> manager_;
    std::uint64_t requestID_ = 1;
    TimePoint requestedAt_ = distantPast;
    TimePoint statisticsAt_ = distantPast;
    bool observing_ = false;
    // Status events: whether the service has taken our subscription, one is
    // on its way, and when a failed one is asked again (doubling to 30 s).
    enum class Subscription { none, asking, taken };
    Subscription subscription_ = Subscription::none;
    std::chrono::seconds resubscribeDelay_{1};
    std::unique_ptr<MainExecutor::Timer> resubscribeTimer_;
    std::unique_ptr<MainExecutor::Timer> timer_;
    std::shared_ptr<std::function<void()>> tickHolder_;
    std::vector<std::function<void()>> idleWaiters_;
    // Guards callbacks against a manager that no longer exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::app
