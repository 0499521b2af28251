/*
 * Exercises the older store against real files in a scratch directory. The items are planted
 * directly on disk with the same encoding and naming functions the store reads with. The tests
 * cover the access group rule, a missing or too open directory, and the choice of the default
 * location from the environment.
 */
#include "zavo/keychain/legacy_keychain.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "scratch.hpp"

namespace zavo::keychain {
namespace {

using testing::ScratchDirectory;
namespace fs = std::filesystem;

constexpr std::string_view service = "com.zavovpn.ZavoMac.amneziawg-profile";

// Items of the earlier edition, written the way it left them.
void plant(const fs::path& directory, const ItemFile& item) {
    // The modes are set explicitly because the umask could leave group or other bits, and the
    // store would then refuse the directory or the file.
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0700));
    const auto path = directory / itemFileName(item.service, item.account);
    std::ofstream(path, std::ios::binary) << item.encode();
    fs::permissions(path, fs::perms(0600));
}

TEST(LegacyKeychain, ReadsAndDeletesItemsOfItsAccessGroupOnly) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "legacy";
    plant(directory, {std::string(service), "acc", "ABCDE12345.com.zavovpn.ZavoMac", std::nullopt, "[Interface]\n"});
    LegacyKeychain store(directory);
    const std::optional<std::string> group = "ABCDE12345.com.zavovpn.ZavoMac";

    std::string data;
    // Refused before the directory is looked at, so the answer does not reveal whether the item
    // exists.
    EXPECT_EQ(store.copyData(service, "acc", std::nullopt, data), status::missingEntitlement);
    EXPECT_EQ(store.remove(service, "acc", std::nullopt), status::missingEntitlement);
    // The file is found and decoded here, but its group differs. The status is the same as for the
    // unknown account on the next line.
    EXPECT_EQ(store.copyData(service, "acc", std::string("ZZZZZ99999.com.zavovpn.ZavoMac"), data), status::itemNotFound);
    EXPECT_EQ(store.copyData(service, "other", group, data), status::itemNotFound);
    // The three failed reads above must not have written to the string.
    EXPECT_EQ(data, "");
    EXPECT_EQ(store.copyData(service, "acc", group, data), status::success);
    EXPECT_EQ(data, "[Interface]\n");

    // The next removal succeeds only if this refused one left the file in place.
    EXPECT_EQ(store.remove(service, "acc", std::string("ZZZZZ99999.com.zavovpn.ZavoMac")), status::itemNotFound);
    EXPECT_EQ(store.remove(service, "acc", group), status::success);
    // The file is already missing when find() reads it, so this is itemNotFound and not the
    // success given when a file vanishes just before the unlink.
    EXPECT_EQ(store.remove(service, "acc", group), status::itemNotFound);
    EXPECT_EQ(store.copyData(service, "acc", group, data), status::itemNotFound);
}

TEST(LegacyKeychain, AStoreThatWasNeverCreatedHoldsNothingAndOneOpenToOthersIsRefused) {
    ScratchDirectory scratch;
    std::string data;
    const std::optional<std::string> group = "G";
    // Opening fails, and the second look at the path reports ENOENT, which turns the refusal into
    // itemNotFound.
    EXPECT_EQ(LegacyKeychain(scratch.path() / "missing").copyData(service, "acc", group, data), status::itemNotFound);
    const auto open = scratch.path() / "open";
    plant(open, {std::string(service), "acc", "G", std::nullopt, "x"});
    // plant() leaves the directory at 0700, so it is opened up afterwards. The item inside is
    // valid and would be found if the mode were not checked.
    fs::permissions(open, fs::perms(0777));
    EXPECT_EQ(LegacyKeychain(open).copyData(service, "acc", group, data), status::noSuchKeychain);
}

TEST(LegacyKeychain, DefaultDirectoryFollowsTheUsersDataDirectory) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied because setenv may invalidate what getenv returned. The old pointers serve below only
    // to tell whether a variable was set.
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/data/of/user", 1);
    EXPECT_EQ(LegacyKeychain::defaultDirectory(), fs::path("/data/of/user/zavo/legacy-keychain"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/someone", 1);
    // "relative" has no leading slash, so XDG_DATA_HOME is passed over and HOME decides.
    EXPECT_EQ(LegacyKeychain::defaultDirectory(), fs::path("/home/someone/.local/share/zavo/legacy-keychain"));
    // A variable that was unset is unset again rather than left empty. EXPECT does not stop the
    // test, so a failed comparison above still reaches this.
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace zavo::keychain
