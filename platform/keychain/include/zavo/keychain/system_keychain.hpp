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
// executable path) may read or delete it. A store object acts for one
// application, given when it is opened. All operations of one store are
// serialised across processes with a lock on its directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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

    // A cap on the items of one group within a service: an add fails with
    // status::diskFull when `maximum` items of the service whose accounts
    // `counts` accepts are already there.
    struct Quota {
        std::function<bool(std::string_view account)> counts;
        std::size_t maximum = 0;
    };

    static constexpr std::string_view defaultDirectory = "/var/lib/zavo/keychain";

    // What the kernel appends to /proc/<pid>/exe once the running file has
    // been unlinked or replaced (a package upgrade under a running service).
    static constexpr std::string_view deletedSuffix = " (deleted)";

    // Opens (creating it 0700 if missing, with its parents 0755) the store at
    // `directory`, acting for `application` (an absolute program path; empty
    // trusts nothing). A directory that is a link, not owned by this
    // process's user, or open to group or others fails with
    // status::noSuchKeychain.
    static OSStatus open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain,
                         Limits limits, std::string application);
    // The same, acting for this process's executable as the kernel names it.
    static OSStatus open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain,
                         Limits limits) {
        return open(directory, keychain, limits, currentExecutable().value_or(""));
    }
    static OSStatus open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain) {
        return open(directory, keychain, Limits{});
    }

    ~SystemKeychain();
    SystemKeychain(const SystemKeychain&) = delete;
    SystemKeychain& operator=(const SystemKeychain&) = delete;

    // Adds an item; an existing item of the same service and account is kept
    // and the add fails with status::duplicateItem.
    OSStatus add(std::string_view service, std::string_view account, std::string_view data, const Access& access);
    // The same, refused with status::diskFull when the quota is full. The
    // count and the add happen under one lock on the store, so adds running
    // side by side (other threads or processes) cannot pass the quota
    // together.
    OSStatus add(std::string_view service, std::string_view account, std::string_view data, const Access& access,
                 const Quota& quota);
    // The item's data, when the item trusts this store's application.
    OSStatus copyData(std::string_view service, std::string_view account, std::string& data) const;
    // Deletes the item, when it trusts this store's application.
    OSStatus remove(std::string_view service, std::string_view account);

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& application() const { return application_; }
    std::size_t itemCount() const;
    // The items of `service` whose accounts `counts` accepts.
    std::size_t countItems(std::string_view service, const std::function<bool(std::string_view)>& counts) const;

    // Whether `item` trusts `application`. An entry of exactly `application`
    // followed by deletedSuffix counts too: items written by an earlier
    // version that took its name from /proc/self/exe while its file was being
    // replaced carry that text, and are the same program's.
    static bool trusts(const ItemFile& item, std::string_view application);

private:
    SystemKeychain(std::filesystem::path directory, int directoryFd, Limits limits, std::string application)
        : directory_(std::move(directory)), directoryFd_(directoryFd), limits_(limits),
          application_(std::move(application)) {}
    OSStatus readItem(std::string_view service, std::string_view account, ItemFile& item) const;
    OSStatus addLocked(std::string_view service, std::string_view account, std::string_view data,
                       const Access& access, const Quota* quota);
    std::size_t countItemsLocked(std::string_view service, const std::function<bool(std::string_view)>& counts) const;

    std::filesystem::path directory_;
    int directoryFd_;
    Limits limits_;
    std::string application_;
};

}  // namespace zavo::keychain
