// The stand-in for a deliverable's bundle: where its resource folders are.
//
// A deliverable finds its resource folders (for example the routing kit's
// "ZavoMacCore_RoutingKit.bundle") along a search path, first match wins:
//   1. the directory named by the environment variable ZAVO_RESOURCE_DIR, if
//      set (tests and tools point it at a folder of their own);
//   2. the installed data directory (<prefix>/share/zavo);
//   3. only when the running executable lives inside the build tree it was
//      built in: the resource directories of the source tree, so programs and
//      tests run straight from a build directory without installing.
// Each folder is located once per process; a folder that cannot be found is a
// packaging fault and stops the process.
//
// The bundle description keys (team identifier, Mach service name, versions)
// are read through BundleInfo (bundle_info.hpp).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

class Bundle {
public:
    // The environment variable that puts a directory first on the search path.
    static constexpr std::string_view resourceDirectoryVariable = "ZAVO_RESOURCE_DIR";

    // The process's own bundle, built on first use from the environment and the
    // locations fixed at build time.
    static const Bundle& main();

    explicit Bundle(std::vector<std::filesystem::path> resourceSearchPath);

    // The directories searched for resource folders, in order.
    const std::vector<std::filesystem::path>& resourceSearchPath() const { return searchPath_; }

    // The first directory on the search path holding a folder named `name`.
    // No caching; nothing when no directory has it.
    std::optional<std::filesystem::path> findResourceFolder(std::string_view name) const;

    // The folder named `name`, located on first request and then the same for
    // the life of this bundle. Safe when several threads ask first at once: one
    // lookup runs, the others wait for its result. A folder that is nowhere on
    // the search path ends the process with a message naming it.
    const std::filesystem::path& resourceFolder(std::string_view name) const;

    // The search path `main()` uses: the override directory (if given and not
    // empty), the installed data directory and, when `executable` lies inside the
    // build tree, the source tree's resource directories.
    static std::vector<std::filesystem::path> defaultResourceSearchPath(
        const char* overrideDirectory, const std::filesystem::path& executable);

private:
    std::vector<std::filesystem::path> searchPath_;
    mutable std::mutex mutex_;
    // Paths are handed out by reference, so entries are never moved or erased.
    mutable std::map<std::string, std::unique_ptr<const std::filesystem::path>, std::less<>> located_;
};

}  // namespace zavo
