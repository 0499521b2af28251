/*
 * Supplies the descriptor-based file operations that the keychain stores build on. A caller opens
 * its directory once and passes that descriptor to the lock, the reads and the sync. Ownership,
 * type and mode are checked with fstat on what was opened, not on a path that might name something
 * else a moment later. Both readers share one opening routine, and so the same rules about which
 * files are acceptable.
 */
#include "store_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zavo::keychain::detail {

namespace {

// The mask 077 picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
// fails.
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
        // A parent that already exists keeps its mode. Errors are ignored here because the mkdir
        // below fails if the parent is still missing.
        if (!std::filesystem::exists(parent, ignored)) {
            std::filesystem::create_directories(parent, ignored);
            std::filesystem::permissions(parent, std::filesystem::perms(0755), ignored);
        }
        // EEXIST is accepted whatever the existing entry is, since the open and the ownership
        // check below decide whether it will do.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return status::noSuchKeychain;
        }
    }
    // O_NOFOLLOW refuses a link as the last component only; links earlier in the path are still
    // followed.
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

// Blocks until the lock is granted, retrying when a signal interrupts the wait. On other errors
// held() is false and the caller must give up. flock belongs to the open file description: a
// second lock on the same descriptor does not wait but converts the first, and whichever is
// destroyed first unlocks both.
DirectoryLock::DirectoryLock(int fd, bool exclusive) : fd_(fd) {
    int result = 0;
    do {
        result = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
}

// The descriptor usually stays open after the lock's scope, so the unlock has to be explicit. It
// must not be closed before this runs.
DirectoryLock::~DirectoryLock() {
    if (held_) {
        ::flock(fd_, LOCK_UN);
    }
}

namespace {

// Opens `name` for reading when it is a regular file of `owner`, closed to
// group and others and at most `maximumBytes` long.
OSStatus openOwnFileAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes, int& fd,
                       std::size_t& size) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    // With O_NOFOLLOW a link fails with ELOOP, reported as decode.
    fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? status::itemNotFound : (errno == ELOOP ? status::decode : status::io);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & 077) != 0 ||
        static_cast<std::size_t>(info.st_size) > maximumBytes) {
        ::close(fd);
        fd = -1;
        return status::decode;
    }
    size = static_cast<std::size_t>(info.st_size);
    return status::success;
}

}  // namespace

OSStatus readLinesAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes,
                     std::size_t lines, std::size_t limit, std::string& content) {
    int fd = -1;
    std::size_t size = 0;
    if (const auto result = openOwnFileAt(directoryFd, name, owner, maximumBytes, fd, size); result != status::success) {
        return result;
    }
    content.clear();
    const std::size_t end = std::min(size, limit);
    std::size_t seen = 0;
    char chunk[4096];
    while (content.size() < end && seen < lines) {
        const auto n = ::read(fd, chunk, std::min(sizeof chunk, end - content.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return status::io;
        }
        // A file that became shorter after fstat gives a shorter result here and still succeeds,
        // whereas readFileAt reports io.
        if (n == 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            content.push_back(chunk[i]);
            // Bytes of the chunk after the last wanted line feed are dropped. With `lines` 2,
            // "ZKC1\n{}\nabc" gives "ZKC1\n{}\n".
            if (chunk[i] == '\n' && ++seen == lines) {
                break;
            }
        }
    }
    ::close(fd);
    return status::success;
}

OSStatus readFileAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes,
                    std::string& content) {
    int fd = -1;
    std::size_t size = 0;
    if (const auto result = openOwnFileAt(directoryFd, name, owner, maximumBytes, fd, size); result != status::success) {
        return result;
    }
    // The size seen by fstat is fixed here: bytes appended later are not read, and a file that
    // shrinks ends in io. After an error `content` may be partly filled and must not be used.
    content.assign(size, '\0');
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
