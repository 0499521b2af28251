/*
 * Drives the store through its public calls on real directories and checks the statuses as well as
 * the files left behind. Most tests open it for the running test program and add items that trust
 * that program; others name another application or tamper with the files directly. The threaded
 * tests open the store once per thread, because the locks exclude one another only across separate
 * opens. The groups covered are modes, limits, trust, damaged files, leftovers and quotas.
 */
#include "zavo/keychain/system_keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "scratch.hpp"

namespace zavo::keychain {
namespace {

using testing::readWhole;
using testing::ScratchDirectory;
namespace fs = std::filesystem;

constexpr std::string_view service = "com.zavovpn.ZavoMac.system-profile.v1";

// Trusts the test program itself. openAt() passes no application, so the tests that read items
// back rely on the store's default being this same path.
Access selfAccess() { return Access{"Velkora VPN profile", {*currentExecutable()}}; }

std::unique_ptr<SystemKeychain> openAt(const fs::path& directory, SystemKeychain::Limits limits = {}) {
    std::unique_ptr<SystemKeychain> keychain;
    EXPECT_EQ(SystemKeychain::open(directory, keychain, limits), status::success);
    return keychain;
}

// Uses lstat so that a link would show its own mode, and keeps the setuid, setgid and sticky bits
// in the comparison.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(SystemKeychain, CreatesAPrivateDirectoryAndStoresOnePrivateFilePerItem) {
    ScratchDirectory scratch;
    // "state" does not exist yet, so opening has to create the parent as well.
    const auto directory = scratch.path() / "state" / "keychain";
    auto keychain = openAt(directory);
    ASSERT_TRUE(keychain);
    EXPECT_EQ(modeOf(directory), 0700u);

    ASSERT_EQ(keychain->add(service, "user/501/profile/a", "secret\n", selfAccess()), status::success);
    const auto file = directory / itemFileName(service, "user/501/profile/a");
    EXPECT_EQ(modeOf(file), 0600u);
    // The first line feed ends the attribute line; "secret\n" follows it unchanged.
    EXPECT_TRUE(readWhole(file).ends_with("\nsecret\n"));
    EXPECT_EQ(keychain->itemCount(), 1u);

