/*
 * Replaces and removes files so that a reported success should outlast a crash. New content goes
 * to a temporary file, is synced and closed, is renamed over the target, and then the directory is
 * synced to store the new entry. Functions returning an optional string give an error text on
 * failure and nothing on success.
 */
#include "zavo/common/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavo::durable {

// A write may take only part of the bytes, so the loop goes on with the rest. On failure errno is
// set for the caller.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A return of 0 does not set errno, so the caller would otherwise report a stale
                // error.
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> syncDirectory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + directory.string() + ": " + std::strerror(errno);
    }
    const int rc = ::fsync(fd);
    // Saved because close may overwrite errno before the message is built.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        return "cannot sync " + directory.string() + ": " + std::strerror(saved);
    }
    return std::nullopt;
}

std::optional<std::string> replaceFile(const std::filesystem::path& directory, const std::string& name,
                                       std::string_view content) {
    const std::filesystem::path target = directory / name;
    // Kept in the target's directory because rename cannot cross file systems. The fixed name,
    // ".a.tmp" for "a", lets the next call remove a file left by an interrupted one.
    const std::filesystem::path temporary = directory / ("." + name + ".tmp");
    ::unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW: whatever is at the temporary name now (a link
    // someone raced in) makes this fail instead of being written through.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create " + temporary.string() + ": " + std::strerror(errno);
    }
    if (!writeAll(fd, content)) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return "cannot write " + temporary.string() + ": " + std::strerror(saved);
    }
    // Must precede the rename; otherwise a crash could leave the target name pointing at
    // incomplete content.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return "cannot sync " + temporary.string() + ": " + std::strerror(saved);
    }
    // Some file systems report a failed write only on close, so the old target is kept in that
    // case too.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return "cannot write " + temporary.string() + ": " + std::strerror(saved);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return "cannot replace " + target.string() + ": " + std::strerror(saved);
    }
    // A failure here is returned although the new content already stands under the target name.
    return syncDirectory(directory);
}

std::optional<std::string> removeFile(const std::filesystem::path& directory, const std::string& name) {
    const std::filesystem::path target = directory / name;
    if (::unlink(target.c_str()) != 0) {
        // A file that is already gone counts as removed, so the call can be repeated.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return "cannot remove " + target.string() + ": " + std::strerror(errno);
    }
    return syncDirectory(directory);
}

}  // namespace zavo::durable
