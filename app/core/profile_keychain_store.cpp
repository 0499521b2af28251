/*
 * Finds, reads and deletes profile items that are addressed by service, account and access group.
 * The access group comes from the app's bundle description, and without a usable one no query can
 * be built. Loading reports failures by throwing, whereas deletion hands back the raw status for
 * the caller to judge. The shorter overloads fill in the app's own bundle and the default store.
 */
#include "zavo/app/profile_keychain_store.hpp"

#include "zavo/common/text.hpp"
#include "zavo/keychain/status.hpp"

namespace zavo {

ProfileKeychainStoreError::ProfileKeychainStoreError(Case kind, std::int32_t status)
    : kind_(kind), status_(status), description_() {
    // Built in the body because the text depends on kind_ and status_, which the initialiser list
    // has set by then.
    description_ = errorDescription();
}

std::string ProfileKeychainStoreError::errorDescription() const {
    switch (kind_) {
    case Case::unexpectedStatus:
        return "Keychain operation failed (OSStatus " + std::to_string(status_) + ").";
    case Case::invalidUTF8:
        return "Stored VPN profile is not valid UTF-8.";
    }
    return {};
}

namespace ProfileKeychainStore {

// A group that still contains "$(" is a build variable nobody substituted, such as
// "$(PREFIX)group", and is treated like a missing or empty one.
std::optional<std::string> resolvedAccessGroup(const BundleInfo& appBundle) {
    auto group = appBundle.string(accessGroupKey);
    if (!group || group->empty() || group->find("$(") != std::string::npos) {
        return std::nullopt;
    }
    return group;
}

std::optional<std::string> resolvedAccessGroup() {
    return resolvedAccessGroup(BundleInfo::forIdentifier(appBundleIdentifier));
}

Query baseQuery(std::string_view account, const BundleInfo& appBundle) {
    auto group = resolvedAccessGroup(appBundle);
    if (!group) {
        // Reported as a keychain status, so callers handle a missing group the same way as a
        // refusal by the store itself.
        throw ProfileKeychainStoreError::unexpectedStatus(keychain::status::missingEntitlement);
    }
    return Query{std::string(service), std::string(account), std::move(*group), true};
}

Query baseQuery(std::string_view account) {
    return baseQuery(account, BundleInfo::forIdentifier(appBundleIdentifier));
}

std::string load(std::string_view account, const keychain::LegacyKeychain& store, const BundleInfo& appBundle) {
    const auto query = baseQuery(account, appBundle);
    std::string data;
    const auto result = store.copyData(query.service, query.account, query.accessGroup, data);
    if (result != keychain::status::success) {
        throw ProfileKeychainStoreError::unexpectedStatus(result);
    }
    // The store returns plain bytes; checking them here means callers of load receive only valid
    // UTF-8.
    if (!zavo::text::isValidUTF8(data)) {
        throw ProfileKeychainStoreError::invalidUTF8();
    }
    return data;
}

std::string load(std::string_view account) {
    return load(account, defaultStore(), BundleInfo::forIdentifier(appBundleIdentifier));
}

keychain::OSStatus deleteItem(const Query& query, const keychain::LegacyKeychain& store) {
    // A missing item is not an error at this level: its status is returned like the others and
    // nothing is thrown.
    return store.remove(query.service, query.account, query.accessGroup);
}

keychain::OSStatus deleteItem(const Query& query) {
    return deleteItem(query, defaultStore());
}

// Builds a new store object on each call, so the default directory is looked up again every time.
keychain::LegacyKeychain defaultStore() {
    return keychain::LegacyKeychain(keychain::LegacyKeychain::defaultDirectory().value_or(std::filesystem::path()));
}

}  // namespace ProfileKeychainStore

}  // namespace zavo
