// Profile texts kept in the system item store on behalf of the app. Only this
// service reads them back (at tunnel start); the app holds just the account
// text that names one.
//
// One process-wide lock serialises every store operation of the process;
// account checks run before it is taken. Errors are DomainError values:
// contract errors ("VelkoraDirect") for a malformed account, vault errors
// ("VelkoraVault", code = the store's status) for everything the store
// refuses. Nothing here logs, and no error carries a profile's text.
//
// Items trust the service's registered program: the install path its bundle
// description names, not the text of /proc/self/exe. That text turns into
// "<path> (deleted)" once a package upgrade replaces the file under the
// running service, and an item naming it could never be read again after the
// restart. Items an earlier version wrote that way are still read and
// removed (see keychain::SystemKeychain::trusts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/keychain/status.hpp"

namespace zavo::SystemProfileVault {

inline constexpr std::string_view service = "com.zavovpn.ZavoMac.system-profile.v1";
inline constexpr std::string_view accessDescription = "Velkora VPN profile";
inline constexpr std::string_view errorDomain = "VelkoraVault";
inline constexpr std::string_view errorText = "Не удалось выполнить операцию с защищённым профилем.";

// The most items one user may hold. A user keeps one profile in normal use;
// the rest is room for an import whose predecessor is not removed yet. It
// bounds what one local account can put in root's store, whatever program it
// talks to the service through. A store beyond it fails (status::diskFull),
// nothing stored.
inline constexpr std::size_t maximumItemsPerOwner = 8;

// The process-wide lock around store work.
std::mutex& lock();

// Where the store lives; /var/lib/zavo/keychain unless the process says
// otherwise at start-up (its state directory, a test's scratch directory).
void setKeychainDirectory(std::filesystem::path directory);
std::filesystem::path keychainDirectory();

// The program items trust: set at start-up from the service's description
// (startProfileVaultListener); when never set, read from the process's own
// description on first use. Nothing when no program is registered: every
// store operation then fails with status::authFailed.
void setTrustedProgram(std::optional<std::string> program);
std::optional<std::string> trustedProgram();

// The registered program of `ownBundle` this process runs: the one that is
// the running executable (same file), else the first registered one; nothing
// when it registers none.
std::optional<std::string> registeredProgram(const BundleInfo& ownBundle);

DomainError vaultError(keychain::OSStatus status);

// Stores `text` under `account`; an existing item is never replaced, and the
// owner's items never pass maximumItemsPerOwner.
void save(std::string_view text, std::string_view account);
// How many items the user `owner` holds.
std::size_t itemCount(std::uint32_t owner);
// The text stored under `account`.
std::string load(std::string_view account);
// Deletes the item of `account` when `owner` is the uid the account names;
// an item that is not there counts as deleted.
void remove(std::string_view account, std::uint32_t owner);

}  // namespace zavo::SystemProfileVault
