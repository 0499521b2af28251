/*
 * Checks how a stored VPN profile is read from and deleted in a folder of keychain item files, and
 * which status or text a failure turns into. The access group comes from the app's bundle values;
 * without a usable group an access fails even when the item exists. The fixture gives each test
 * its own temporary folder, plants an item file there and opens a LegacyKeychain on the same
 * folder.
 */
#include "zavo/app/profile_keychain_store.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

namespace zavo {
namespace {

namespace fs = std::filesystem;

BundleInfo appWithGroup(std::optional<BundleInfo::Value> group) {
    std::map<std::string, BundleInfo::Value, std::less<>> values{{"CFBundleVersion", std::string("1.0")}};
    // With std::nullopt the key stays absent, which is a different input from a key that holds an
    // empty text.
    if (group) values["ZavoKeychainAccessGroup"] = *group;
    return BundleInfo(values);
}

TEST(ProfileKeychainStore, ResolvedAccessGroupNeedsAnExpandedText) {
    EXPECT_EQ(ProfileKeychainStore::resolvedAccessGroup(appWithGroup(std::string("ABCDE12345.com.zavovpn.ZavoMac"))),
              "ABCDE12345.com.zavovpn.ZavoMac");
    // An unexpanded $( is refused at the start of the text and also after other characters, as in
    // ABC$(X). An empty text, a number and a boolean count as no group too.
    for (const auto& value : std::vector<BundleInfo::Value>{std::string(""), std::string("$(TeamIdentifierPrefix)com.zavovpn.ZavoMac"),
                                                            std::string("ABC$(X)"), std::int64_t{5}, true}) {
        EXPECT_EQ(ProfileKeychainStore::resolvedAccessGroup(appWithGroup(value)), std::nullopt);
    }
    EXPECT_EQ(ProfileKeychainStore::resolvedAccessGroup(appWithGroup(std::nullopt)), std::nullopt);
}

TEST(ProfileKeychainStore, ErrorDescriptions) {
    EXPECT_EQ(ProfileKeychainStoreError::unexpectedStatus(-34018).errorDescription(),
              "Keychain operation failed (OSStatus -34018).");
    EXPECT_EQ(ProfileKeychainStoreError::unexpectedStatus(0).errorDescription(), "Keychain operation failed (OSStatus 0).");
    EXPECT_EQ(ProfileKeychainStoreError::invalidUTF8().errorDescription(), "Stored VPN profile is not valid UTF-8.");
}

class LegacyItems : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated suffix over the six X characters, so the pattern has to be
        // a writable string.
        std::string pattern = (fs::temp_directory_path() / "zavo-legacy-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        // The folder itself is created by plant(), so this path does not exist before the first
        // planted item.
        directory_ = root_ / "legacy-keychain";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void plant(const std::string& account, const std::string& group, const std::string& data) {
        fs::create_directories(directory_);
        fs::permissions(directory_, fs::perms(0700));
        const auto path = directory_ / keychain::itemFileName(ProfileKeychainStore::service, account);
        std::ofstream(path, std::ios::binary)
            << keychain::ItemFile{std::string(ProfileKeychainStore::service), account, group, std::nullopt, data}.encode();
        fs::permissions(path, fs::perms(0600));
    }
    // Other exception types pass through and fail the test, so a returned text proves the error
    // type as well.
    template <typename F>
    static std::string failureOf(F f) {
        try {
            f();
        } catch (const ProfileKeychainStoreError& error) {
            return error.errorDescription();
        }
        return "<none>";
    }

    fs::path root_;
    fs::path directory_;
    const std::string group_ = "ABCDE12345.com.zavovpn.ZavoMac";
};

TEST_F(LegacyItems, LoadsAndDeletesAnItemOfTheAppsGroup) {
    plant("acc", group_, "[Interface]\n");
    const keychain::LegacyKeychain store(directory_);
    const auto app = appWithGroup(group_);
    EXPECT_EQ(ProfileKeychainStore::load("acc", store, app), "[Interface]\n");
    const auto query = ProfileKeychainStore::baseQuery("acc", app);
    EXPECT_EQ(query, (ProfileKeychainStore::Query{"com.zavovpn.ZavoMac.amneziawg-profile", "acc", group_, true}));
    EXPECT_EQ(ProfileKeychainStore::deleteItem(query, store), 0);
    // The first delete removed the item, so the second finds nothing and returns -25300. load()
    // reports the same status through its exception.
    EXPECT_EQ(ProfileKeychainStore::deleteItem(query, store), -25300);
    EXPECT_EQ(failureOf([&] { ProfileKeychainStore::load("acc", store, app); }),
              "Keychain operation failed (OSStatus -25300).");
}

TEST_F(LegacyItems, AnUnexpandedAccessGroupFailsEveryAccessWithMissingEntitlement) {
    plant("acc", group_, "[Interface]\n");
    const keychain::LegacyKeychain store(directory_);
    const auto app = appWithGroup(std::string("$(AppIdentifierPrefix)com.zavovpn.ZavoMac"));
    const std::string expected = "Keychain operation failed (OSStatus -34018).";
    EXPECT_EQ(failureOf([&] { ProfileKeychainStore::baseQuery("acc", app); }), expected);
    EXPECT_EQ(failureOf([&] { ProfileKeychainStore::load("acc", store, app); }), expected);
    EXPECT_EQ(ProfileKeychainStore::load("acc", store, appWithGroup(group_)), "[Interface]\n");  // still there
}

TEST_F(LegacyItems, BytesThatAreNotUTF8FailWithInvalidUTF8) {
    // 0xC3 opens a two-byte UTF-8 sequence and needs a following byte from 0x80 to 0xBF; 0x28 is
    // outside that range.
    plant("acc", group_, std::string("\xc3\x28", 2));
    EXPECT_EQ(failureOf([&] { ProfileKeychainStore::load("acc", keychain::LegacyKeychain(directory_), appWithGroup(group_)); }),
              "Stored VPN profile is not valid UTF-8.");
}

}  // namespace
}  // namespace zavo
