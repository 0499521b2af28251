/*
 * Keeps items as private files in one directory and lets a program read or delete only those items
 * whose access list names it. The object holds the directory open for its lifetime, and operations
 * lock that descriptor: shared for reading and counting, exclusive for changes. Adding writes a
 * temporary file and renames it into place, so a reader sees a whole item or none. Opening the
 * store sweeps away temporary files left by writers that died. Limits and quotas are checked under
 * the same exclusive lock that covers the rename.
 */
#include "zavo/keychain/system_keychain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "store_directory.hpp"
#include "zavo/common/durable_file.hpp"
#include "zavo/common/text.hpp"

namespace zavo::keychain {

namespace {

// The leading dot keeps unfinished files out of the item counts, and the sweep in open() finds
// them by this prefix.
constexpr std::string_view temporaryPrefix = ".tmp.";
constexpr std::string_view itemSuffix = ".item";
// Room for the attribute line on top of the data.
constexpr std::size_t attributeRoom = 64 * 1024;

// Invalid UTF-8 has to be stopped here: encode() would replace the bad bytes, and the stored text
// would then no longer equal the text asked for.
bool validKey(std::string_view text) { return !text.empty() && zavo::text::isValidUTF8(text); }

// Calls `f(name)` for each entry of the directory.
template <typename F>
void forEachEntry(int directoryFd, F f) {
    // Opens the directory anew instead of using dup, because a duplicate shares the read position
    // and a second listing would start at the end. closedir also closes this descriptor, so it
    // cannot be the store's own.
    const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        f(std::string_view(entry->d_name));
    }
    ::closedir(dir);
}


}  // namespace

// An entry matches when it equals the application or is the application followed by exactly
// deletedSuffix. The length test leaves no room for extra text between the two parts. This works
// one way: the suffix is accepted on the stored entry, not stripped from the application. An empty
// application matches nothing.
bool SystemKeychain::trusts(const ItemFile& item, std::string_view application) {
    if (application.empty() || !item.access) {
        return false;
    }
    for (const auto& trusted : item.access->trustedApplications) {
        const std::string_view entry(trusted);
        if (entry == application || (entry.size() == application.size() + deletedSuffix.size() &&
                                     entry.starts_with(application) && entry.ends_with(deletedSuffix))) {
            return true;
        }
    }
    return false;
}

