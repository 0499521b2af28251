/*
 * Tests the vault functions directly, where errors still carry the store's status instead of the
 * single text a session gives. Most tests share a fixture that points the process-wide settings at
 * a scratch keychain, then save, load and remove under accounts of several uids. Some open the
 * keychain themselves, to plant items that save() would not write. Together they cover account
 * checks, the cap per owner, which program an item trusts, and how the registered program is
 * chosen.
 */
#include "zavo/vault/system_profile_vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vault_fixtures.hpp"
#include "zavo/keychain/system_keychain.hpp"

namespace zavo {
namespace {

using namespace vault_testing;

class SystemProfileVaultTest : public ::testing::Test {
protected:
    // Both settings outlive a test, and some tests change them midway, so they are set again
    // before each one.
    void SetUp() override {
        SystemProfileVault::setKeychainDirectory(scratch_.path() / "keychain");
        SystemProfileVault::setTrustedProgram(registeredService);
    }

    // Distinct numbers give distinct accounts of one uid; account(501, 3) is the fourth in a run
    // that starts at 0.
    static std::string account(std::uint32_t uid, unsigned i) {
        return "user/" + std::to_string(uid) + "/profile/" + numberedIdentifier(i);
    }
    std::filesystem::path itemPath(const std::string& account) const {
        return scratch_.path() / "keychain" / keychain::itemFileName(SystemProfileVault::service, account);
    }

    static std::string account(const char* id = identifier) { return "user/501/profile/" + std::string(id); }

    // Returns the DomainError that f throws. Other exceptions pass through and fail the test.
    template <typename F>
    static DomainError errorOf(F f) {
        try {
            f();
        } catch (const DomainError& error) {
            return error;
        }
        // Stands for "nothing was thrown"; its domain matches no vault or contract error, so a
        // comparison with a real error fails.
        return DomainError("none", 0, "");
    }

    ScratchDirectory scratch_;
};

TEST_F(SystemProfileVaultTest, SavesLoadsAndRemovesATextUnderItsAccount) {
    SystemProfileVault::save("profile text\n", account());
    EXPECT_EQ(SystemProfileVault::load(account()), "profile text\n");
    SystemProfileVault::remove(account(), 501);
    // Loading a missing item is an error, while removing it again below is not: remove() accepts
    // itemNotFound and load() does not.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }),
              DomainError("VelkoraVault", -25300, "Не удалось выполнить операцию с защищённым профилем."));
    // Removing what is not there is not an error.
    EXPECT_NO_THROW(SystemProfileVault::remove(account(), 501));
}

TEST_F(SystemProfileVaultTest, ErrorsCarryTheStoreStatus) {
    SystemProfileVault::save("first\n", account());
    // A second save under the same account is refused as a duplicate, and the load below shows
    // that the first text was kept.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::save("second\n", account()); }).code(), -25299);
    EXPECT_EQ(SystemProfileVault::load(account()), "first\n");
    // Another owner's account is refused without touching the store.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::remove(account(), 502); }).code(), -25293);
    EXPECT_EQ(SystemProfileVault::load(account()), "first\n");
    // The refusal comes from the vault's own owner check, so it has the vault's domain and not
    // that of the account parser.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::remove(account(), 502); }).domain(), "VelkoraVault");
}

TEST_F(SystemProfileVaultTest, MalformedAccountsFailWithTheContractErrorBeforeTheStore) {
    // The first two have the right shape but a bad identifier or a uid too low to own profiles;
    // the last two have the wrong shape, with a leading slash or an extra part. Each group has its
    // own text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"user/501/profile/NOT-A-UUID", "Некорректный владелец или идентификатор профиля."},
        {"user/499/profile/" + std::string(identifier), "Некорректный владелец или идентификатор профиля."},
        {"/user/501/profile/" + std::string(identifier), "Некорректная ссылка на профиль."},
        {"user/501/profile/" + std::string(identifier) + "/x", "Некорректная ссылка на профиль."},
    };
    // A store directory that cannot open shows the checks run first.
    SystemProfileVault::setKeychainDirectory("relative/never-opened");
    for (const auto& [account, text] : cases) {
        for (const auto& error : {errorOf([&] { SystemProfileVault::save("x", account); }),
                                  errorOf([&] { SystemProfileVault::load(account); }),
                                  errorOf([&] { SystemProfileVault::remove(account, 501); })}) {
            EXPECT_EQ(error.domain(), "VelkoraDirect") << account;
            EXPECT_EQ(error.localizedDescription(), text) << account;
        }
    }
    // A well-formed account gets past the parser, reaches the unusable directory and fails with
    // the store's status. This shows that the loop above would have seen a store error had the
    // store been opened first.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }).code(), -25294);
}

