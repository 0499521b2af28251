// The managed resolver file, used when systemd-resolved does not run: the
// tunnel's DNS servers replace the file's content while the tunnel is up and
// the original (a file, a symlink, or nothing) comes back exactly on revert.
//
// The file may be the target of a bind mount (a network namespace's own
// resolver file): it is then rewritten in place, since a rename over a mount
// point fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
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

// Someone (a DHCP client, a network manager) may rewrite the file while the
// tunnel is up. What they wrote becomes the original to restore: its backup
// is taken and `record` updated; the caller records it, then writes ours
// back (writeManagedResolvConf). Nothing is done while the file still holds
// what we wrote, or cannot be looked at. True when `record` changed.
bool adoptRewrittenResolvConf(RecordedResolvConf& record, const std::filesystem::path& stateDirectory,
                              std::string& error);

// Watches the resolver file (and its directory, for a file replaced by
// rename) on a thread of its own and calls `changed` after each change, again
// every 50 ms while it answers false (it could not act yet), until this is
// destroyed. `changed` runs on the watching thread.
class ResolvConfWatch {
public:
    ResolvConfWatch(std::filesystem::path path, std::function<bool()> changed);
    ~ResolvConfWatch();
    ResolvConfWatch(const ResolvConfWatch&) = delete;
    ResolvConfWatch& operator=(const ResolvConfWatch&) = delete;

private:
    void run();
    std::filesystem::path path_;
    std::function<bool()> changed_;
    int inotify_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace zavo::netext::system
