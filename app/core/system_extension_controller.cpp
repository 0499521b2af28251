/*
 * Drives activation of the system service as a small state machine. An activation checks its
 * preconditions, submits a request or joins one still pending, and after the request succeeds
 * checks the service version before reporting ready. The request and the caller waiting for it are
 * tracked separately: a caller can cancel the wait while the request goes on, and a later
 * activation then attaches to that same request. Backend callbacks are matched against the current
 * request, so answers to an older one are ignored.
 */
#include "zavo/app/system_extension_controller.hpp"

#include <charconv>

namespace zavo::app {

namespace {

// A decimal integer with an optional sign; empty text does not parse.
std::optional<long long> parseBuildNumber(std::string_view text) {
    // from_chars accepts a leading '-' but not a '+', so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12" parses, while "1.2" stops at the dot and is refused. A
    // number too large for the type is refused as well.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SystemExtensionController::SystemExtensionController(MainExecutor& executor, Collaborators collaborators)
    : executor_(executor), collaborators_(std::move(collaborators)) {}

SystemExtensionController::~SystemExtensionController() { *alive_ = false; }

void SystemExtensionController::setPhase(Phase phase) {
    phase_ = std::move(phase);
    if (onChange) onChange();
}

// Permits equal or newer builds only: 12 over 12 replaces, 11 over 12 cancels. A foreign
// identifier or an unreadable build number on either side also cancels.
ReplacementAction SystemExtensionController::replacementAction(const ExtensionProperties& existing,
                                                               const ExtensionProperties& replacement) {
    if (existing.bundleIdentifier != extensionIdentifier || replacement.bundleIdentifier != extensionIdentifier)
        return ReplacementAction::cancel;
    const auto installed = parseBuildNumber(existing.bundleVersion);
    const auto offered = parseBuildNumber(replacement.bundleVersion);
    if (!installed || !offered) return ReplacementAction::cancel;
    return *offered >= *installed ? ReplacementAction::replace : ReplacementAction::cancel;
}

// Known codes are translated only within the expected domain, since the same number could mean
// something else in another. The raw domain and code are appended in each case.
std::string SystemExtensionController::failureMessage(const ActivationFailure& failure) {
    namespace code = SystemExtensionErrorCode;
    std::string_view base = Text::otherDomain;
    if (failure.domain == systemExtensionErrorDomain) {
        switch (failure.code) {
        case code::missingEntitlement:
        case code::codeSignatureInvalid: base = Text::signatureRejected; break;
        case code::unsupportedParentBundleLocation: base = Text::wrongLocation; break;
        case code::validationFailed: base = Text::validationFailed; break;
        case code::forbiddenBySystemPolicy: base = Text::forbidden; break;
        case code::authorizationRequired: base = Text::authorizationRequired; break;
        default: base = Text::otherSystemCode; break;
        }
    }
    return std::string(base) + " Диагностика: " + failure.domain + " (" + std::to_string(failure.code) + ").";
}

void SystemExtensionController::activate(std::function<void()> onApprovalNeeded, Completion completion) {
    // Refusals before any state changes go straight to the caller. This works because `completion`
    // is moved into the member only after the checks below.
    auto fail = [&](std::string_view text) { completion(AppError::direct(text)); };
    std::filesystem::path app = collaborators_.applicationURL ? collaborators_.applicationURL() : std::filesystem::path();
    // Both paths are normalised as text, so "/opt/a/../zavo" equals "/opt/zavo". The test for an
    // empty directory matters because an empty application path would otherwise match it.
    if (app.parent_path().lexically_normal() != collaborators_.installedDirectory.lexically_normal() ||
        collaborators_.installedDirectory.empty()) {
        return fail(Text::notInstalled);
    }
    if (isRunning_) return fail(Text::alreadyRunning);
    if (phase_.kind == PhaseKind::rebootRequired) return fail(Text::rebootPending);

    operationID_ = nextOperationID_++;
    presentApproval_ = std::move(onApprovalNeeded);
    completion_ = std::move(completion);
    isRunning_ = true;

    // Runs once, when the request ends or the wait is cancelled. On success the operation isn't
    // over yet: the version check still has to answer.
    continuation_ = [this](std::optional<AppError> error) {
        if (error) return finishActivate(std::move(error));
        setPhase({PhaseKind::checkingService, {}});
        const std::weak_ptr<bool> alive = alive_;
        const std::uint64_t id = *operationID_;
        collaborators_.checkVersion([this, alive, id](std::optional<AppError> checkError) {
            // The answer may come after the controller is gone or after this operation has ended,
            // and must not finish a newer one. The identifier is cleared at the end of an
            // operation and a new activation gets the next number.
            if (alive.expired() || operationID_ != id) return;
            if (checkError) return finishActivate(std::move(checkError));
            setPhase({PhaseKind::ready, {}});
            finishActivate(std::nullopt);
        });
    };

    // A request without a running operation is left over from a cancelled wait. Submitting a
    // second one would put two activations in flight.
    if (activeRequest_) {
        // The user is still being asked about an earlier request: wait for it.
        if (phase_.kind == PhaseKind::awaitingApproval && presentApproval_) presentApproval_();
        if (onChange) onChange();
        return;
    }
    submitNewRequest();
}

void SystemExtensionController::submitNewRequest() {
    setPhase({PhaseKind::activating, {}});
    auto request = std::make_shared<ActivationRequest>();
    request->identifier = std::string(extensionIdentifier);
    const std::weak_ptr<bool> alive = alive_;
    // The address serves only for comparison. Capturing the shared pointer in the request's own
    // callbacks would make the request keep itself alive.
    const ActivationRequest* identity = request.get();
    request->actionForReplacing = [](const ExtensionProperties& existing, const ExtensionProperties& replacement) {
        return replacementAction(existing, replacement);
    };
    request->needsUserApproval = [this, alive, identity] {
        if (!alive.expired()) onApproval(identity);
    };
    request->didFinish = [this, alive, identity](ActivationResult result) {
        if (!alive.expired()) onFinished(identity, result);
    };
    request->didFail = [this, alive, identity](const ActivationFailure& failure) {
        if (!alive.expired()) onFailed(identity, failure);
    };
    // Recorded before submitting, because a backend that answers from within the call would
    // otherwise have its answer dropped as stale.
    activeRequest_ = request;
    collaborators_.submit(std::move(request));
}

void SystemExtensionController::resumeContinuation(std::optional<AppError> error) {
    // The member is emptied before the call, so a second resume does nothing and the continuation
    // can change the controller's state freely.
    auto continuation = std::move(continuation_);
    continuation_ = nullptr;
    if (continuation) continuation(std::move(error));
}

// Ends the operation and clears its state before telling the caller, so a completion may start the
// next activation at once. The pending-reboot phase survives both failure and cancellation.
void SystemExtensionController::finishActivate(std::optional<AppError> error) {
    if (error) {
        if (error->isCancellation()) {
            // A cancelled wait leaves the phase alone while a request is pending, so a prompt
            // still awaiting approval keeps being shown.
            if (!activeRequest_ && phase_.kind != PhaseKind::rebootRequired) phase_ = {PhaseKind::idle, {}};
        } else if (phase_.kind != PhaseKind::rebootRequired) {
            phase_ = {PhaseKind::failed, error->description};
        }
    }
    operationID_.reset();
    presentApproval_ = nullptr;
    isRunning_ = false;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (onChange) onChange();
    if (completion) completion(std::move(error));
}

void SystemExtensionController::cancelWaiting(std::uint64_t operationID) {
    // Cancelling works only while the request itself is awaited. Once the version check has begun
    // the continuation is already used up, and the call has no effect.
    if (operationID_ != operationID || !continuation_) return;
    resumeContinuation(AppError::cancellation());
}

void SystemExtensionController::onApproval(const ActivationRequest* request) {
    if (activeRequest_.get() != request) return;
    const bool already = phase_.kind == PhaseKind::awaitingApproval;
    setPhase({PhaseKind::awaitingApproval, {}});
    // A repeated notice still refreshes observers but doesn't present the approval prompt twice.
    // With no one waiting, nothing is presented at all.
    if (already) return;
    if (continuation_ && presentApproval_) presentApproval_();
}

void SystemExtensionController::onFinished(const ActivationRequest* request, ActivationResult result) {
    if (activeRequest_.get() != request) return;
    activeRequest_.reset();
    if (result == ActivationResult::willCompleteAfterReboot) {
        // The phase is set first because finishActivate looks at it: the error passed next then
        // doesn't turn a pending reboot into a failure.
        setPhase({PhaseKind::rebootRequired, {}});
        resumeContinuation(AppError::direct(Text::willCompleteAfterReboot));
        return;
    }
    // If the wait was cancelled there is no one to run the version check for, so the phase returns
    // to idle.
    setPhase({continuation_ ? PhaseKind::checkingService : PhaseKind::idle, {}});
    resumeContinuation(std::nullopt);
}

void SystemExtensionController::onFailed(const ActivationRequest* request, const ActivationFailure& failure) {
    if (activeRequest_.get() != request) return;
    activeRequest_.reset();
    const std::string message = failureMessage(failure);
    // Set even when no one waits, so a failure after a cancelled wait still becomes visible to
    // observers.
    setPhase({PhaseKind::failed, message});
    resumeContinuation(AppError::direct(message));
}

}  // namespace zavo::app
