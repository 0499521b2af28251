// Profile texts kept in the system item store on behalf of the app. Only this
// service reads them back (at tunnel start); the app holds just the account
// text that names one.
//
// One process-wide lock serialises every store operation of the process;
// account checks run before it is taken. Errors are DomainError values:
// contract errors ("VelkoraDirect") for a malformed account, vault errors
// ("VelkoraVault", code = the store's status) for everything the store
// refuses. Nothing here logs, and no error carries a profile's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/keychain/status.hpp"

namespace zavo::SystemProfileVault {

inline constexpr std::string_view service = "com.zavovpn.ZavoMac.system-profile.v1";
inline constexpr std::string_view accessDescription = "Velkora VPN profile";
inline constexpr std::string_view errorDomain = "VelkoraVault";
inline constexpr std::string_view errorText = "Не удалось выполнить операцию с защищённым профилем.";

// The process-wide lock around store work.
std::mutex& lock();

// Where the store lives; /var/lib/zavo/keychain unless the process says
// otherwise at start-up (its state directory, a test's scratch directory).
void setKeychainDirectory(std::filesystem::path directory);
std::filesystem::path keychainDirectory();

DomainError vaultError(keychain::OSStatus status);

// Stores `text` under `account`; an existing item is never replaced.
void save(std::string_view text, std::string_view account);
// The text stored under `account`.
std::string load(std::string_view account);
// Deletes the item of `account` when `owner` is the uid the account names;
// an item that is not there counts as deleted.
void remove(std::string_view account, std::uint32_t owner);

}  // namespace zavo::SystemProfileVault
