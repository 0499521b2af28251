/*
 * Checks the byte encoding of vault requests and replies by round trips and by hand-written
 * malformed input. A reply is decoded against the selector of its request, because the same
 * content can be valid for one request and not for another.
 */
#include "zavo/common/direct_profile_vault.hpp"

#include <gtest/gtest.h>

namespace zavo::DirectProfileVault {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DirectProfileVaultMessages, RequestsRoundTrip) {
    // The Cyrillic text makes byte length and character count differ, and the last request keeps
    // two arguments although both are empty.
    for (const auto& request : {Request::version(), Request::store("[Interface]\nтекст\n", "id"), Request::remove("acc"),
                                Request::store("", "")}) {
        EXPECT_EQ(decodeRequest(encode(request)), request);
    }
    // Pins the layout: selector 3, one argument, its length 2 in four big-endian bytes, then the
    // text.
    EXPECT_EQ(encode(Request::remove("ab")), (Bytes{3, 1, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(DirectProfileVaultMessages, RepliesRoundTripPerSelector) {
    const DomainError error("VelkoraDirect", -25299, "ошибка");
    // Here ok tells whether the decoder accepts the reply for that selector; encoding is done for
    // refused combinations as well.
    struct Case { Reply reply; Selector selector; bool ok; };
    const std::vector<Case> cases = {
        {{"1.0", std::nullopt}, Selector::version, true},
        {{"", std::nullopt}, Selector::version, true},
        {{std::nullopt, std::nullopt}, Selector::version, false},
        {{"1.0", error}, Selector::version, false},
        {{"user/501/profile/x", std::nullopt}, Selector::store, true},
        {{std::nullopt, error}, Selector::store, true},
        {{"acc", error}, Selector::store, true},
        {{std::nullopt, std::nullopt}, Selector::store, true},
        {{std::nullopt, std::nullopt}, Selector::remove, true},
        {{std::nullopt, error}, Selector::remove, true},
        {{"acc", std::nullopt}, Selector::remove, false},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeReply(encode(c.reply), c.selector);
        EXPECT_EQ(decoded.has_value(), c.ok) << static_cast<int>(c.selector);
        if (c.ok && decoded) {
            EXPECT_EQ(*decoded, c.reply);
        }
    }
}

TEST(DirectProfileVaultMessages, MalformedBytesAreRefused) {
    // Covers missing counts, unknown selectors, wrong argument counts and bad lengths. The last
    // entry declares 4294967295 bytes with one present, so the length check must hold at the top
    // of the 32-bit range.
    const std::vector<Bytes> requests = {
        {},
        {1},
        {0, 0},
        {4, 0},
        {1, 1, 0, 0, 0, 0},                 // version takes no arguments
        {2, 1, 0, 0, 0, 0},                 // store takes two
        {3, 1, 0, 0, 0, 5, 'a'},            // length past the end
        {3, 1, 0, 0, 0, 1, 'a', 'b'},       // trailing byte
        {3, 1, 0, 0, 0, 1, 0xff},           // not UTF-8
        {3, 1, 0xff, 0xff, 0xff, 0xff, 'a'},
    };
    for (const auto& bytes : requests) {
        EXPECT_FALSE(decodeRequest(bytes)) << bytes.size();
    }
    const std::vector<Bytes> replies = {
        {}, {4}, {1}, {1, 0, 0, 0, 9, 'a'}, {0, 0}, {2, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& bytes : replies) {
        // The table above shows store accepting all four combinations of value and error, so a
        // refusal here comes from the bytes and not from the selector's rules.
        EXPECT_FALSE(decodeReply(bytes, Selector::store)) << bytes.size();
    }
}

}  // namespace
}  // namespace zavo::DirectProfileVault
