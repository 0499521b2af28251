#include "zavo/vault/system_profile_vault.hpp"

#include <gtest/gtest.h>

#include "vault_fixtures.hpp"
#include "zavo/keychain/system_keychain.hpp"

namespace zavo {
namespace {

using namespace vault_testing;

class SystemProfileVaultTest : public ::testing::Test {
protected:
    void SetUp() override { SystemProfileVault::setKeychainDirectory(scratch_.path() / "keychain"); }

    static std::string account(const char* id = identifier) { return "user/501/profile/" + std::string(id); }

    template <typename F>
    static DomainError errorOf(F f) {
        try {
            f();
        } catch (const DomainError& error) {
            return error;
        }
        return DomainError("none", 0, "");
    }

    ScratchDirectory scratch_;
};

TEST_F(SystemProfileVaultTest, SavesLoadsAndRemovesATextUnderItsAccount) {
    SystemProfileVault::save("profile text\n", account());
    EXPECT_EQ(SystemProfileVault::load(account()), "profile text\n");
    SystemProfileVault::remove(account(), 501);
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }),
              DomainError("VelkoraVault", -25300, "Не удалось выполнить операцию с защищённым профилем."));
    // Removing what is not there is not an error.
    EXPECT_NO_THROW(SystemProfileVault::remove(account(), 501));
}

TEST_F(SystemProfileVaultTest, ErrorsCarryTheStoreStatus) {
    SystemProfileVault::save("first\n", account());
    EXPECT_EQ(errorOf([&] { SystemProfileVault::save("second\n", account()); }).code(), -25299);
    EXPECT_EQ(SystemProfileVault::load(account()), "first\n");
    // Another owner's account is refused without touching the store.
    EXPECT_EQ(errorOf([&] { SystemProfileVault::remove(account(), 502); }).code(), -25293);
    EXPECT_EQ(SystemProfileVault::load(account()), "first\n");
    EXPECT_EQ(errorOf([&] { SystemProfileVault::remove(account(), 502); }).domain(), "VelkoraVault");
}

TEST_F(SystemProfileVaultTest, MalformedAccountsFailWithTheContractErrorBeforeTheStore) {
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
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }).code(), -25294);
}

TEST_F(SystemProfileVaultTest, DataThatIsNotUTF8FailsWithStatusZero) {
    std::unique_ptr<keychain::SystemKeychain> store;
    ASSERT_EQ(keychain::SystemKeychain::open(scratch_.path() / "keychain", store), 0);
    ASSERT_EQ(store->add(SystemProfileVault::service, account(), "\xff\xfe",
                         {"Velkora VPN profile", {*keychain::currentExecutable()}}),
              0);
    EXPECT_EQ(errorOf([&] { SystemProfileVault::load(account()); }),
              DomainError("VelkoraVault", 0, "Не удалось выполнить операцию с защищённым профилем."));
}

TEST_F(SystemProfileVaultTest, TheItemTrustsOnlyThisExecutable) {
    SystemProfileVault::save("secret\n", account());
    const auto file = scratch_.path() / "keychain" / keychain::itemFileName(SystemProfileVault::service, account());
    const auto bytes = readWhole(file);
    auto item = keychain::ItemFile::decode(bytes);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->access);
    EXPECT_EQ(item->access->description, "Velkora VPN profile");
    EXPECT_EQ(item->access->trustedApplications, std::vector<std::string>{*keychain::currentExecutable()});
    EXPECT_EQ(item->service, "com.zavovpn.ZavoMac.system-profile.v1");
    EXPECT_EQ(item->data, "secret\n");
}

}  // namespace
}  // namespace zavo
