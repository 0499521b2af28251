/*
 * Keeps profile texts in the keychain store under accounts that carry their owner's uid, and turns
 * failed store statuses into vault errors. save(), load() and remove() first parse the account,
 * which throws when it is malformed, then take lock() and open the store anew for that call. The
 * same mutex guards the directory and program settings, so neither can change in the middle of a
 * store operation.
 */
#include "zavo/vault/system_profile_vault.hpp"

#include <sys/stat.h>

#include <string>

#include "zavo/common/text.hpp"
#include "zavo/keychain/system_keychain.hpp"

namespace zavo::SystemProfileVault {

namespace {

// Both guarded by lock().
std::filesystem::path& directorySetting() {
    // Used until setKeychainDirectory() replaces it.
    static std::filesystem::path directory{std::string(keychain::SystemKeychain::defaultDirectory)};
    return directory;
}

struct ProgramSetting {
    // Tells "not looked up yet" from "looked up, and there is none"; an empty program alone could
    // mean either.
    bool resolved = false;
    std::optional<std::string> program;
};

ProgramSetting& programSetting() {
    static ProgramSetting setting;
    return setting;
}

// The caller must hold lock(). The bundle is read at most once: an empty result is remembered too,
// and a program given to setTrustedProgram() beforehand prevents the lookup.
const std::optional<std::string>& programLocked() {
    auto& setting = programSetting();
    if (!setting.resolved) {
        setting.program = registeredProgram(BundleInfo::forIdentifier(extensionBundleIdentifier));
        setting.resolved = true;
    }
    return setting.program;
}

// The caller must hold lock() and keep it while using the store. Without a program this throws
// authFailed before the directory is touched.
std::unique_ptr<keychain::SystemKeychain> openStore() {
    const auto& program = programLocked();
    if (!program) {
        throw vaultError(keychain::status::authFailed);
    }
    std::unique_ptr<keychain::SystemKeychain> store;
    const auto result = keychain::SystemKeychain::open(directorySetting(), store, {}, *program);
    if (result != keychain::status::success || !store) {
        // A success status without a store becomes notAvailable, so the error never reports
        // success.
        throw vaultError(result != keychain::status::success ? result : keychain::status::notAvailable);
    }
    return store;
}

// Accounts are checked before they are stored, so the owner's prefix is
// enough: "user/50/profile/" never matches an account of uid 500.
std::string ownerPrefix(std::uint32_t owner) {
    return "user/" + std::to_string(owner) + "/profile/";
}

}  // namespace

// Not recursive: code that holds it must use programLocked() and directorySetting(), because
// trustedProgram() and keychainDirectory() would lock it again.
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

void setTrustedProgram(std::optional<std::string> program) {
    std::lock_guard guard(lock());
    programSetting() = {true, std::move(program)};
}

std::optional<std::string> trustedProgram() {
    std::lock_guard guard(lock());
    return programLocked();
}

std::optional<std::string> registeredProgram(const BundleInfo& ownBundle) {
    const auto programs = ownBundle.executables();
    if (programs.empty()) {
        return std::nullopt;
    }
    // The file this process runs, whatever its name has become since.
    struct stat self {};
    if (::stat("/proc/self/exe", &self) == 0) {
        for (const auto& program : programs) {
            struct stat file {};
            // Device and inode identify the file even through a symlink or a second hard link. The
            // registered path is returned, not the one /proc shows.
            if (::stat(program.c_str(), &file) == 0 && file.st_dev == self.st_dev && file.st_ino == self.st_ino) {
                return program.string();
            }
        }
    }
    // Not (or no longer) the file at any registered path: the deliverable's
    // program is still the registered one.
    return programs.front().string();
}

DomainError vaultError(keychain::OSStatus status) {
    return DomainError(std::string(errorDomain), status, std::string(errorText));
}

void save(std::string_view text, std::string_view account) {
    const auto owner = DirectVPNContract::owner(account);
    std::lock_guard guard(lock());
    auto store = openStore();
    // The item trusts this service's registered program and nothing else.
    const keychain::Access access{std::string(accessDescription), {store->application()}};
    const keychain::SystemKeychain::Quota quota{
        [prefix = ownerPrefix(owner)](std::string_view other) { return other.starts_with(prefix); },
        maximumItemsPerOwner};
    if (const auto result = store->add(service, account, text, access, quota); result != keychain::status::success) {
        throw vaultError(result);
    }
}

std::size_t itemCount(std::uint32_t owner) {
    std::lock_guard guard(lock());
    auto store = openStore();
    return store->countItems(service, [prefix = ownerPrefix(owner)](std::string_view account) {
        return account.starts_with(prefix);
    });
}

std::string load(std::string_view account) {
    // Called only for its check; the uid it returns is not needed here.
    DirectVPNContract::owner(account);
    std::lock_guard guard(lock());
    auto store = openStore();
    std::string data;
    if (const auto result = store->copyData(service, account, data); result != keychain::status::success) {
        throw vaultError(result);
    }
    if (!zavo::text::isValidUTF8(data)) {
        // The read itself succeeded, so the error carries status 0 to mark data that is not text.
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
    // A missing item counts as removed, so a repeated removal succeeds.
    if (result != keychain::status::success && result != keychain::status::itemNotFound) {
        throw vaultError(result);
    }
}

}  // namespace zavo::SystemProfileVault