    std::string data;
    EXPECT_EQ(keychain->copyData(service, "user/501/profile/a", data), status::success);
    EXPECT_EQ(data, "secret\n");
    // The item outlives the object that wrote it.
    keychain.reset();
    // Opening again runs the sweep for leftovers, which must pass over finished items.
    auto again = openAt(directory);
    data.clear();
    EXPECT_EQ(again->copyData(service, "user/501/profile/a", data), status::success);
    EXPECT_EQ(data, "secret\n");
}

TEST(SystemKeychain, StatusCodesOfEveryOutcome) {
    ScratchDirectory scratch;
    // Room for two items of at most eight bytes, small enough for the calls below to reach both
    // limits.
    auto keychain = openAt(scratch.path() / "kc", {.maximumItems = 2, .maximumDataBytes = 8});
    std::string data;
    EXPECT_EQ(keychain->copyData(service, "a", data), status::itemNotFound);
    EXPECT_EQ(keychain->remove(service, "a"), status::itemNotFound);

    EXPECT_EQ(keychain->add(service, "a", "12345678", selfAccess()), status::success);     // exactly the limit
    EXPECT_EQ(keychain->add(service, "b", "123456789", selfAccess()), status::dataTooLarge);
    EXPECT_EQ(keychain->add(service, "a", "other", selfAccess()), status::duplicateItem);
    EXPECT_EQ(keychain->copyData(service, "a", data), status::success);
    EXPECT_EQ(data, "12345678");  // the first item is kept

    // Empty data is a valid item and takes the second of the two places.
    EXPECT_EQ(keychain->add(service, "b", "", selfAccess()), status::success);
    // "a" and "b" are stored, so the count of 2 meets the maximum of 2. Removing "b" makes the
    // same call succeed.
    EXPECT_EQ(keychain->add(service, "c", "x", selfAccess()), status::diskFull);
    EXPECT_EQ(keychain->remove(service, "b"), status::success);
    EXPECT_EQ(keychain->add(service, "c", "x", selfAccess()), status::success);

    // The store is full again at this point, yet the arguments are judged first and the answer is
    // parameter, not diskFull.
    EXPECT_EQ(keychain->add("", "a", "x", selfAccess()), status::parameter);
    EXPECT_EQ(keychain->add(service, "", "x", selfAccess()), status::parameter);
    EXPECT_EQ(keychain->add(service, "\xff", "x", selfAccess()), status::parameter);
    // Account "a" exists under the first service only; the service is part of the file name.
    EXPECT_EQ(keychain->copyData("other.service", "a", data), status::itemNotFound);
}

TEST(SystemKeychain, OnlyATrustedApplicationReadsOrDeletesAnItem) {
    ScratchDirectory scratch;
    auto keychain = openAt(scratch.path() / "kc");
    // Adding does not require the caller to be on the item's list, so the test can store items
    // that it cannot read back.
    ASSERT_EQ(keychain->add(service, "foreign", "secret", Access{"Velkora VPN profile", {"/usr/bin/something-else"}}),
              status::success);
    // An empty list trusts nobody; it does not mean that access is open.
    ASSERT_EQ(keychain->add(service, "nobody", "secret", Access{"Velkora VPN profile", {}}), status::success);
    std::string data;
    for (const auto* account : {"foreign", "nobody"}) {
        EXPECT_EQ(keychain->copyData(service, account, data), status::authFailed) << account;
        EXPECT_EQ(keychain->remove(service, account), status::authFailed) << account;
    }
    EXPECT_EQ(data, "");
    // Both refused removals left their files in place.
    EXPECT_EQ(keychain->itemCount(), 2u);
}

TEST(SystemKeychain, RefusesUnsafeDirectoriesAndTamperedItems) {
    ScratchDirectory scratch;
    std::unique_ptr<SystemKeychain> keychain;
    const auto open = scratch.path() / "open";
    fs::create_directory(open);
    // 0755 & 077 is 055, so being readable by others is enough for a refusal; write permission is
    // not needed.
    fs::permissions(open, fs::perms(0755));
    EXPECT_EQ(SystemKeychain::open(open, keychain), status::noSuchKeychain);
    const auto link = scratch.path() / "link";
    // The target is then made a private directory that would itself be accepted, so the link is
    // the sole reason for the refusal.
    fs::create_directory_symlink(scratch.path() / "real", link);
    fs::create_directory(scratch.path() / "real");
    fs::permissions(scratch.path() / "real", fs::perms(0700));
    EXPECT_EQ(SystemKeychain::open(link, keychain), status::noSuchKeychain);
    EXPECT_EQ(SystemKeychain::open("relative/keychain", keychain), status::noSuchKeychain);
    // Giving a directory to another user takes root, so the foreign owner case runs only then.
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
    // The name is the one the store looks up. openat fails with ELOOP on the link, which comes
    // back as decode.
    fs::create_symlink(scratch.path() / "elsewhere", directory / itemFileName(service, "linked"));
    EXPECT_EQ(keychain->copyData(service, "linked", data), status::decode);
    // An item file that is group-readable or garbage is not ours.
    ASSERT_EQ(keychain->add(service, "loose", "secret", selfAccess()), status::success);
    // 0644 & 077 is 044. The content is still a valid item, so the mode alone causes the refusal.
    fs::permissions(directory / itemFileName(service, "loose"), fs::perms(0644));
    EXPECT_EQ(keychain->copyData(service, "loose", data), status::decode);
    {
        // The inner scope closes the stream, so the bytes are in the file before it is read.
        std::ofstream garbage(directory / itemFileName(service, "garbage"));
        garbage << "not an item";
    }
    // With 0600 the file passes the mode check, and the refusal comes from the missing magic.
    fs::permissions(directory / itemFileName(service, "garbage"), fs::perms(0600));
    EXPECT_EQ(keychain->copyData(service, "garbage", data), status::decode);
    // A well-formed item under another item's name is not that item.
    ASSERT_EQ(keychain->add(service, "real", "secret", selfAccess()), status::success);
    // The content still says "real" while the lookup asks for "impostor". Had the stored account
    // not been compared, the secret would be returned under the wrong name.
    fs::rename(directory / itemFileName(service, "real"), directory / itemFileName(service, "impostor"));
    EXPECT_EQ(keychain->copyData(service, "impostor", data), status::itemNotFound);
    EXPECT_EQ(data, "");
}

TEST(SystemKeychain, OpeningRemovesLeftoversOfKilledWriters) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "kc";
    // The returned store is destroyed at once; the call is there to create the directory.
    openAt(directory);
    // The name begins with the prefix that the sweep looks for, and the content breaks off inside
    // the attribute line.
    std::ofstream(directory / ".tmp.half-written.123") << "ZKC1\n{\"cla";
    openAt(directory);
    EXPECT_TRUE(fs::is_empty(directory));
}