OSStatus SystemKeychain::open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain,
                              Limits limits, std::string application) {
    // Cleared first, so a failed open leaves the caller with null and not with an earlier store.
    keychain.reset();
    int fd = -1;
    if (const auto result = detail::openPrivateDirectory(directory, ::geteuid(), true, fd); result != status::success) {
        return result;
    }
    keychain.reset(new SystemKeychain(directory, fd, limits, std::move(application)));
    // Leftovers of writers killed mid-write; under the lock, so no live
    // writer's file is taken.
    detail::DirectoryLock lock(fd, true);
    if (lock.held()) {
        // Names are gathered first and unlinked afterwards, so the directory does not change while
        // it is being listed.
        std::vector<std::string> stale;
        forEachEntry(fd, [&](std::string_view name) {
            if (name.starts_with(temporaryPrefix)) {
                stale.emplace_back(name);
            }
        });
        for (const auto& name : stale) {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
    return status::success;
}

SystemKeychain::~SystemKeychain() {
    ::close(directoryFd_);
}

// Counts by name alone, without opening files, so an unreadable or damaged ".item" file takes up
// room as well. Takes no lock itself; addLocked() calls it while holding one.
std::size_t SystemKeychain::itemCount() const {
    std::size_t count = 0;
    forEachEntry(directoryFd_, [&](std::string_view name) {
        if (!name.starts_with('.') && name.ends_with(itemSuffix)) {
            ++count;
        }
    });
    return count;
}

// The caller must already hold the lock. Calling countItems() from addLocked() instead would lock
// the same descriptor again, turn the exclusive lock into a shared one and release it on return.
std::size_t SystemKeychain::countItemsLocked(std::string_view service,
                                             const std::function<bool(std::string_view)>& counts) const {
    std::vector<std::string> names;
    forEachEntry(directoryFd_, [&](std::string_view name) {
        if (!name.starts_with('.') && name.ends_with(itemSuffix)) {
            names.emplace_back(name);
        }
    });
    std::size_t count = 0;
    for (const auto& name : names) {
        // The attribute line is enough; the data is never read.
        std::string head;
        // Two lines are the magic and the attributes, and decode() accepts that as an item with
        // empty data.
        if (detail::readLinesAt(directoryFd_, name, ::geteuid(), limits_.maximumDataBytes + attributeRoom, 2,
                                attributeRoom, head) != status::success) {
            continue;
        }
        const auto item = ItemFile::decode(head);
        // Recomputing the name leaves out an item that sits under another item's file name, which
        // readItem() would not find either.
        if (item && item->service == service && itemFileName(item->service, item->account) == name &&
            counts(item->account)) {
            ++count;
        }
    }
    return count;
}

std::size_t SystemKeychain::countItems(std::string_view service,
                                       const std::function<bool(std::string_view)>& counts) const {
    detail::DirectoryLock lock(directoryFd_, false);
    // A lock that cannot be taken gives 0, the same as an empty result.
    return lock.held() ? countItemsLocked(service, counts) : 0;
}

OSStatus SystemKeychain::add(std::string_view service, std::string_view account, std::string_view data,
                             const Access& access) {
    return addLocked(service, account, data, access, nullptr);
}

OSStatus SystemKeychain::add(std::string_view service, std::string_view account, std::string_view data,
                             const Access& access, const Quota& quota) {
    return addLocked(service, account, data, access, &quota);
}

// Takes the lock itself, unlike countItemsLocked(). Everything from the duplicate check to the
// rename runs under it, so two writers cannot both see the last free place and fill it.
OSStatus SystemKeychain::addLocked(std::string_view service, std::string_view account, std::string_view data,
                                   const Access& access, const Quota* quota) {
    if (!validKey(service) || !validKey(account)) {
        return status::parameter;
    }
    if (data.size() > limits_.maximumDataBytes) {
        return status::dataTooLarge;
    }
    const ItemFile item{std::string(service), std::string(account), std::nullopt, access, std::string(data)};
    const auto bytes = item.encode();
    const auto name = itemFileName(service, account);

    detail::DirectoryLock lock(directoryFd_, true);
    if (!lock.held()) {
        return status::io;
    }
    struct stat existing {};
    // Tested before the limits, so a full store still answers duplicateItem for an account it
    // holds. A symbolic link under that name counts as taken, even a dangling one.
    if (::fstatat(directoryFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return status::duplicateItem;
    }
    if (itemCount() >= limits_.maximumItems) {
        return status::diskFull;
    }
    // A quota without a predicate is refused, since calling an empty std::function would throw.
    if (quota != nullptr && (!quota->counts || countItemsLocked(service, quota->counts) >= quota->maximum)) {
        return status::diskFull;
    }

    std::random_device random;
    const std::string temporary = std::string(temporaryPrefix) + name + "." + std::to_string(random());
    const int fd = ::openat(directoryFd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return status::io;
    }
    // The umask may have taken bits from the mode given to openat, so it is set again. The fsync
    // must come before the rename, or a crash could leave the final name on incomplete data.
    const bool written = ::fchmod(fd, 0600) == 0 && durable::writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlinkat(directoryFd_, temporary.c_str(), 0);
        return status::io;
    }
    // The lock is only advisory, so NOREPLACE still guards an item created by a process that did
    // not take it.
    if (::renameat2(directoryFd_, temporary.c_str(), directoryFd_, name.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved because the unlinkat below may overwrite errno.
        const int error = errno;
        ::unlinkat(directoryFd_, temporary.c_str(), 0);
        return error == EEXIST ? status::duplicateItem : status::io;
    }
    // When this flush fails, the item is already in place under its final name although io is
    // returned.
    return detail::syncDirectory(directoryFd_) ? status::success : status::io;
}

// Takes no lock and does not look at the access list: callers hold the lock and must ask trusts()
// before they use the item.
OSStatus SystemKeychain::readItem(std::string_view service, std::string_view account, ItemFile& item) const {
    if (!validKey(service) || !validKey(account)) {
        return status::parameter;
    }
    std::string content;
    const auto result = detail::readFileAt(directoryFd_, itemFileName(service, account), ::geteuid(),
                                           limits_.maximumDataBytes + attributeRoom, content);
    if (result != status::success) {
        return result;
    }
    auto decoded = ItemFile::decode(content);
    if (!decoded) {
        return status::decode;
    }
    if (decoded->service != service || decoded->account != account) {
        return status::itemNotFound;
    }
    item = std::move(*decoded);
    return status::success;
}

OSStatus SystemKeychain::copyData(std::string_view service, std::string_view account, std::string& data) const {
    detail::DirectoryLock lock(directoryFd_, false);
    if (!lock.held()) {
        return status::io;
    }
    ItemFile item;
    if (const auto result = readItem(service, account, item); result != status::success) {
        return result;
    }
    // `data` is assigned only after this check, so a refused caller's string stays as it was.
    if (!trusts(item, application_)) {
        return status::authFailed;
    }
    data = std::move(item.data);
    return status::success;
}

OSStatus SystemKeychain::remove(std::string_view service, std::string_view account) {
    // Held from the read to the unlink, so the item whose access list was checked is the one that
    // is deleted.
    detail::DirectoryLock lock(directoryFd_, true);
    if (!lock.held()) {
        return status::io;
    }
    ItemFile item;
    if (const auto result = readItem(service, account, item); result != status::success) {
        return result;
    }
    if (!trusts(item, application_)) {
        return status::authFailed;
    }
    if (::unlinkat(directoryFd_, itemFileName(service, account).c_str(), 0) != 0) {
        return errno == ENOENT ? status::itemNotFound : status::io;
    }
    return detail::syncDirectory(directoryFd_) ? status::success : status::io;
}

}  // namespace zavo::keychain