TEST_F(SystemProfileVaultTest, DataThatIsNotUTF8FailsWithStatusZero) {
    std::unique_ptr<keychain::SystemKeychain> store;
    ASSERT_EQ(keychain::SystemKeychain::open(scratch_.path() / "keychain", store), 0);
    // Planted through the store, because save() hands its text on without checking the encoding.
    // The item trusts the registered service, so load() may read it and fails only on the two
    // bytes, which are not valid UTF-8.
    ASSERT_EQ(store->add(SystemProfileVault::service, account(), "\xff\xfe",
                         {"Velkora VPN profile", {registeredService}}),
              0);
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }),
              DomainError("VelkoraVault", 0, "Не удалось выполнить операцию с защищённым профилем."));
}

TEST_F(SystemProfileVaultTest, TheItemTrustsOnlyTheRegisteredProgram) {
    SystemProfileVault::save("secret\n", account());
    const auto file = scratch_.path() / "keychain" / keychain::itemFileName(SystemProfileVault::service, account());
    const auto bytes = readWhole(file);
    // Decodes the file itself, so the trusted list is checked as written to disk and not as the
    // store reports it.
    auto item = keychain::ItemFile::decode(bytes);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->access);
    EXPECT_EQ(item->access->description, "Velkora VPN profile");
    // The description's install path, never what /proc/self/exe reads.
    EXPECT_EQ(item->access->trustedApplications, std::vector<std::string>{registeredService});
    EXPECT_EQ(item->service, "com.zavovpn.ZavoMac.system-profile.v1");
    EXPECT_EQ(item->data, "secret\n");
}

TEST_F(SystemProfileVaultTest, OneOwnerKeepsAtMostEightItems) {
    ASSERT_EQ(SystemProfileVault::maximumItemsPerOwner, 8u);
    // Numbers 0 to 7 fill the cap exactly; number 8 is the ninth item and must be refused.
    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_NO_THROW(SystemProfileVault::save("profile\n", account(501, i))) << i;
    }
    EXPECT_EQ(errorOf([&] { SystemProfileVault::save("profile\n", account(501, 8)); }),
              DomainError("VelkoraVault", -34, "Не удалось выполнить операцию с защищённым профилем."));
    // The refused item must leave no file behind, and the count must stay at eight.
    EXPECT_FALSE(std::filesystem::exists(itemPath(account(501, 8))));
    EXPECT_EQ(SystemProfileVault::itemCount(501), 8u);
    // Other users are not held back by it; uid 50 and 5010 are other users.
    for (const std::uint32_t other : {502u, 5010u, 500u}) {
        // The prefix compared ends the uid with a slash, so "user/501/profile/" does not match an
        // account of 5010.
        EXPECT_NO_THROW(SystemProfileVault::save("profile\n", account(other, 100))) << other;
    }
    // Removing one makes room for one.
    SystemProfileVault::remove(account(501, 3), 501);
    EXPECT_NO_THROW(SystemProfileVault::save("profile\n", account(501, 8)));
    // The freed place went to number 8, so the owner is at the cap again and number 9 is refused.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::save("profile\n", account(501, 9)); }).code(), -34);
}

// Twenty threads save different accounts of one owner. save() holds lock() from opening the store
// through the quota check and the add, so exactly eight succeed and the other twelve get an error.
// If counting and adding could interleave, two threads might both see seven items and both add
// one.
TEST_F(SystemProfileVaultTest, ParallelStoresOfOneOwnerCannotPassTheCapTogether) {
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            try {
                // An exception leaving a thread function would end the process, so the expected
                // refusals are caught inside the thread.
                SystemProfileVault::save("profile\n", account(501, i));
                ++stored;
            } catch (const DomainError&) {
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), 8);
    EXPECT_EQ(SystemProfileVault::itemCount(501), 8u);
}

