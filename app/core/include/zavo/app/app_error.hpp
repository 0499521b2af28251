// The error an app operation ends with: a cancellation, or a domain, a code
// and the text to show. The manager maps these to its own messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/netext/tunnel_configuration.hpp"

namespace zavo::app {

struct AppError {
    enum class Kind { cancelled, failed };
    Kind kind = Kind::failed;
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    // A profile that the parser or the validators refused.
    bool profileRejected = false;

    static AppError cancellation() { return AppError{Kind::cancelled, "Cancellation", 0, "", false}; }
    static AppError fromDomain(const DomainError& error) {
        return AppError{Kind::failed, error.domain(), error.code(), error.localizedDescription(), false};
    }
    static AppError fromPlatform(const netext::PlatformError& error) {
        return AppError{Kind::failed, error.domain, error.code, error.localizedDescription, false};
    }
    static AppError direct(std::string_view message) { return fromDomain(DirectVPNContract::failure(message)); }
    static AppError other(std::string description) {
        return AppError{Kind::failed, "ZavoApp", 1, std::move(description), false};
    }
    static AppError rejectedProfile(std::string description) {
        return AppError{Kind::failed, "ZavoProfile", 1, std::move(description), true};
    }

    bool isCancellation() const { return kind == Kind::cancelled; }
    bool isDirect() const { return kind == Kind::failed && domain == DirectVPNContract::errorDomain; }

    friend bool operator==(const AppError&, const AppError&) = default;
};

// Every asynchronous operation completes exactly once, on the main thread.
using Completion = std::function<void(std::optional<AppError>)>;

}  // namespace zavo::app
