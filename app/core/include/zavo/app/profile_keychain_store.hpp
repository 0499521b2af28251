// Profiles of the app's earlier edition, kept in its own per-user item store.
// The app reads such an item once, to move it into the vault, and deletes it;
// it never writes one.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/keychain/legacy_keychain.hpp"

namespace zavo {

class ProfileKeychainStoreError : public std::exception {
public:
    enum class Case { unexpectedStatus, invalidUTF8 };

    static ProfileKeychainStoreError unexpectedStatus(std::int32_t status) {
        return ProfileKeychainStoreError(Case::unexpectedStatus, status);
    }
    static ProfileKeychainStoreError invalidUTF8() { return ProfileKeychainStoreError(Case::invalidUTF8, 0); }

    Case kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    std::string errorDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ProfileKeychainStoreError& a, const ProfileKeychainStoreError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    ProfileKeychainStoreError(Case kind, std::int32_t status);
    Case kind_;
    std::int32_t status_;
    std::string description_;
};

namespace ProfileKeychainStore {

inline constexpr std::string_view service = "com.zavovpn.ZavoMac.amneziawg-profile";
inline constexpr std::string_view accessGroupKey = "ZavoKeychainAccessGroup";

// The query naming one legacy item.
struct Query {
    std::string service;
    std::string account;
    std::string accessGroup;
    bool dataProtectionKeychain = true;

    friend bool operator==(const Query&, const Query&) = default;
};

// The app's access group: the description's value when it is non-empty text
// without an unexpanded build variable ("$(").
std::optional<std::string> resolvedAccessGroup(const BundleInfo& appBundle);
std::optional<std::string> resolvedAccessGroup();

// Throws ProfileKeychainStoreError::unexpectedStatus(-34018) without an access group.
Query baseQuery(std::string_view account, const BundleInfo& appBundle);
Query baseQuery(std::string_view account);

// The legacy item's text. Throws ProfileKeychainStoreError.
std::string load(std::string_view account, const keychain::LegacyKeychain& store, const BundleInfo& appBundle);
std::string load(std::string_view account);

// Deletes the item a query names; the store's status (item-not-found
// included: the caller decides what it means).
keychain::OSStatus deleteItem(const Query& query, const keychain::LegacyKeychain& store);
keychain::OSStatus deleteItem(const Query& query);

// The store of the user running this process.
keychain::LegacyKeychain defaultStore();

}  // namespace ProfileKeychainStore

}  // namespace zavo
