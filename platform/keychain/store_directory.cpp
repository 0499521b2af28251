#include "store_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zavo::keychain::detail {

namespace {

bool privateDirectory(int fd, uid_t owner) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 077) == 0;
}

}  // namespace

OSStatus openPrivateDirectory(const std::filesystem::path& directory, uid_t owner, bool create, int& fd) {
    fd = -1;
    if (!directory.is_absolute()) {
        return status::noSuchKeychain;
    }
    if (create) {
        std::error_code ignored;
        const auto parent = directory.parent_path();
        if (!std::filesystem::exists(parent, ignored)) {
            std::filesystem::create_directories(parent, ignored);
            std::filesystem::permissions(parent, std::filesystem::perms(0755), ignored);
        }
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return status::noSuchKeychain;
        }
    }
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return status::noSuchKeychain;
    }
    if (!privateDirectory(fd, owner)) {
        ::close(fd);
        fd = -1;
        return status::noSuchKeychain;
    }
    return status::success;
}

DirectoryLock::DirectoryLock(int fd, bool exclusive) : fd_(fd) {
    int result = 0;
    do {
        result = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
}

DirectoryLock::~DirectoryLock() {
    if (held_) {
        ::flock(fd_, LOCK_UN);
    }
}

OSStatus readFileAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes,
                    std::string& content) {
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? status::itemNotFound : (errno == ELOOP ? status::decode : status::io);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & 077) != 0 ||
        static_cast<std::size_t>(info.st_size) > maximumBytes) {
        ::close(fd);
        return status::decode;
    }
    content.assign(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const auto n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return status::io;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return status::success;
}

bool syncDirectory(int directoryFd) {
    return ::fsync(directoryFd) == 0;
}

}  // namespace zavo::keychain::detail
