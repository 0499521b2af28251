/*
 * Pins the edge cases of the text helpers: which scalars count as white space, which byte
 * sequences count as UTF-8, where the decimal readers overflow, and how empty pieces survive a
 * split. Malformed bytes matter most here, because trimming has to stop at them and leave them in
 * place.
 */
#include "zavo/common/text.hpp"

#include <gtest/gtest.h>

using namespace zavo::text;

TEST(Text, TrimsUnicodeWhitespaceButNotInnerOrInvalidBytes) {
    // The zero-width space literal is split before "a" because a hex escape takes in every hex
    // digit after it, and "a" is one.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \n", "a b"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // NBSP, ideographic space, LS, NEL
        {"\r\n\t\v\f", ""},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
        {"\xFF a \xFF", "\xFF a \xFF"},
        {" \xE3\x80", "\xE3\x80"},  // truncated sequence at the end stays
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.in), c.out) << c.in;
}

TEST(Text, ValidatesUTF8Strictly) {
    EXPECT_TRUE(isValidUTF8("пример.рф"));
    EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(isValidUTF8("\xE2\x82"));          // truncated
}

TEST(Text, DecimalReadersFollowTheStandardIntegerReader) {
    EXPECT_EQ(parseSignedDecimal("+8"), 8);
    EXPECT_EQ(parseSignedDecimal("-12"), -12);
    // The magnitude is one more than INT64_MAX, so this value is valid only with the minus sign;
    // the next line refuses it without one.
    EXPECT_EQ(parseSignedDecimal("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseSignedDecimal("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseSignedDecimal(""), std::nullopt);
    EXPECT_EQ(parseSignedDecimal("+"), std::nullopt);
    EXPECT_EQ(parseSignedDecimal(" 1"), std::nullopt);
    EXPECT_EQ(parseSignedDecimal("1x"), std::nullopt);
    EXPECT_EQ(parseUnsignedDecimal("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseUnsignedDecimal("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parseUnsignedDecimal("-1"), std::nullopt);
}

TEST(Text, SplitKeepsEmptyPieces) {
    EXPECT_EQ(split("a//b/", '/'), (std::vector<std::string_view>{"a", "", "b", ""}));
    // Empty input still gives one empty piece, not an empty list.
    EXPECT_EQ(split("", '/'), (std::vector<std::string_view>{""}));
}
