#include "zavo/keychain/system_keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scratch.hpp"

namespace zavo::keychain {
namespace {

using testing::readWhole;
using testing::ScratchDirectory;
namespace fs = std::filesystem;

constexpr std::string_view service = "com.zavovpn.ZavoMac.system-profile.v1";

Access selfAccess() { return Access{"Velkora VPN profile", {*currentExecutable()}}; }

std::unique_ptr<SystemKeychain> openAt(const fs::path& directory, SystemKeychain::Limits limits = {}) {
    std::unique_ptr<SystemKeychain> keychain;
    EXPECT_EQ(SystemKeychain::open(directory, keychain, limits), status::success);
    return keychain;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(SystemKeychain, CreatesAPrivateDirectoryAndStoresOnePrivateFilePerItem) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "state" / "keychain";
    auto keychain = openAt(directory);
    ASSERT_TRUE(keychain);
    EXPECT_EQ(modeOf(directory), 0700u);

    ASSERT_EQ(keychain->add(service, "user/501/profile/a", "secret\n", selfAccess()), status::success);
    const auto file = directory / itemFileName(service, "user/501/profile/a");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(readWhole(file).ends_with("\nsecret\n"));
    EXPECT_EQ(keychain->itemCount(), 1u);

    std::string data;
    EXPECT_EQ(keychain->copyData(service, "user/501/profile/a", data), status::success);
    EXPECT_EQ(data, "secret\n");
    // The item outlives the object that wrote it.
    keychain.reset();
    auto again = openAt(directory);
    data.clear();
    EXPECT_EQ(again->copyData(service, "user/501/profile/a", data), status::success);
    EXPECT_EQ(data, "secret\n");
}

TEST(SystemKeychain, StatusCodesOfEveryOutcome) {
    ScratchDirectory scratch;
    auto keychain = openAt(scratch.path() / "kc", {.maximumItems = 2, .maximumDataBytes = 8});
    std::string data;
    EXPECT_EQ(keychain->copyData(service, "a", data), status::itemNotFound);
    EXPECT_EQ(keychain->remove(service, "a"), status::itemNotFound);

    EXPECT_EQ(keychain->add(service, "a", "12345678", selfAccess()), status::success);     // exactly the limit
    EXPECT_EQ(keychain->add(service, "b", "123456789", selfAccess()), status::dataTooLarge);
    EXPECT_EQ(keychain->add(service, "a", "other", selfAccess()), status::duplicateItem);
    EXPECT_EQ(keychain->copyData(service, "a", data), status::success);
    EXPECT_EQ(data, "12345678");  // the first item is kept

    EXPECT_EQ(keychain->add(service, "b", "", selfAccess()), status::success);
    EXPECT_EQ(keychain->add(service, "c", "x", selfAccess()), status::diskFull);
    EXPECT_EQ(keychain->remove(service, "b"), status::success);
    EXPECT_EQ(keychain->add(service, "c", "x", selfAccess()), status::success);

    EXPECT_EQ(keychain->add("", "a", "x", selfAccess()), status::parameter);
    EXPECT_EQ(keychain->add(service, "", "x", selfAccess()), status::parameter);
    EXPECT_EQ(keychain->add(service, "\xff", "x", selfAccess()), status::parameter);
    EXPECT_EQ(keychain->copyData("other.service", "a", data), status::itemNotFound);
}

TEST(SystemKeychain, OnlyATrustedApplicationReadsOrDeletesAnItem) {
    ScratchDirectory scratch;
    auto keychain = openAt(scratch.path() / "kc");
    ASSERT_EQ(keychain->add(service, "foreign", "secret", Access{"Velkora VPN profile", {"/usr/bin/something-else"}}),
              status::success);
    ASSERT_EQ(keychain->add(service, "nobody", "secret", Access{"Velkora VPN profile", {}}), status::success);
    std::string data;
    for (const auto* account : {"foreign", "nobody"}) {
        EXPECT_EQ(keychain->copyData(service, account, data), status::authFailed) << account;
        EXPECT_EQ(keychain->remove(service, account), status::authFailed) << account;
    }
    EXPECT_EQ(data, "");
    EXPECT_EQ(keychain->itemCount(), 2u);
}

TEST(SystemKeychain, RefusesUnsafeDirectoriesAndTamperedItems) {
    ScratchDirectory scratch;
    std::unique_ptr<SystemKeychain> keychain;
    const auto open = scratch.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0755));
    EXPECT_EQ(SystemKeychain::open(open, keychain), status::noSuchKeychain);
    const auto link = scratch.path() / "link";
    fs::create_directory_symlink(scratch.path() / "real", link);
    fs::create_directory(scratch.path() / "real");
    fs::permissions(scratch.path() / "real", fs::perms(0700));
    EXPECT_EQ(SystemKeychain::open(link, keychain), status::noSuchKeychain);
    EXPECT_EQ(SystemKeychain::open("relative/keychain", keychain), status::noSuchKeychain);
    if (::geteuid() == 0) {
        const auto foreign = scratch.path() / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms(0700));
        ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
        EXPECT_EQ(SystemKeychain::open(foreign, keychain), status::noSuchKeychain);
    }

    const auto directory = scratch.path() / "kc";
    keychain = openAt(directory);
    std::string data;
    // An item replaced by a link to a file elsewhere is not followed.
    std::ofstream(scratch.path() / "elsewhere") << "ZKC1\n{}\n";
    fs::create_symlink(scratch.path() / "elsewhere", directory / itemFileName(service, "linked"));
    EXPECT_EQ(keychain->copyData(service, "linked", data), status::decode);
    // An item file that is group-readable or garbage is not ours.
    ASSERT_EQ(keychain->add(service, "loose", "secret", selfAccess()), status::success);
    fs::permissions(directory / itemFileName(service, "loose"), fs::perms(0644));
    EXPECT_EQ(keychain->copyData(service, "loose", data), status::decode);
    {
        std::ofstream garbage(directory / itemFileName(service, "garbage"));
        garbage << "not an item";
    }
    fs::permissions(directory / itemFileName(service, "garbage"), fs::perms(0600));
    EXPECT_EQ(keychain->copyData(service, "garbage", data), status::decode);
    // A well-formed item under another item's name is not that item.
    ASSERT_EQ(keychain->add(service, "real", "secret", selfAccess()), status::success);
    fs::rename(directory / itemFileName(service, "real"), directory / itemFileName(service, "impostor"));
    EXPECT_EQ(keychain->copyData(service, "impostor", data), status::itemNotFound);
    EXPECT_EQ(data, "");
}

TEST(SystemKeychain, OpeningRemovesLeftoversOfKilledWriters) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "kc";
    openAt(directory);
    std::ofstream(directory / ".tmp.half-written.123") << "ZKC1\n{\"cla";
    openAt(directory);
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST(SystemKeychain, ConcurrentAddsOfOneAccountHaveOneWinner) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "kc";
    openAt(directory);
    std::atomic<int> successes{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto own = openAt(directory);  // separate descriptors, as separate processes have
            const auto result = own->add(service, "same", "writer " + std::to_string(i), selfAccess());
            (result == status::success ? successes : duplicates)++;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(duplicates.load(), 7);
    EXPECT_EQ(openAt(directory)->itemCount(), 1u);
}

}  // namespace
}  // namespace zavo::keychain
