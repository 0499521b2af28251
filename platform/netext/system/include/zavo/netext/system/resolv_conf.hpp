// The managed resolver file, used when systemd-resolved does not run: the
// tunnel's DNS servers replace the file's content while the tunnel is up and
// the original (a file, a symlink, or nothing) comes back exactly on revert.
//
// The file may be the target of a bind mount (a network namespace's own
// resolver file): it is then rewritten in place, since a rename over a mount
// point fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {

// Whether `path` has a mount of its own (as `ip netns exec` gives a
// namespace's resolver file), from /proc/self/mountinfo.
bool isMountPoint(const std::filesystem::path& path);

// The content we write for these servers (already validated addresses).
std::string managedResolvConf(const std::vector<IPAddress>& servers);

// Looks at what `path` is now and saves a regular file's content as a backup
// in `stateDirectory`. Changes nothing at `path`. The result goes into the
// record before writeManagedResolvConf runs.
std::optional<RecordedResolvConf> captureResolvConf(const std::filesystem::path& path,
                                                   const std::filesystem::path& stateDirectory,
                                                   const std::string& content, std::string& error);

std::optional<std::string> writeManagedResolvConf(const RecordedResolvConf& record);

// Puts the original back if the file still holds what we wrote; leaves it
// alone when it is seen to be something else (someone replaced or removed it
// since, or we never got to write it). The backup goes once the original is
// back or the file is seen to be someone else's. A file that cannot be looked
// at is an error that changes nothing, so the caller keeps the record and
// tries again. Returns what could not be done.
std::optional<std::string> restoreResolvConf(const RecordedResolvConf& record,
                                             const std::filesystem::path& stateDirectory);

}  // namespace zavo::netext::system
