// The system store of generic-password items: one root-only directory
// (0700), one file per item (0600), keyed by service and account.
//
// Writes are atomic: an item is written to a temporary file, flushed to disk,
// renamed into place without replacing anything, and the directory is
// flushed too; a process killed at any point leaves either no item or the
// whole item, never part of one. Temporary files left by a killed writer are
// removed when the store is next opened.
//
// Each item records an access object; only a trusted application (by
// executable path) may read or delete it. All operations of one store are
// serialised across processes with a lock on its directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zavo/keychain/item_file.hpp"
#include "zavo/keychain/status.hpp"

namespace zavo::keychain {

class SystemKeychain {
public:
    struct Limits {
        std::size_t maximumItems = 10'000;
        std::size_t maximumDataBytes = 256 * 1024;
    };

    static constexpr std::string_view defaultDirectory = "/var/lib/zavo/keychain";

    // Opens (creating it 0700 if missing, with its parents 0755) the store at
    // `directory`. A directory that is a link, not owned by this process's
    // user, or open to group or others fails with status::noSuchKeychain.
    static OSStatus open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain,
                         Limits limits);
    static OSStatus open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain) {
        return open(directory, keychain, Limits{});
    }

    ~SystemKeychain();
    SystemKeychain(const SystemKeychain&) = delete;
    SystemKeychain& operator=(const SystemKeychain&) = delete;

    // Adds an item; an existing item of the same service and account is kept
    // and the add fails with status::duplicateItem.
    OSStatus add(std::string_view service, std::string_view account, std::string_view data, const Access& access);
    // The item's data, when this process's executable is trusted by it.
    OSStatus copyData(std::string_view service, std::string_view account, std::string& data) const;
    // Deletes the item, when this process's executable is trusted by it.
    OSStatus remove(std::string_view service, std::string_view account);

    const std::filesystem::path& directory() const { return directory_; }
    std::size_t itemCount() const;

private:
    SystemKeychain(std::filesystem::path directory, int directoryFd, Limits limits)
        : directory_(std::move(directory)), directoryFd_(directoryFd), limits_(limits) {}
    OSStatus readItem(std::string_view service, std::string_view account, ItemFile& item) const;

    std::filesystem::path directory_;
    int directoryFd_;
    Limits limits_;
};

}  // namespace zavo::keychain
