// Where the running program lives, and whether it runs from its build tree:
// both bundle lookups add build-tree locations only for such programs.
#pragma once

#include <filesystem>
#include <system_error>

namespace zavo::detail {

inline std::filesystem::path runningExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

// True when `path` is `directory` or lies below it, after resolving symlinks.
inline bool isInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    if (path.empty() || directory.empty()) {
        return false;
    }
    std::error_code ec;
    auto canonicalPath = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return false;
    }
    auto canonicalDirectory = std::filesystem::weakly_canonical(directory, ec);
    if (ec) {
        return false;
    }
    auto relative = canonicalPath.lexically_relative(canonicalDirectory);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace zavo::detail
