// Activation through systemd over D-Bus: the service is active when its unit
// is; otherwise the unit is started with interactive authorization allowed,
// so polkit may ask the user first (the "needs user approval" moment: a
// start that gets no answer within a second is waiting on that prompt).
//
// Outcomes, mapped to the system-extension domain's closest codes:
//   unit needs a daemon reload                   willCompleteAfterReboot
//   unit not found / failed to load              4  extensionNotFound
//   unit masked                                  10 forbiddenBySystemPolicy
//   access denied, polkit refused or dismissed   13 authorizationRequired
//   the job ended with the unit failed, or never
//   became active within the start wait          1  unknown
//   any other D-Bus error                        the error's name as domain, code 1
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zavo/sysext/activation_request.hpp"

namespace zavo::sysext {

// What activation needs of systemd's D-Bus interface; blocking calls, made
// on a worker thread.
class ServiceManagerBus {
public:
    struct UnitState {
        std::string loadState;    // "loaded", "not-found", "masked", "error", ...
        std::string activeState;  // "active", "inactive", "failed", "activating", ...
        bool needDaemonReload = false;
    };
    struct BusError {
        std::string name;  // e.g. "org.freedesktop.DBus.Error.AccessDenied"
        std::string message;
    };
    virtual ~ServiceManagerBus() = default;
    virtual std::variant<UnitState, BusError> unitState(const std::string& unit) = 0;
    // StartUnit with mode "replace", interactive authorization allowed.
    virtual std::optional<BusError> startUnit(const std::string& unit) = 0;
};

// The system bus through sd-bus.
std::unique_ptr<ServiceManagerBus> systemBus();

class SystemdBackend {
public:
    struct Options {
        std::string unit = "zavo-packet-tunnel.service";
        std::chrono::milliseconds approvalDelay{1'000};
        std::chrono::milliseconds startWait{30'000};
        std::chrono::milliseconds pollInterval{200};
    };
    // `post` runs a callback on the app's main thread; `bus` makes a bus
    // connection for one request (called on the worker thread).
    SystemdBackend(std::function<void(std::function<void()>)> post,
                   std::function<std::unique_ptr<ServiceManagerBus>()> bus, Options options);

    void submit(std::shared_ptr<ActivationRequest> request);

    // One request's outcome: a result or a failure.
    using Outcome = std::variant<ActivationResult, ActivationFailure>;
    // The work of one request; `approval` runs (on the worker) when the start
    // waits for the user.
    Outcome activate(ServiceManagerBus& bus, const std::function<void()>& approval) const;

    static ActivationFailure mapError(const ServiceManagerBus::BusError& error);

private:
    std::function<void(std::function<void()>)> post_;
    std::function<std::unique_ptr<ServiceManagerBus>()> bus_;
    Options options_;
};

}  // namespace zavo::sysext
