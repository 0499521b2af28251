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

constexpr std::string_view temporaryPrefix = ".tmp.";
constexpr std::string_view itemSuffix = ".item";
// Room for the attribute line on top of the data.
constexpr std::size_t attributeRoom = 64 * 1024;

bool validKey(std::string_view text) { return !text.empty() && zavo::text::isValidUTF8(text); }

// Calls `f(name)` for each entry of the directory.
template <typename F>
void forEachEntry(int directoryFd, F f) {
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


bool trusts(const ItemFile& item) {
    const auto self = currentExecutable();
    if (!self || !item.access) {
        return false;
    }
    const auto& trusted = item.access->trustedApplications;
    return std::find(trusted.begin(), trusted.end(), *self) != trusted.end();
}

}  // namespace

OSStatus SystemKeychain::open(const std::filesystem::path& directory, std::unique_ptr<SystemKeychain>& keychain,
                              Limits limits) {
    keychain.reset();
    int fd = -1;
    if (const auto result = detail::openPrivateDirectory(directory, ::geteuid(), true, fd); result != status::success) {
        return result;
    }
    keychain.reset(new SystemKeychain(directory, fd, limits));
    // Leftovers of writers killed mid-write; under the lock, so no live
    // writer's file is taken.
    detail::DirectoryLock lock(fd, true);
    if (lock.held()) {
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

std::size_t SystemKeychain::itemCount() const {
    std::size_t count = 0;
    forEachEntry(directoryFd_, [&](std::string_view name) {
        if (!name.starts_with('.') && name.ends_with(itemSuffix)) {
            ++count;
        }
    });
    return count;
}

OSStatus SystemKeychain::add(std::string_view service, std::string_view account, std::string_view data,
                             const Access& access) {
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
    if (::fstatat(directoryFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return status::duplicateItem;
    }
    if (itemCount() >= limits_.maximumItems) {
        return status::diskFull;
    }

    std::random_device random;
    const std::string temporary = std::string(temporaryPrefix) + name + "." + std::to_string(random());
    const int fd = ::openat(directoryFd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return status::io;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && durable::writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlinkat(directoryFd_, temporary.c_str(), 0);
        return status::io;
    }
    if (::renameat2(directoryFd_, temporary.c_str(), directoryFd_, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlinkat(directoryFd_, temporary.c_str(), 0);
        return error == EEXIST ? status::duplicateItem : status::io;
    }
    return detail::syncDirectory(directoryFd_) ? status::success : status::io;
}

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
    if (!trusts(item)) {
        return status::authFailed;
    }
    data = std::move(item.data);
    return status::success;
}

OSStatus SystemKeychain::remove(std::string_view service, std::string_view account) {
    detail::DirectoryLock lock(directoryFd_, true);
    if (!lock.held()) {
        return status::io;
    }
    ItemFile item;
    if (const auto result = readItem(service, account, item); result != status::success) {
        return result;
    }
    if (!trusts(item)) {
        return status::authFailed;
    }
    if (::unlinkat(directoryFd_, itemFileName(service, account).c_str(), 0) != 0) {
        return errno == ENOENT ? status::itemNotFound : status::io;
    }
    return detail::syncDirectory(directoryFd_) ? status::success : status::io;
}

}  // namespace zavo::keychain
