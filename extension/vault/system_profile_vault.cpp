#include "zavo/vault/system_profile_vault.hpp"

#include "zavo/common/text.hpp"
#include "zavo/keychain/system_keychain.hpp"

namespace zavo::SystemProfileVault {

namespace {

std::filesystem::path& directorySetting() {
    static std::filesystem::path directory{std::string(keychain::SystemKeychain::defaultDirectory)};
    return directory;
}

std::unique_ptr<keychain::SystemKeychain> openStore() {
    std::unique_ptr<keychain::SystemKeychain> store;
    const auto result = keychain::SystemKeychain::open(directorySetting(), store);
    if (result != keychain::status::success || !store) {
        throw vaultError(result != keychain::status::success ? result : keychain::status::notAvailable);
    }
    return store;
}

}  // namespace

std::mutex& lock() {
    static std::mutex instance;
    return instance;
}

void setKeychainDirectory(std::filesystem::path directory) {
    std::lock_guard guard(lock());
    directorySetting() = std::move(directory);
}

std::filesystem::path keychainDirectory() {
    std::lock_guard guard(lock());
    return directorySetting();
}

DomainError vaultError(keychain::OSStatus status) {
    return DomainError(std::string(errorDomain), status, std::string(errorText));
}

void save(std::string_view text, std::string_view account) {
    DirectVPNContract::owner(account);
    std::lock_guard guard(lock());
    auto store = openStore();
    // The item trusts this service's own executable and nothing else.
    const auto self = keychain::currentExecutable();
    if (!self) {
        throw vaultError(keychain::status::authFailed);
    }
    const keychain::Access access{std::string(accessDescription), {*self}};
    if (const auto result = store->add(service, account, text, access); result != keychain::status::success) {
        throw vaultError(result);
    }
}

std::string load(std::string_view account) {
    DirectVPNContract::owner(account);
    std::lock_guard guard(lock());
    auto store = openStore();
    std::string data;
    if (const auto result = store->copyData(service, account, data); result != keychain::status::success) {
        throw vaultError(result);
    }
    if (!zavo::text::isValidUTF8(data)) {
        throw vaultError(keychain::status::success);
    }
    return data;
}

void remove(std::string_view account, std::uint32_t owner) {
    if (DirectVPNContract::owner(account) != owner) {
        throw vaultError(keychain::status::authFailed);
    }
    std::lock_guard guard(lock());
    auto store = openStore();
    const auto result = store->remove(service, account);
    if (result != keychain::status::success && result != keychain::status::itemNotFound) {
        throw vaultError(result);
    }
}

}  // namespace zavo::SystemProfileVault
