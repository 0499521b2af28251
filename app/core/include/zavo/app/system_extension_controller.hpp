// Makes sure the tunnel service is installed, running and of this app's
// build before anything that needs it. Activation submits one request to a
// backend (platform/sysext), waits, possibly for a long time, while the
// user approves it, then proves with the vault's version check that the
// service runs this build. Main thread only: backends deliver the request's
// callbacks through the main executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/app/app_error.hpp"
#include "zavo/app/main_executor.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/sysext/activation_request.hpp"

namespace zavo::app {

using sysext::ActivationFailure;
using sysext::ActivationRequest;
using sysext::ActivationResult;
using sysext::ExtensionProperties;
using sysext::ReplacementAction;
using sysext::systemExtensionErrorDomain;
namespace SystemExtensionErrorCode = sysext::SystemExtensionErrorCode;

class SystemExtensionController {
public:
    enum class PhaseKind { failed, idle, activating, awaitingApproval, checkingService, ready, rebootRequired };
    struct Phase {
        PhaseKind kind = PhaseKind::idle;
        std::string text;  // failed only
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    static constexpr std::string_view extensionIdentifier = "com.zavovpn.ZavoMac.PacketTunnelSystem";

    struct Text {
        static constexpr std::string_view notInstalled = wording::notInstalled.text;
        static constexpr std::string_view alreadyRunning =
            "Настройка VPN уже выполняется. Завершите её или отмените ожидание.";
        static constexpr std::string_view rebootPending = wording::rebootPending.text;
        static constexpr std::string_view willCompleteAfterReboot = wording::willCompleteAfterReboot.text;
        static constexpr std::string_view signatureRejected = wording::signatureRejected.text;
        static constexpr std::string_view wrongLocation = wording::wrongLocation.text;
        static constexpr std::string_view validationFailed = wording::validationFailed.text;
        static constexpr std::string_view forbidden = wording::forbiddenByPolicy.text;
        static constexpr std::string_view authorizationRequired = wording::authorizationRequired.text;
        static constexpr std::string_view otherSystemCode = wording::otherSystemCode.text;
        static constexpr std::string_view otherDomain =
            "Не удалось активировать VPN-компонент. Передайте диагностический код разработчику Velkora Connect.";
    };

    struct Collaborators {
        // Where the running app lives (its program file).
        std::function<std::filesystem::path()> applicationURL;
        // The directory an app must run from to activate the service.
        std::filesystem::path installedDirectory;
        // Hands a request to the backend.
        std::function<void(std::shared_ptr<ActivationRequest>)> submit;
        // Proves that the vault answers with the app's version.
        std::function<void(Completion)> checkVersion;
    };

    SystemExtensionController(MainExecutor& executor, Collaborators collaborators);
    ~SystemExtensionController();

    // Completes with nothing when the service is active and of this build.
    void activate(std::function<void()> onApprovalNeeded, Completion completion);
    // Ends the waiting of the activate call with this identity (a cancellation).
    void cancelWaiting(std::uint64_t operationID);

    const Phase& phase() const { return phase_; }
    bool isRunning() const { return isRunning_; }
    std::optional<std::uint64_t> operationID() const { return operationID_; }
    // An activation is waiting for the request's result.
    bool isWaiting() const { return static_cast<bool>(continuation_); }
    // Called after every change of phase or isRunning.
    std::function<void()> onChange;

    // The replacement rule: same identifier on both and a build number that
    // does not go down.
    static ReplacementAction replacementAction(const ExtensionProperties& existing,
                                               const ExtensionProperties& replacement);
    // The user-facing text of a failed request.
    static std::string failureMessage(const ActivationFailure& failure);

private:
    void setPhase(Phase phase);
    void submitNewRequest();
    void resumeContinuation(std::optional<AppError> error);
    void finishActivate(std::optional<AppError> error);
    void onApproval(const ActivationRequest* request);
    void onFinished(const ActivationRequest* request, ActivationResult result);
    void onFailed(const ActivationRequest* request, const ActivationFailure& failure);

    MainExecutor& executor_;
    Collaborators collaborators_;
    Phase phase_;
    bool isRunning_ = false;
    std::shared_ptr<ActivationRequest> activeRequest_;
    std::function<void(std::optional<AppError>)> continuation_;
    std::optional<std::uint64_t> operationID_;
    std::uint64_t nextOperationID_ = 1;
    std::function<void()> presentApproval_;
    Completion completion_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::app
