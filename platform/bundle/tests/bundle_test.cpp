/*
 * Tests how the resource search path is put together, how folders are looked up along it, and how
 * the result is cached. Most lookup tests build their own Bundle over temporary directories, so
 * they do not depend on the environment. The last test uses Bundle::main() and therefore needs the
 * real resource folder to be reachable from where the binary runs.
 */
#include "zavo/bundle/bundle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace zavo {
namespace {

namespace fs = std::filesystem;

// Creates a unique directory and removes it with its contents when the test's scope ends, even
// after a failed ASSERT.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "zavo-bundle-XXXXXX").string();
        // mkdtemp writes the final name into pattern, so path_ is set only after the call
        // succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) {
            // GoogleTest's ASSERT macros return from the function and cannot be used in a
            // constructor, so failure is thrown.
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the same directory a second time, possibly while the other object still
    // uses it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

constexpr std::string_view kFolder = "ZavoMacCore_RoutingKit.bundle";

TEST(BundleSearchPath, OverrideComesFirstAndInstalledDirectoryFollows) {
    auto path = Bundle::defaultResourceSearchPath("/opt/override", "/usr/bin/zavo-service");
    // The executable is outside the build tree, so just the override and the installed directory
    // remain.
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0], fs::path("/opt/override"));
    EXPECT_EQ(path[1].filename(), fs::path("zavo"));
}

TEST(BundleSearchPath, EmptyOrAbsentOverrideIsIgnored) {
    auto absent = Bundle::defaultResourceSearchPath(nullptr, "/usr/bin/zavo-service");
    auto empty = Bundle::defaultResourceSearchPath("", "/usr/bin/zavo-service");
    EXPECT_EQ(absent, empty);
    // Only the installed directory is left; an empty override must not leave an empty path behind.
    ASSERT_EQ(absent.size(), 1u);
    EXPECT_NE(absent[0], fs::path(""));
}

TEST(BundleSearchPath, SourceTreeIsSearchedOnlyFromTheBuildTree) {
    // This test binary runs from the build tree; a program elsewhere must not
    // fall back to the source tree (it would hide a packaging fault).
    auto fromBuildTree = Bundle::defaultResourceSearchPath(nullptr, fs::read_symlink("/proc/self/exe"));
    auto installed = Bundle::defaultResourceSearchPath(nullptr, "/usr/bin/zavo-service");
    // Both calls share the installed directory, so the extra entries can only be source
    // directories.
    EXPECT_GT(fromBuildTree.size(), installed.size());
    bool sourceHasFolder = false;
    for (const auto& directory : fromBuildTree) {
        sourceHasFolder = sourceHasFolder || fs::is_directory(directory / kFolder);
    }
    EXPECT_TRUE(sourceHasFolder);
}

TEST(BundleLookup, FirstDirectoryHoldingTheFolderWins) {
    TemporaryDirectory first, second, third;
    // A plain file with the wanted name must be passed over, because the lookup accepts
    // directories only.
    std::ofstream(first.path() / kFolder) << "a file, not a folder";
    fs::create_directory(second.path() / kFolder);
    fs::create_directory(third.path() / kFolder);
    // The search meets a missing directory, then the file, then two real folders; the second
    // temporary directory wins over the third.
    Bundle bundle({"/nonexistent/zavo", first.path(), second.path(), third.path()});
    EXPECT_EQ(bundle.findResourceFolder(kFolder), second.path() / kFolder);
    EXPECT_EQ(bundle.findResourceFolder("Other.bundle"), std::nullopt);
}

TEST(BundleLookup, NamesThatLeaveTheSearchDirectoryAreNotFound) {
    TemporaryDirectory root;
    fs::create_directories(root.path() / "inner" / "sub");
    Bundle bundle({root.path() / "inner"});
    // Shows that the folder can be found, so the refusals below come from the names.
    EXPECT_TRUE(bundle.findResourceFolder("sub"));
    // "../inner" and "sub/" would both lead to existing directories, yet any slash is enough to
    // refuse them.
    for (std::string_view name : {"", ".", "..", "../inner", "sub/"}) {
        EXPECT_EQ(bundle.findResourceFolder(name), std::nullopt) << name;
    }
}

TEST(BundleLookup, FolderIsLocatedOnceAndKeptForTheProcess) {
    TemporaryDirectory early, late;
    fs::create_directory(late.path() / kFolder);
    Bundle bundle({early.path(), late.path()});
    const fs::path& located = bundle.resourceFolder(kFolder);
    EXPECT_EQ(located, late.path() / kFolder);
    // A folder appearing earlier on the path later on changes nothing.
    fs::create_directory(early.path() / kFolder);
    // Compares addresses, not text: the second call must return the very same cached object.
    EXPECT_EQ(&bundle.resourceFolder(kFolder), &located);
    // The uncached lookup does see the new folder, which proves that the line above was answered
    // from the cache.
    EXPECT_EQ(bundle.findResourceFolder(kFolder), early.path() / kFolder);
}

TEST(BundleLookup, ConcurrentFirstUseGivesOneResult) {
    TemporaryDirectory directory;
    fs::create_directory(directory.path() / kFolder);
    Bundle bundle({directory.path()});
    std::atomic<bool> go{false};
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates.
    std::vector<const fs::path*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = &bundle.resourceFolder(kFolder);
        });
    }
    // Releases the waiting threads together, to make first requests overlap.
    go = true;
    for (auto& thread : threads) {
        // All threads must be joined before their results are read below.
        thread.join();
    }
    for (const auto* path : seen) {
        // Equal addresses mean that every thread received the same cache entry.
        EXPECT_EQ(path, seen[0]);
    }
}

TEST(BundleLookupDeathTest, MissingFolderStopsTheProcessNamingIt) {
    // This style runs the death test in a freshly started copy of the test binary instead of
    // continuing in a bare fork, which suits a program that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryDirectory empty;
    Bundle bundle({empty.path()});
    // The pattern is matched against the child's stderr, where the fatal message quotes the folder
    // name; the dot is escaped to match literally.
    EXPECT_DEATH(bundle.resourceFolder("Missing_RoutingKit.bundle"), "Missing_RoutingKit\\.bundle");
}

TEST(BundleMain, FindsTheRoutingResourceFolder) {
    // If the folder were missing, this call would abort the whole test binary rather than fail one
    // check.
    const fs::path& folder = Bundle::main().resourceFolder(kFolder);
    EXPECT_EQ(folder.filename(), fs::path(kFolder));
    EXPECT_TRUE(fs::exists(folder / "services.json"));
    EXPECT_EQ(&Bundle::main(), &Bundle::main());
}

}  // namespace
}  // namespace zavo
