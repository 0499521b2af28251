/*
 * Pins what parseServiceOptions accepts and refuses: the default directories, both spellings of a
 * value, path normalisation, groups by name or number, and the undo flag. No service is started;
 * the cases parse an argument list and compare the result.
 */
#include "service.hpp"

#include <gtest/gtest.h>

namespace zavo::service {
namespace {

TEST(ServiceOptions, CommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::pair<std::string, std::string>> expected;  // runtime, state
    };
    // A trailing slash survives normalisation and counts when paths are compared, hence
    // /tmp/lab/state/ on both sides, while /a/../b collapses to /b.
    const std::vector<Case> cases = {
        {{}, std::pair{"/run/zavo", "/var/lib/zavo"}},
        {{"--runtime-dir", "/tmp/lab/run"}, std::pair{"/tmp/lab/run", "/var/lib/zavo"}},
        {{"--state-dir=/tmp/lab/state/", "--runtime-dir=/tmp/r"}, std::pair{"/tmp/r", "/tmp/lab/state/"}},
        {{"--state-dir", "/a/../b"}, std::pair{"/run/zavo", "/b"}},
        {{"--state-dir", "relative"}, std::nullopt},
        {{"--state-dir="}, std::nullopt},
        {{"--runtime-dir"}, std::nullopt},
        {{"--verbose"}, std::nullopt},
        {{"/run/zavo"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto options = parseServiceOptions(c.arguments, error);
        // Ends the test on a mismatch, so c.expected is read below only when it holds a value.
        ASSERT_EQ(options.has_value(), c.expected.has_value()) << error;
        if (options) {
            EXPECT_EQ(options->runtimeDirectory, c.expected->first);
            EXPECT_EQ(options->stateDirectory, c.expected->second);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ServiceOptions, StartGroupAndUndo) {
    std::string error;
    // Digits are taken as a group number without a lookup, so no group 64100 has to exist here.
    auto options = parseServiceOptions({"--start-group", "64100", "--undo"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->startGroup, gid_t{64100});
    EXPECT_TRUE(options->undoOnly);
    options = parseServiceOptions({"--start-group=root"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->startGroup, gid_t{0});
    EXPECT_FALSE(options->undoOnly);
    EXPECT_FALSE(parseServiceOptions({}, error)->startGroup) << "nobody but root without polkit, unless given";
    // Eleven digits are refused by their length before any conversion, and --undo with a value
    // counts as an unknown argument.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--start-group"},
                                               {"--start-group", "no-such-group-here"},
                                               {"--start-group", "99999999999"},
                                               {"--undo=yes"}}) {
        EXPECT_FALSE(parseServiceOptions(bad, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace zavo::service
