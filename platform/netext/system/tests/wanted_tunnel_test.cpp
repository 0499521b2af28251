/*
 * Checks the small record that names the tunnel to bring back after a restart within the same
 * boot. One test takes the text form through encodeWanted and decodeWanted with no disk involved;
 * the other keeps a record in a temporary directory, where rememberWanted writes or removes it and
 * wantedThisBoot reads it back.
 */
#include "zavo/netext/system/wanted_tunnel.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {
namespace {

TEST(WantedTunnel, RoundTripAndStrictReading) {
    const WantedTunnel wanted{1001, "4B0C3D1E-0000-4000-8000-000000000001"};
    std::string boot;
    auto back = decodeWanted(encodeWanted(wanted, "b"), boot);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, wanted);
    EXPECT_EQ(boot, "b");
    // 4294967296 is 2^32, one more than a 32-bit uid_t holds; a bare cast would make it owner 0.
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
    char pattern[] = "/tmp/zavo-wanted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path state = pattern;
    const WantedTunnel wanted{1001, "id"};
    EXPECT_FALSE(wantedThisBoot(state));
    ASSERT_FALSE(rememberWanted(state, wanted));
    // With no boot identifier wantedThisBoot matches nothing, so the expectations below could not
    // hold.
    if (currentBootID().empty()) GTEST_SKIP() << "the kernel tells no boot identifier";
    EXPECT_EQ(wantedThisBoot(state), wanted);
    // Written directly, because rememberWanted can stamp a record with the current boot's
    // identifier only.
    ASSERT_FALSE(writeFileAtomically(state, kWantedFileName, encodeWanted(wanted, "an-earlier-boot")));
    EXPECT_FALSE(wantedThisBoot(state));
    EXPECT_FALSE(std::filesystem::exists(state / kWantedFileName)) << "dropped";
    ASSERT_FALSE(rememberWanted(state, wanted));
    ASSERT_FALSE(rememberWanted(state, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(state / kWantedFileName));
    std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace zavo::netext::system
