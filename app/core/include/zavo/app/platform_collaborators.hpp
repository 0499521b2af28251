// The real collaborators of the VPN manager: the vault client and the legacy
// store, with their completions brought to the main executor.
#pragma once

#include "zavo/app/direct_profile_client.hpp"
#include "zavo/app/vpn_manager.hpp"

namespace zavo::app {

class DirectProfileVault : public ProfileVault {
public:
    DirectProfileVault(MainExecutor& executor, DirectProfileClient::Environment environment);
    void store(std::string text, StoreCompletion completion) override;
    void remove(std::string account, Completion completion) override;
    void checkVersion(Completion completion) override;

private:
    MainExecutor& executor_;
    DirectProfileClient client_;
};

class KeychainLegacyStore : public LegacyProfileStore {
public:
    std::variant<std::string, AppError> load(const std::string& account) override;
    std::optional<AppError> remove(const std::string& account) override;
};

}  // namespace zavo::app
