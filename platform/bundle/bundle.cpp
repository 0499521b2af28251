/*
 * Resolves resource folder names to directories by walking an ordered search path. The path is put
 * together by defaultResourceSearchPath, fixed when a Bundle is constructed, and tried front to
 * back by findResourceFolder, which asks the disk on each call. resourceFolder puts a
 * mutex-guarded cache in front of that lookup and aborts the process when the lookup finds
 * nothing.
 */
#include "zavo/bundle/bundle.hpp"

#include "executable_location.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace zavo {

namespace {

[[noreturn]] void stopForMissingFolder(std::string_view name, const std::vector<std::filesystem::path>& searched) {
    std::string message = "fatal: resource folder \"" + std::string(name) + "\" not found; searched:";
    for (const auto& directory : searched) {
        message += " " + directory.string();
    }
    if (searched.empty()) {
        message += " (nothing)";
    }
    message += "\n";
    std::fputs(message.c_str(), stderr);
    // std::abort need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace

Bundle::Bundle(std::vector<std::filesystem::path> resourceSearchPath)
    : searchPath_(std::move(resourceSearchPath)) {}

const Bundle& Bundle::main() {
    // Built once; the override is read from the environment at that moment.
    static const Bundle bundle(defaultResourceSearchPath(
        std::getenv(std::string(resourceDirectoryVariable).c_str()), detail::runningExecutable()));
    return bundle;
}

std::vector<std::filesystem::path> Bundle::defaultResourceSearchPath(
    const char* overrideDirectory, const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> path;
    // A variable that is set but empty counts as unset; otherwise an empty path would join the
    // list.
    if (overrideDirectory != nullptr && *overrideDirectory != '\0') {
        path.emplace_back(overrideDirectory);
    }
    path.emplace_back(ZAVO_BUNDLE_INSTALLED_RESOURCE_DIR);
    if (detail::isInside(executable, ZAVO_BUNDLE_BUILD_TREE)) {
        std::string_view sourceDirs = ZAVO_BUNDLE_SOURCE_RESOURCE_DIRS;
        // Splits on colons and skips empty entries: "a::b" yields "a", then "", which is dropped,
        // then "b". Without a colon, substr takes the whole rest and the loop ends.
        while (!sourceDirs.empty()) {
            auto colon = sourceDirs.find(':');
            auto entry = sourceDirs.substr(0, colon);
            if (!entry.empty()) {
                path.emplace_back(entry);
            }
            sourceDirs = colon == std::string_view::npos ? std::string_view() : sourceDirs.substr(colon + 1);
        }
    }
    return path;
}

std::optional<std::filesystem::path> Bundle::findResourceFolder(std::string_view name) const {
    // A name that could climb out of the search directory is never a folder name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    for (const auto& directory : searchPath_) {
        auto candidate = directory / std::filesystem::path(name);
        std::error_code ec;
        // The error_code overload reports a missing or unreadable directory as false instead of
        // throwing, so the search moves on to the next one.
        if (std::filesystem::is_directory(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

const std::filesystem::path& Bundle::resourceFolder(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (auto found = located_.find(name); found != located_.end()) {
        return *found->second;
    }
    auto folder = findResourceFolder(name);
    // The call does not return, so the folder holds a value from here on.
    if (!folder) {
        stopForMissingFolder(name, searchPath_);
    }
    auto& slot = located_[std::string(name)];
    slot = std::make_unique<const std::filesystem::path>(std::move(*folder));
    return *slot;
}

}  // namespace zavo
