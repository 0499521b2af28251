/*
 * Connects the app's vault and legacy store interfaces to the profile client and the per-user
 * keychain. Vault calls are asynchronous: the client's answer is converted to the app's error type
 * and posted to the main executor, where the completion runs. Legacy store calls are synchronous
 * and turn keychain exceptions and statuses into returned errors, so callers of either one handle
 * the same AppError.
 */
#include "zavo/app/platform_collaborators.hpp"

#include "zavo/app/profile_keychain_store.hpp"

namespace zavo::app {

DirectProfileVault::DirectProfileVault(MainExecutor& executor, DirectProfileClient::Environment environment)
    : executor_(executor), client_(executor.context(), std::move(environment)) {}

void DirectProfileVault::store(std::string text, StoreCompletion completion) {
    // The callback reaches executor_ through this, so it relies on the vault still existing when
    // the client answers. Posting also means the completion runs as a separate piece of work, not
    // inside the client's callback.
    client_.store(std::move(text), [this, completion = std::move(completion)](DirectProfileClient::StoreResult result) {
        executor_.post([completion, result = std::move(result)] {
            // The result holds either an error or the string that the client returned for the
            // stored text.
            if (auto* error = std::get_if<DomainError>(&result)) return completion(AppError::fromDomain(*error));
            completion(std::get<std::string>(result));
        });
    });
}

void DirectProfileVault::remove(std::string account, Completion completion) {
    client_.remove(std::move(account), [this, completion = std::move(completion)](DirectProfileClient::Result result) {
        executor_.post([completion, result = std::move(result)] {
            // A result that holds a value is the error; an empty one means success and becomes
            // nullopt.
            completion(result ? std::optional<AppError>(AppError::fromDomain(*result)) : std::nullopt);
        });
    });
}

void DirectProfileVault::checkVersion(Completion completion) {
    client_.checkVersion([this, completion = std::move(completion)](DirectProfileClient::Result result) {
        executor_.post([completion, result = std::move(result)] {
            completion(result ? std::optional<AppError>(AppError::fromDomain(*result)) : std::nullopt);
        });
    });
}

std::variant<std::string, AppError> KeychainLegacyStore::load(const std::string& account) {
    try {
        return ProfileKeychainStore::load(account);
    } catch (const ProfileKeychainStoreError& error) {
        // The numeric code is the kind of the error here, not the keychain status; for an
        // unexpected status the number appears in the description.
        return AppError{AppError::Kind::failed, "ProfileKeychainStoreError", static_cast<int>(error.kind()),
                        error.errorDescription(), false};
    }
}

std::optional<AppError> KeychainLegacyStore::remove(const std::string& account) {
    try {
        const auto status = ProfileKeychainStore::deleteItem(ProfileKeychainStore::baseQuery(account));
        // A missing item counts as removed, so removing the same account twice succeeds both
        // times.
        if (status == keychain::status::success || status == keychain::status::itemNotFound) return std::nullopt;
        const auto error = ProfileKeychainStoreError::unexpectedStatus(status);
        return AppError{AppError::Kind::failed, "ProfileKeychainStoreError", status, error.errorDescription(), false};
    } catch (const ProfileKeychainStoreError& error) {
        return AppError{AppError::Kind::failed, "ProfileKeychainStoreError", error.status(), error.errorDescription(),
                        false};
    }
}

}  // namespace zavo::app
