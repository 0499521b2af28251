/*
 * Reads and deletes items in a per-user directory, where an item is visible only to a caller that
 * names its access group. Both operations go through find(), which checks the arguments, opens the
 * directory, reads the file and compares the decoded attributes with the request. For a deletion
 * find() also hands over the open directory, so the unlink happens in the same directory that was
 * just checked.
 */
#include "zavo/keychain/legacy_keychain.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "store_directory.hpp"
#include "zavo/common/text.hpp"

namespace zavo::keychain {

namespace {
constexpr std::size_t maximumItemBytes = 1024 * 1024;
}

std::optional<std::filesystem::path> LegacyKeychain::defaultDirectory() {
    // A relative or empty XDG_DATA_HOME is ignored, and the lookup goes on to HOME and then to the
    // user database.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "zavo" / "legacy-keychain";
    }
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
        home = value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    }
    // The passwd entry was not checked for a leading slash as HOME was, so its path is tested
    // here.
    if (home.empty() || !home.is_absolute()) {
        return std::nullopt;
    }
    return home / ".local" / "share" / "zavo" / "legacy-keychain";
}

OSStatus LegacyKeychain::find(std::string_view service, std::string_view account,
                              const std::optional<std::string>& accessGroup, ItemFile* item, int* directoryFd) const {
    // Tested before the other arguments, so a call without a group gets missingEntitlement even
    // when its service or account is invalid too.
    if (!accessGroup || accessGroup->empty()) {
        return status::missingEntitlement;
    }
    if (service.empty() || account.empty() || !zavo::text::isValidUTF8(service) || !zavo::text::isValidUTF8(account)) {
        return status::parameter;
    }
    int fd = -1;
    // A store that was never created simply holds no items.
    const auto opened = detail::openPrivateDirectory(directory_, ::getuid(), false, fd);
    if (opened != status::success) {
        // openPrivateDirectory gives one status for several causes, so the path is probed again to
        // tell a missing store from a refused one. It leaves no descriptor open on failure, so
        // nothing needs closing here.
        return ::access(directory_.c_str(), F_OK) != 0 && errno == ENOENT ? status::itemNotFound : opened;
    }
    std::string content;
    auto result = detail::readFileAt(fd, itemFileName(service, account), ::getuid(), maximumItemBytes, content);
    if (result == status::success) {
        auto decoded = ItemFile::decode(content);
        if (!decoded) {
            // The file name covers service and account but not the group, so the group is compared
            // here. A wrong group gets the same answer as an absent item.
            result = status::decode;
        } else if (decoded->service != service || decoded->account != account || decoded->accessGroup != accessGroup) {
            result = status::itemNotFound;
        } else {
            *item = std::move(*decoded);
        }
    }
    // Ownership of the descriptor passes to the caller only on success and only when it was asked
    // for; on the other paths it is closed here.
    if (result == status::success && directoryFd != nullptr) {
        *directoryFd = fd;
    } else {
        ::close(fd);
    }
    return result;
}

OSStatus LegacyKeychain::copyData(std::string_view service, std::string_view account,
                                  const std::optional<std::string>& accessGroup, std::string& data) const {
    ItemFile item;
    const auto result = find(service, account, accessGroup, &item, nullptr);
    // `data` is left untouched on failure.
    if (result == status::success) {
        data = std::move(item.data);
    }
    return result;
}

OSStatus LegacyKeychain::remove(std::string_view service, std::string_view account,
                                const std::optional<std::string>& accessGroup) const {
    ItemFile item;
    int fd = -1;
    const auto result = find(service, account, accessGroup, &item, &fd);
    if (result != status::success) {
        return result;
    }
    // ENOENT means that someone else deleted the file after find() read it, and the wanted state
    // is reached all the same.
    const bool removed = ::unlinkat(fd, itemFileName(service, account).c_str(), 0) == 0 || errno == ENOENT;
    const bool synced = removed && detail::syncDirectory(fd);
    ::close(fd);
    // io can also mean that the file is gone but the directory could not be flushed.
    return removed && synced ? status::success : status::io;
}

}  // namespace zavo::keychain
