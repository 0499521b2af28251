// One request to make the tunnel service active: what the app submits to a
// backend and the callbacks the backend answers with, on the app's main
// thread. The codes and results keep the names the app's texts are keyed by.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zavo::sysext {

inline constexpr std::string_view systemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// The codes of the system-extension error domain that the controller tells apart.
namespace SystemExtensionErrorCode {
inline constexpr std::int64_t unknown = 1;
inline constexpr std::int64_t missingEntitlement = 2;
inline constexpr std::int64_t unsupportedParentBundleLocation = 3;
inline constexpr std::int64_t extensionNotFound = 4;
inline constexpr std::int64_t codeSignatureInvalid = 8;
inline constexpr std::int64_t validationFailed = 9;
inline constexpr std::int64_t forbiddenBySystemPolicy = 10;
inline constexpr std::int64_t requestCanceled = 11;
inline constexpr std::int64_t authorizationRequired = 13;
}  // namespace SystemExtensionErrorCode

enum class ActivationResult { completed, willCompleteAfterReboot };
enum class ReplacementAction { cancel, replace };

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
};

struct ActivationFailure {
    std::string domain;
    std::int64_t code = 0;
};

// One activation request. The backend calls these on the main thread.
struct ActivationRequest {
    std::string identifier;
    std::function<ReplacementAction(const ExtensionProperties& existing, const ExtensionProperties& replacement)>
        actionForReplacing;
    std::function<void()> needsUserApproval;
    std::function<void(ActivationResult)> didFinish;
    std::function<void(const ActivationFailure&)> didFail;
};

}  // namespace zavo::sysext
