// Files that must survive a crash or power loss whole: the old content or the
// new one, never a mix. A new content is written to a temporary file in the
// same directory, flushed, renamed over the target, and the directory is
// flushed so the rename itself is on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::durable {

// Writes all of `bytes` to `fd`, going on after short writes and signals.
// False on the first error (errno tells which).
bool writeAll(int fd, std::string_view bytes);

// Flushes the entries of `directory` (renames, removals) to disk. An error
// text on failure.
std::optional<std::string> syncDirectory(const std::filesystem::path& directory);

// Replaces directory/name with `content`, mode 0600. The temporary file is
// ".<name>.tmp" in the same directory; one left by an interrupted write is
// removed first, and a link put there is never followed. An error text on
// failure, with the target unchanged.
std::optional<std::string> replaceFile(const std::filesystem::path& directory, const std::string& name,
                                       std::string_view content);

// Removes directory/name and flushes the directory; a missing file is fine.
std::optional<std::string> removeFile(const std::filesystem::path& directory, const std::string& name);

}  // namespace zavo::durable
