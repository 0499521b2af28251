/*
 * Exercises two small records kept in a state directory: the tunnel to bring back within the same
 * boot, and the service preferences, which outlive a reboot. Values go through encode and decode,
 * the decoders are given texts they must refuse, and the file functions then work on real files in
 * a fresh temporary directory. Storing returns an optional error, so ASSERT_FALSE around a store
 * means that it succeeded. Loading can change the disk: a record it refuses is deleted, and the
 * tests look for the file afterwards.
 */
#include "zavo/netext/system/wanted_tunnel.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/service_preferences.hpp"

namespace zavo::netext::system {
namespace {

TEST(WantedTunnel, RoundTripAndStrictReading) {
    const WantedTunnel wanted{1001, "4B0C3D1E-0000-4000-8000-000000000001"};
    std::string boot;
    auto back = decodeWanted(encodeWanted(wanted, "b"), boot);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, wanted);
    EXPECT_EQ(boot, "b");
    // 4294967296 is 2^32, one more than a 32-bit uid can hold. Cut down to 32 bits it would become
    // 0, root's uid, so it has to be refused.
    for (const char* text : {"", "{}", "[]", R"({"owner":1,"identifier":"x"})",
                             R"({"owner":-1,"identifier":"x","boot":"b"})",
                             R"({"owner":4294967296,"identifier":"x","boot":"b"})",
                             R"({"owner":1,"identifier":"","boot":"b"})", R"({"owner":1,"identifier":7,"boot":"b"})",
                             R"({"owner":1,"identifier":"x","boot":"b","more":1})"}) {
        EXPECT_FALSE(decodeWanted(text, boot)) << text;
    }
}

// Only this boot's record brings a tunnel back; any other is dropped.
TEST(WantedTunnel, OnlyThisBootsRecordCounts) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zavo-wanted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path state = pattern;
    const WantedTunnel wanted{1001, "id"};
    EXPECT_FALSE(wantedThisBoot(state));
    ASSERT_FALSE(rememberWanted(state, wanted));
    if (currentBootID().empty()) GTEST_SKIP() << "the kernel tells no boot identifier";
    EXPECT_EQ(wantedThisBoot(state), wanted);
    // Writes the same file directly with another boot's text, which imitates a record left by an
    // earlier boot without a restart.
    ASSERT_FALSE(writeFileAtomically(state, kWantedFileName, encodeWanted(wanted, "an-earlier-boot")));
    EXPECT_FALSE(wantedThisBoot(state));
    EXPECT_FALSE(std::filesystem::exists(state / kWantedFileName)) << "dropped";
    ASSERT_FALSE(rememberWanted(state, wanted));
    // Passing nullopt erases the record; the file itself goes, instead of staying behind empty.
    ASSERT_FALSE(rememberWanted(state, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(state / kWantedFileName));
    std::filesystem::remove_all(state);
}

// Preferences hold over reboots; a record that does not read is dropped
// (they are off then), never half-read.
TEST(ServicePreferencesFile, RoundTripStrictReadingAndATornRecord) {
    const HeldPreferences held{1001, "id", {true, false}};
    EXPECT_EQ(decodePreferences(encodePreferences(held)), held);
    // The number 1 does not pass for true: a flag has to be a JSON boolean.
    for (const char* text : {"", "{}", R"({"owner":1,"identifier":"x","autoconnect":true})",
                             R"({"owner":-1,"identifier":"x","autoconnect":true,"blockWithoutVPN":true})",
                             R"({"owner":1,"identifier":"","autoconnect":true,"blockWithoutVPN":true})",
                             R"({"owner":1,"identifier":"x","autoconnect":1,"blockWithoutVPN":true})",
                             R"({"owner":1,"identifier":"x","autoconnect":true,"blockWithoutVPN":true,"more":1})"}) {
        EXPECT_FALSE(decodePreferences(text)) << text;
    }
    char pattern[] = "/tmp/zavo-preferences-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path state = pattern;
    EXPECT_FALSE(loadPreferences(state));
    ASSERT_FALSE(storePreferences(state, held));
    EXPECT_EQ(std::filesystem::status(state / kPreferencesFileName).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(loadPreferences(state), held);
    const auto text = encodePreferences(held);
    // The half text is itself written completely, so it is the reader that has to notice the
    // record is cut short.
    ASSERT_FALSE(writeFileAtomically(state, kPreferencesFileName, text.substr(0, text.size() / 2)));
    EXPECT_FALSE(loadPreferences(state));
    EXPECT_FALSE(std::filesystem::exists(state / kPreferencesFileName));
    ASSERT_FALSE(storePreferences(state, held));
    ASSERT_FALSE(storePreferences(state, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(state / kPreferencesFileName));
    std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace zavo::netext::system
