// File-level helpers of the two stores: a directory held open by descriptor
// (so later steps cannot be redirected through a swapped path), a lock on it,
// and whole-file reads that refuse links and foreign files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "zavo/keychain/status.hpp"

namespace zavo::keychain::detail {

// Opens `directory` as a directory owned by `owner` and closed to group and
// others. With `create`, a missing directory is made (0700, parents 0755).
OSStatus openPrivateDirectory(const std::filesystem::path& directory, uid_t owner, bool create, int& fd);

class DirectoryLock {
public:
    DirectoryLock(int fd, bool exclusive);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_;
};

// Reads the regular file `name` in the directory. itemNotFound when absent;
// decode when it is a link, not a regular file, owned by someone other than
// `owner`, open to group or others, or larger than `maximumBytes`.
OSStatus readFileAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes,
                    std::string& content);

// The start of the regular file `name`, held to the same rules as
// readFileAt: bytes up to and including its `lines`-th line feed, or up to
// `limit` bytes or the end of the file if that comes first.
OSStatus readLinesAt(int directoryFd, const std::string& name, uid_t owner, std::size_t maximumBytes,
                     std::size_t lines, std::size_t limit, std::string& content);

// Flushes the directory's entries to disk.
bool syncDirectory(int directoryFd);

}  // namespace zavo::keychain::detail
