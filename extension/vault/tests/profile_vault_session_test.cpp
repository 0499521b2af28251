/*
 * Runs ProfileVaultSession against the real vault code and a keychain in a scratch directory,
 * without sockets or a listener. The tests compare whole replies, so a failure must carry the one
 * fixed text whatever its cause, and then look through SystemProfileVault::load() or at the item
 * files to see what was really kept. Sessions with different uids stand for different users
 * sharing the same store.
 */
#include "zavo/vault/profile_vault_session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vault_fixtures.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/keychain/item_file.hpp"

namespace zavo {
namespace {

using namespace vault_testing;
using DirectProfileVault::Reply;

// The expected errors are written out here rather than taken from the session, so a changed
// domain, code or text shows up as a failure.
const DomainError storeFailure("VelkoraDirect", 1, std::string(wording::vaultStoreFailed.text));
const DomainError removeFailure("VelkoraDirect", 1, "Не удалось удалить ключ профиля.");

class ProfileVaultSessionTest : public ::testing::Test {
protected:
    // The directory and program are process-wide settings, not session members. Each test sets
    // them again so that it starts with an empty store of its own.
    void SetUp() override {
        SystemProfileVault::setKeychainDirectory(scratch_.path() / "keychain");
        SystemProfileVault::setTrustedProgram(registeredService);
    }
    // Computes the file name an account's item would have, whether or not it exists, so tests can
    // check for absence as well.
    std::filesystem::path itemPath(const std::string& account) const {
        return scratch_.path() / "keychain" / keychain::itemFileName(SystemProfileVault::service, account);
    }
    ScratchDirectory scratch_;
};

TEST_F(ProfileVaultSessionTest, StoresTheNormalisedTextInAPrivateFile) {
    const ProfileVaultSession session(501, "1.0");
    const auto reply = session.store(profileText(), identifier);
    ASSERT_FALSE(reply.error) << reply.error->localizedDescription();
    ASSERT_EQ(reply.text, "user/501/profile/" + std::string(identifier));
    // load() must return the normalised text rather than the text passed in, since store() saves
    // what the parser produced.
    EXPECT_EQ(SystemProfileVault::load(*reply.text), normalised());
    EXPECT_EQ(normalised().find('\r'), std::string::npos);
    EXPECT_TRUE(normalised().ends_with("25\n"));

    const auto file = itemPath(*reply.text);
    // The item file holds the profile as plain bytes at its end, after a newline, which is why the
    // modes checked below matter: 0600 for the file and 0700 for its directory.
    EXPECT_TRUE(readWhole(file).ends_with("\n" + normalised()));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ProfileVaultSessionTest, StoreFailsWithOneTextWhateverTheCause) {
    const ProfileVaultSession session(501, "1.0");
    struct Case {
        const char* name;
        std::string profile;
        std::string identifier;
    };
    // The first four cases fail in the size check, the parser or the validator; the other four
    // have a good profile and fail when the account is built from the identifier.
    const std::vector<Case> cases = {
        {"one byte over the size limit", profileOfSize(131'073), identifier},
        {"two peers", twoPeers(), identifier},
        {"not a profile", "hello", identifier},
        {"empty", "", identifier},
        {"upper-case identifier", profileText(), "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"identifier without hyphens", profileText(), "0f8fad5bd9cb469fa16570867728950e"},
        {"identifier in braces", profileText(), "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        {"identifier as a path", profileText(), "../../../etc/passwd"},
    };
    for (const auto& c : cases) {
        const auto reply = session.store(c.profile, c.identifier);
        EXPECT_EQ(reply, (Reply{std::nullopt, storeFailure})) << c.name;
    }
    // None of them got as far as the store.
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "keychain"));
}

TEST_F(ProfileVaultSessionTest, TheSizeLimitIsInclusive) {
    const ProfileVaultSession session(501, "1.0");
    // 131072 bytes passes because store() rejects only sizes greater than the limit; 131073 is the
    // first size refused. The second call uses another identifier so that it cannot fail as a
    // duplicate.
    const auto exact = profileOfSize(131'072);
    ASSERT_EQ(exact.size(), 131'072u);
    const auto reply = session.store(exact, identifier);
    ASSERT_FALSE(reply.error);
    EXPECT_EQ(SystemProfileVault::load(*reply.text), exact);
    EXPECT_EQ(session.store(profileOfSize(131'073), otherIdentifier), (Reply{std::nullopt, storeFailure}));
}

TEST_F(ProfileVaultSessionTest, StoringOneIdentifierTwiceFailsTheSecondTime) {
    const ProfileVaultSession session(501, "1.0");
    EXPECT_FALSE(session.store(profileText(), identifier).error);
    // Even identical text is refused: storing adds an item and never overwrites one.
    EXPECT_EQ(session.store(profileText(), identifier), (Reply{std::nullopt, storeFailure}));
    // Another user's account with the same identifier is another item.
    EXPECT_FALSE(ProfileVaultSession(502, "1.0").store(profileText(), identifier).error);
}

TEST_F(ProfileVaultSessionTest, AStoreOverTheUsersCapFailsWithTheStoreFailure) {
    const ProfileVaultSession session(501, "1.0");
    // Fills the cap with identifiers 0 to 7, so number 8 below is the ninth item and the first one
    // refused.
    for (unsigned i = 0; i < SystemProfileVault::maximumItemsPerOwner; ++i) {
        ASSERT_FALSE(session.store(profileText(), numberedIdentifier(i)).error) << i;
    }
    EXPECT_EQ(session.store(profileText(), numberedIdentifier(8)), (Reply{std::nullopt, storeFailure}));
    EXPECT_FALSE(std::filesystem::exists(itemPath("user/501/profile/" + numberedIdentifier(8))));
    // The cap is counted per uid, so the same identifier still fits for user 502.
    EXPECT_FALSE(ProfileVaultSession(502, "1.0").store(profileText(), numberedIdentifier(8)).error);
}

TEST_F(ProfileVaultSessionTest, AUserRemovesOnlyTheirOwnAccounts) {
    const ProfileVaultSession owner(1000, "1.0");
    const ProfileVaultSession other(1001, "1.0");
    const auto account = *owner.store(profileText(), identifier).text;

    // The account names uid 1000 and the session holds 1001, so the vault refuses before it opens
    // the store. The load that follows shows the item is still there.
    EXPECT_EQ(other.remove(account), (Reply{std::nullopt, removeFailure}));
    EXPECT_EQ(SystemProfileVault::load(account), normalised());
    // A malformed identifier and a wrong prefix are failures, unlike the well-formed account below
    // that simply has no item.
    EXPECT_EQ(owner.remove("user/1000/profile/not-a-uuid"), (Reply{std::nullopt, removeFailure}));
    EXPECT_EQ(owner.remove("users/1000/profile/" + std::string(identifier)), (Reply{std::nullopt, removeFailure}));
    EXPECT_EQ(owner.remove("user/1000/profile/" + std::string(otherIdentifier)), Reply{});  // never stored
    EXPECT_EQ(owner.remove(account), Reply{});
    EXPECT_FALSE(std::filesystem::exists(itemPath(account)));
}

TEST_F(ProfileVaultSessionTest, VersionRepliesWithTheBundleVersionOrEmptyText) {
    EXPECT_EQ(ProfileVaultSession(501, "0.1.0").version(), (Reply{"0.1.0", std::nullopt}));
    // An empty version is still a present text, not a missing one, and carries no error.
    EXPECT_EQ(ProfileVaultSession(501, "").version(), (Reply{"", std::nullopt}));
    EXPECT_EQ(ProfileVaultSession(501, "7").handle(DirectProfileVault::Request::version()), (Reply{"7", std::nullopt}));
}

}  // namespace
}  // namespace zavo
