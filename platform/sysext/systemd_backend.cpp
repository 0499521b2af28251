/*
 * Brings a systemd unit to the active state and turns what the bus reports into one result or
 * failure. activate reads the unit's state, settles the cases that need no start, then starts the
 * unit and polls until it is active, failed or out of time. Bus errors on that path go through
 * mapError. submit runs activate on a detached thread with a copy of the backend and a bus made
 * for that request, and sends both the approval notice and the final outcome through post_.
 */
#include "zavo/sysext/systemd_backend.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zavo::sysext {

namespace code = SystemExtensionErrorCode;

SystemdBackend::SystemdBackend(std::function<void(std::function<void()>)> post,
                               std::function<std::unique_ptr<ServiceManagerBus>()> bus, Options options)
    : post_(std::move(post)), bus_(std::move(bus)), options_(std::move(options)) {}

// Looks only at the error's name, not its message. An unlisted name becomes the domain itself with
// code 1, so "org.freedesktop.DBus.Error.ServiceUnknown" stays recognisable to the receiver.
ActivationFailure SystemdBackend::mapError(const ServiceManagerBus::BusError& error) {
    const std::string domain(systemExtensionErrorDomain);
    const std::string& n = error.name;
    if (n == "org.freedesktop.DBus.Error.AccessDenied" || n == "org.freedesktop.PolicyKit1.Error.NotAuthorized" ||
        n == "org.freedesktop.PolicyKit1.Error.Cancelled" ||
        n == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
        n == "org.freedesktop.systemd1.InteractiveAuthorizationRequired")
        return {domain, code::authorizationRequired};
    if (n == "org.freedesktop.systemd1.NoSuchUnit" || n == "org.freedesktop.systemd1.LoadFailed")
        return {domain, code::extensionNotFound};
    if (n == "org.freedesktop.systemd1.UnitMasked") return {domain, code::forbiddenBySystemPolicy};
    return {n.empty() ? std::string("org.freedesktop.DBus.Error") : n, 1};
}

SystemdBackend::Outcome SystemdBackend::activate(ServiceManagerBus& bus, const std::function<void()>& approval) const {
    const std::string domain(systemExtensionErrorDomain);
    auto state = bus.unitState(options_.unit);
    if (auto* error = std::get_if<ServiceManagerBus::BusError>(&state)) return mapError(*error);
    auto unit = std::get<ServiceManagerBus::UnitState>(state);
    // Load problems are settled before activeState is looked at, because a start could not succeed
    // with them.
    if (unit.loadState == "not-found" || unit.loadState == "error" || unit.loadState == "bad-setting")
        return ActivationFailure{domain, code::extensionNotFound};
    if (unit.loadState == "masked") return ActivationFailure{domain, code::forbiddenBySystemPolicy};
    // The unit file changed on disk: the update completes only after a reload.
    if (unit.needDaemonReload) return ActivationResult::willCompleteAfterReboot;
    // Comes after the reload check, so a running unit whose file has changed is not reported as
    // completed.
    if (unit.activeState == "active") return ActivationResult::completed;

    // The start may sit behind polkit's prompt; tell the app after a moment.
    auto start = std::async(std::launch::async, [&bus, this] { return bus.startUnit(options_.unit); });
    // approval runs at most once, on this thread, while startUnit still blocks on the other. This
    // thread leaves the bus alone until start.get() returns, so the connection is not used by two
    // threads at once.
    if (start.wait_for(options_.approvalDelay) != std::future_status::ready) approval();
    if (auto error = start.get()) return mapError(*error);

    // The clock starts only after startUnit has returned, so time spent at the prompt does not use
    // up startWait.
    const auto deadline = std::chrono::steady_clock::now() + options_.startWait;
    while (std::chrono::steady_clock::now() < deadline) {
        state = bus.unitState(options_.unit);
        if (auto* error = std::get_if<ServiceManagerBus::BusError>(&state)) return mapError(*error);
        unit = std::get<ServiceManagerBus::UnitState>(state);
        if (unit.activeState == "active") return ActivationResult::completed;
        // Only "failed" ends the wait early; states such as "inactive" or "activating" are polled
        // again.
        if (unit.activeState == "failed") return ActivationFailure{domain, code::unknown};
        std::this_thread::sleep_for(options_.pollInterval);
    }
    return ActivationFailure{domain, code::unknown};
}

void SystemdBackend::submit(std::shared_ptr<ActivationRequest> request) {
    std::thread([backend = SystemdBackend(post_, bus_, options_), request = std::move(request)] {
        auto bus = backend.bus_();
        // Stays the outcome when the factory returns no bus.
        Outcome outcome = ActivationFailure{"org.freedesktop.DBus.Error.NoServer", 1};
        if (bus) {
            // The reference to backend holds because activate returns before this thread's lambda
            // ends. The request is captured by value, since a posted callback may run later than
            // that.
            outcome = backend.activate(*bus, [&backend, request] {
                backend.post_([request] {
                    if (request->needsUserApproval) request->needsUserApproval();
                });
            });
        }
        backend.post_([request, outcome] {
            if (auto* result = std::get_if<ActivationResult>(&outcome)) {
                if (request->didFinish) request->didFinish(*result);
            } else if (request->didFail) {
                request->didFail(std::get<ActivationFailure>(outcome));
            }
        });
    }).detach();
}

}  // namespace zavo::sysext
