/*
 * Exercises whole-file replacement and removal on a real file system, with a new temporary
 * directory for each test. Both operations return nothing on success and an error text on failure.
 * The tests plant obstacles at the temporary name or the target, then check both the content and
 * what else is left in the directory.
 */
#include "zavo/common/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zavo {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zavo-durable-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern holds the real path only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file that cannot be opened reads as empty text, so this alone does not prove that a file
    // exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Everything in the directory but the named files.
    std::vector<std::string> others(const std::set<std::string>& expected) const {
        std::vector<std::string> names;
        // The iterator lists dot files too, so a leftover ".state.json.tmp" shows up.
        for (const auto& entry : fs::directory_iterator(root_)) {
            const auto name = entry.path().filename().string();
            if (!expected.count(name)) names.push_back(name);
        }
        return names;
    }

    fs::path root_;
};

TEST_F(DurableFileTest, ReplacesWholeWithAPrivateModeAndLeavesNoTemporaryFile) {
    // A torn temporary file from an interrupted earlier write.
    std::ofstream(root_ / ".state.json.tmp") << "{\"half";
    // The rounds run on the same target: create, grow to 200,000 bytes, then shrink to nothing,
    // where any old content left behind would show.
    for (const std::string& content : {std::string("first"), std::string(200'000, 'x'), std::string()}) {
        ASSERT_EQ(durable::replaceFile(root_, "state.json", content), std::nullopt);
        EXPECT_EQ(read(root_ / "state.json"), content);
        struct stat info {};
        // Also proves that the file exists in the empty round, where read cannot tell.
        ASSERT_EQ(::stat((root_ / "state.json").c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so those must be
        // clear as well.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(others({"state.json"}), std::vector<std::string>{});
    }
}

TEST_F(DurableFileTest, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "untouched";
    // Opening the temporary name for writing in the ordinary way would follow this link and
    // overwrite the victim.
    fs::create_symlink(victim, root_ / ".state.json.tmp");
    ASSERT_EQ(durable::replaceFile(root_, "state.json", "new"), std::nullopt);
    EXPECT_EQ(read(victim), "untouched");
    // Renaming the planted link into place would make the target itself a link.
    EXPECT_FALSE(fs::is_symlink(root_ / "state.json"));
    EXPECT_EQ(read(root_ / "state.json"), "new");
}

TEST_F(DurableFileTest, AFailedReplaceKeepsTheTargetAndCleansUp) {
    // Something that cannot be renamed over: a non-empty directory.
    fs::create_directories(root_ / "state.json" / "inside");
    const auto error = durable::replaceFile(root_, "state.json", "new");
    ASSERT_TRUE(error);
    // The wording shows that the failure came at the replacing step, after the temporary file was
    // written, which makes the cleanup check below meaningful.
    EXPECT_NE(error->find("cannot replace"), std::string::npos) << *error;
    EXPECT_TRUE(fs::is_directory(root_ / "state.json" / "inside"));
    EXPECT_EQ(others({"state.json"}), std::vector<std::string>{});
    // A directory that is not there: a clear error, nothing created.
    EXPECT_TRUE(durable::replaceFile(root_ / "missing", "state.json", "new"));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(DurableFileTest, RemoveIsFineWithAMissingFile) {
    std::ofstream(root_ / "state.json") << "x";
    EXPECT_EQ(durable::removeFile(root_, "state.json"), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "state.json"));
    // The second removal finds no file and still counts as success.
    EXPECT_EQ(durable::removeFile(root_, "state.json"), std::nullopt);
}

}  // namespace
}  // namespace zavo