// Eight threads add the same account. The exclusive lock lines them up, the first to get it
// creates the file, and the others find the name taken. Opening also sweeps temporary files, so
// the test shows too that a late opener does not remove the file of a writer at work.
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
    // This counter takes in any status but success, so together the two account for all eight
    // threads.
    EXPECT_EQ(duplicates.load(), 7);
    EXPECT_EQ(openAt(directory)->itemCount(), 1u);
}

TEST(SystemKeychain, AnItemTrustsItsApplicationAndThatProgramReplacedUnderItButNothingElse) {
    ScratchDirectory scratch;
    const std::string program = "/usr/libexec/zavo/zavo-packet-tunnel";
    std::unique_ptr<SystemKeychain> keychain;
    // The application is given explicitly, so this program need not exist on the machine; the
    // paths are compared as text.
    ASSERT_EQ(SystemKeychain::open(scratch.path() / "kc", keychain, {}, program), status::success);
    EXPECT_EQ(keychain->application(), program);
    struct Case {
        std::string trusted;
        bool readable;
    };
    // The program path has 36 characters and " (deleted)" has 10, so an accepted entry with the
    // suffix has exactly 46. Leaving out the space gives 45 and fails on length; the upper-case
    // form has 46 but fails on the ending.
    const std::vector<Case> cases = {
        {program, true},
        // What /proc/self/exe read while an upgrade had replaced the file.
        {program + " (deleted)", true},
        {program + " (deleted) (deleted)", false},
        {program + "(deleted)", false},
        {program + " (deleted)x", false},
        {program + " (DELETED)", false},
        {program + "-other (deleted)", false},
        {"/usr/libexec/zavo/zavo-packet-tunne (deleted)", false},
        {"/tmp/zavo-packet-tunnel (deleted)", false},
        {" (deleted)", false},
        {program.substr(0, program.size() - 1), false},
        {program + "/", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new account for each case, because items that cannot be read cannot be removed either
        // and stay in the store.
        const auto account = "item-" + std::to_string(++n);
        ASSERT_EQ(keychain->add(service, account, "secret", Access{"Velkora VPN profile", {c.trusted}}), status::success);
        std::string data;
        EXPECT_EQ(keychain->copyData(service, account, data), c.readable ? status::success : status::authFailed)
            << c.trusted;
        EXPECT_EQ(keychain->remove(service, account), c.readable ? status::success : status::authFailed) << c.trusted;
    }
    // A store acting for nobody trusts nothing, not even an empty entry.
    ASSERT_EQ(SystemKeychain::open(scratch.path() / "kc", keychain, {}, ""), status::success);
    // Without the check for an empty application both entries would match: "" equals it, and "
    // (deleted)" is the empty text followed by the suffix.
    ASSERT_EQ(keychain->add(service, "empty", "secret", Access{"Velkora VPN profile", {"", " (deleted)"}}),
              status::success);
    std::string data;
    EXPECT_EQ(keychain->copyData(service, "empty", data), status::authFailed);
}

// The predicate owns its prefix, so the quota may outlive the argument. Prefixes should end in a
// slash: "user/501/" does not match "user/5011/profile/a", whereas "user/501" would.
SystemKeychain::Quota quotaOf(std::string prefix, std::size_t maximum) {
    return {[prefix = std::move(prefix)](std::string_view account) { return account.starts_with(prefix); }, maximum};
}

TEST(SystemKeychain, AQuotaCapsTheItemsOfOneGroupOnly) {
    ScratchDirectory scratch;
    auto keychain = openAt(scratch.path() / "kc");
    const auto quota = quotaOf("user/501/", 3);
    for (const auto* account : {"user/501/profile/a", "user/501/profile/b", "user/501/profile/c"}) {
        EXPECT_EQ(keychain->add(service, account, "x", selfAccess(), quota), status::success) << account;
    }
    // Three matching items are stored and the quota is 3, so the fourth is refused before a file
    // is created, as the lookup below confirms.
    EXPECT_EQ(keychain->add(service, "user/501/profile/d", "x", selfAccess(), quota), status::diskFull);
    std::string data;
    EXPECT_EQ(keychain->copyData(service, "user/501/profile/d", data), status::itemNotFound);
    // A duplicate stays a duplicate, whatever the quota.
    EXPECT_EQ(keychain->add(service, "user/501/profile/a", "x", selfAccess(), quota), status::duplicateItem);
    // Other groups, and the same accounts under another service, do not count.
    EXPECT_EQ(keychain->add(service, "user/5011/profile/a", "x", selfAccess(), quotaOf("user/5011/", 3)),
              status::success);
    // This account has the counted prefix but another service, so the count below stays at 3.
    EXPECT_EQ(keychain->add("other.service", "user/501/profile/z", "x", selfAccess()), status::success);
    EXPECT_EQ(keychain->countItems(service, [](std::string_view a) { return a.starts_with("user/501/"); }), 3u);
    // A removed item frees its place.
    EXPECT_EQ(keychain->remove(service, "user/501/profile/b"), status::success);
    EXPECT_EQ(keychain->add(service, "user/501/profile/d", "x", selfAccess(), quota), status::success);
    EXPECT_EQ(keychain->add(service, "user/501/profile/e", "x", selfAccess(), quota), status::diskFull);
    // Files that are not whole items of ours are not counted and break nothing.
    std::ofstream(scratch.path() / "kc" / "garbage.item") << "not an item";
    // The mode is made acceptable so that the file is opened and then dropped because it does not
    // decode.
    fs::permissions(scratch.path() / "kc" / "garbage.item", fs::perms(0600));
    // The four are a, c and d of user/501 and the one of user/5011; the item under the other
    // service and the garbage file are left out.
    EXPECT_EQ(keychain->countItems(service, [](std::string_view) { return true; }), 4u);
}

TEST(SystemKeychain, AddsRacingUnderAQuotaNeverPassItTogether) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "kc";
    openAt(directory);
    constexpr int writers = 24;
    std::atomic<int> successes{0};
    std::atomic<int> refused{0};
    // Must equal the number of threads, since they all wait until the count reaches zero. It
    // releases them together once their stores are open.
    std::latch start(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            auto own = openAt(directory);  // separate descriptors, as separate processes have
            start.arrive_and_wait();
            // The accounts differ, so no add fails as a duplicate and the quota is what turns
            // writers away. If the count and the rename were not under one lock, several could see
            // 4 items and all go ahead.
            const auto result = own->add(service, "user/501/profile/" + std::to_string(i), std::string(4096, 'x'),
                                         selfAccess(), quotaOf("user/501/", 5));
            (result == status::success ? successes : refused)++;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(successes.load(), 5);
    // 24 writers less the 5 places leaves 19 refusals.
    EXPECT_EQ(refused.load(), writers - 5);
    EXPECT_EQ(openAt(directory)->itemCount(), 5u);
}

}  // namespace
}  // namespace zavo::keychain