TEST_F(SystemProfileVaultTest, ItemsNamingTheRegisteredProgramReplacedUnderTheServiceStayUsable) {
    // Items as a service that took its name from /proc/self/exe wrote them
    // while an upgrade had replaced its file, and look-alikes that are not
    // its own.
    struct Case {
        std::string trusted;
        bool usable;
    };
    const std::string program = registeredService;
    // Linux appends " (deleted)" to what /proc/self/exe reads once the running file is unlinked.
    // The registered path with exactly one such suffix is accepted; a doubled suffix, another path
    // or another ending is not.
    const std::vector<Case> cases = {
        {program, true},
        {program + " (deleted)", true},
        {program + " (deleted) (deleted)", false},
        {"/tmp/zavo-packet-tunnel (deleted)", false},
        {program + ".dpkg-new", false},
    };
    std::unique_ptr<keychain::SystemKeychain> store;
    // Opened in the name of a different program, so the items are written by neither the service
    // nor save().
    ASSERT_EQ(keychain::SystemKeychain::open(scratch_.path() / "keychain", store, {}, "/planter"), 0);
    unsigned n = 0;
    for (const auto& c : cases) {
        // Each case gets its own account, so one result cannot affect the next; five items also
        // stay below the cap of eight.
        const auto stored = account(501, ++n);
        ASSERT_EQ(store->add(SystemProfileVault::service, stored, "profile\n", {"Velkora VPN profile", {c.trusted}}), 0);
        if (c.usable) {
            EXPECT_EQ(SystemProfileVault::load(stored), "profile\n") << c.trusted;
            EXPECT_NO_THROW(SystemProfileVault::remove(stored, 501)) << c.trusted;
            EXPECT_FALSE(std::filesystem::exists(itemPath(stored))) << c.trusted;
        } else {
            EXPECT_EQ(errorOf([&] { SystemProfileVault::load(stored); }).code(), -25293) << c.trusted;
            // Without trust an item can be neither read nor removed, and its file stays in place.
            EXPECT_EQ(errorOf([&] { SystemProfileVault::remove(stored, 501); }).code(), -25293) << c.trusted;
            EXPECT_TRUE(std::filesystem::exists(itemPath(stored))) << c.trusted;
        }
    }
}

TEST_F(SystemProfileVaultTest, WithoutARegisteredProgramNothingIsStoredOrRead) {
    SystemProfileVault::save("profile\n", account());
    // An empty program counts as a settled answer, so the bundle is not looked up again.
    // openStore() then throws authFailed, even for the item saved a moment ago.
    SystemProfileVault::setTrustedProgram(std::nullopt);
    EXPECT_EQ(errorOf([&] { SystemProfileVault::save("x\n", account(501, 1)); }).code(), -25293);
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }).code(), -25293);
    EXPECT_FALSE(std::filesystem::exists(itemPath(account(501, 1))));
}

TEST(SystemProfileVaultProgram, TheRegisteredProgramThisProcessRunsElseTheFirst) {
    // The test binary's own path plays the part of the running program, since registeredProgram()
    // compares files with /proc/self/exe.
    const auto self = *keychain::currentExecutable();
    const auto bundle = [](std::vector<std::string> programs) {
        return BundleInfo({{std::string(BundleInfo::executablesKey), std::move(programs)}});
    };
    struct Case {
        const char* name;
        BundleInfo bundle;
        std::optional<std::string> expected;
    };
    // In the first case this process is listed second and still wins over the first entry. When it
    // is not listed, the first entry is returned. A result of nullopt means that no usable path
    // was left, as with a relative one.
    const std::vector<Case> cases = {
        {"this process among others", bundle({"/usr/bin/true", self}), self},
        {"this process alone", bundle({self}), self},
        {"not this process", bundle({"/usr/libexec/zavo/zavo-packet-tunnel", "/usr/bin/true"}),
         "/usr/libexec/zavo/zavo-packet-tunnel"},
        {"relative paths are not registrations", bundle({"zavo-packet-tunnel"}), std::nullopt},
        {"nothing registered", BundleInfo{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemProfileVault::registeredProgram(c.bundle), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zavo
