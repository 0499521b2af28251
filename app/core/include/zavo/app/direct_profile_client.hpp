// The app's side of the profile vault: one authenticated connection per
// call, a version check against the app's own build, one operation, then the
// connection is closed.
//
// The service is trusted only when the process listening on the vault's
// socket runs as root, on a socket only root could have made, and, where
// this process may see it, runs the service's registered program (the
// service's code requirement, checked through its pidfd).
//
// Completions run exactly once, on a thread of the io_context given at
// construction; post to your own executor from there. A call that gets no
// answer within the time limit (10 seconds) fails with the unavailability
// text, and an answer after that is dropped.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/common/linux_wording.hpp"

namespace zavo {

class DirectProfileClient {
public:
    static constexpr std::string_view unavailableText = wording::vaultUnavailable.text;
    static constexpr std::string_view versionMismatchText =
        "Версии приложения и VPN-компонента различаются. Отключите VPN и завершите обновление компонента.";
    static constexpr std::string_view noAccountText = "VPN-компонент не вернул ссылку на профиль.";
    static constexpr std::string_view wrongAccountText = "VPN-компонент вернул некорректную ссылку на профиль.";
    static constexpr std::chrono::milliseconds replyTimeLimit{10'000};

    struct Environment {
        BundleInfo appBundle;        // service name, team and version of this app
        BundleInfo extensionBundle;  // the service's registered programs
        std::filesystem::path runtimeDirectory;
        std::uint32_t uid = 0;  // the process's real user id
        std::chrono::milliseconds timeLimit = replyTimeLimit;

        // The installed descriptions, the runtime directory from
        // ZAVO_RUNTIME_DIR (else /run/zavo) and the real uid.
        static Environment current();
    };

    using StoreResult = std::variant<std::string, DomainError>;
    // Nothing on success.
    using Result = std::optional<DomainError>;

    DirectProfileClient(asio::io_context& io, Environment environment)
        : io_(io), environment_(std::move(environment)) {}

    // Stores a profile text under a fresh identifier; the account on success.
    void store(std::string text, std::function<void(StoreResult)> completion);
    // Removes a stored profile (the vault call remove:withReply:).
    void remove(std::string account, std::function<void(Result)> completion);
    // Succeeds when the service can be reached and runs this app's version.
    void checkVersion(std::function<void(Result)> completion);

    const Environment& environment() const { return environment_; }

private:
    asio::io_context& io_;
    Environment environment_;
};

}  // namespace zavo
