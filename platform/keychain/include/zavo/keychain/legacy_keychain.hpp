// The app's earlier per-user item store (its data-protection keychain):
// items of one user under that user's data directory, each tied to an access
// group. The app only reads such items, to move them elsewhere, and deletes
// them; nothing here writes one.
//
// A query without an access group is refused with status::missingEntitlement,
// as the platform refuses an app that lacks the entitlement; an item of
// another access group is not found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/keychain/item_file.hpp"
#include "zavo/keychain/status.hpp"

namespace zavo::keychain {

class LegacyKeychain {
public:
    // $XDG_DATA_HOME/zavo/legacy-keychain, else ~/.local/share/zavo/legacy-keychain
    // (home from $HOME, else the password database).
    static std::optional<std::filesystem::path> defaultDirectory();

    explicit LegacyKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {}

    OSStatus copyData(std::string_view service, std::string_view account, const std::optional<std::string>& accessGroup,
                      std::string& data) const;
    // Deleting an item that is not there reports status::itemNotFound.
    OSStatus remove(std::string_view service, std::string_view account,
                    const std::optional<std::string>& accessGroup) const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    OSStatus find(std::string_view service, std::string_view account, const std::optional<std::string>& accessGroup,
                  ItemFile* item, int* directoryFd) const;

    std::filesystem::path directory_;
};

}  // namespace zavo::keychain
