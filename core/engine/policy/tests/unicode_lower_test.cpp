#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {
namespace {

struct LowerCase {
    const char* input;
    const char* expected;
};

// ASCII as it is, other bytes escaped: test names stay plain text.
void PrintTo(const LowerCase& c, std::ostream* os) {
    static const char digits[] = "0123456789ABCDEF";
    for (const char* p = c.input; *p != 0; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7F) {
            *os << *p;
        } else {
            *os << "\\x" << digits[byte >> 4] << digits[byte & 15];
        }
    }
}

class LowerUnicodeTest : public testing::TestWithParam<LowerCase> {};

TEST_P(LowerUnicodeTest, Lowers) {
    EXPECT_EQ(lowerUnicode(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerUnicodeTest,
    testing::Values(LowerCase{"", ""}, LowerCase{"Docs.Example.TEST.", "docs.example.test."},
                    LowerCase{"ЯНДЕКС.РФ", "яндекс.рф"},                // Cyrillic, delta 32
                    LowerCase{"ЁЖИК", "ёжик"},                          // Cyrillic Ё, delta 80
                    LowerCase{"ĀāĂă", "āāăă"},                          // alternating pairs
                    LowerCase{"ΣΊΣΥΦΟΣ", "σίσυφοσ"},                    // no final-sigma context
                    LowerCase{"İstanbul", "i\xCC\x87stanbul"},          // the one mapping to two scalars
                    LowerCase{"ÀÖ×ØÞß", "àö×øþß"},                      // × sits between two runs
                    LowerCase{"Ω K Å", "ω k å"},                        // Ohm, Kelvin and Ångström signs
                    LowerCase{"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
                    LowerCase{"ＡＢＣ", "ａｂｃ"},                      // full-width letters
                    LowerCase{"A\xFF"
                              "B\xC3",
                              "a\xFF"
                              "b\xC3"},  // bytes that are not UTF-8 stay
                    LowerCase{"\xC0\xAF"
                              "Z",
                              "\xC0\xAF"
                              "z"}),  // overlong form stays
    [](const testing::TestParamInfo<LowerCase>& param) { return std::to_string(param.index); });

TEST(NormalizeHostTest, LowersAndDropsOneTrailingDot) {
    EXPECT_EQ(NormalizeHost("WWW.Example.Test."), "www.example.test");
    EXPECT_EQ(NormalizeHost("a.."), "a.");
    EXPECT_EQ(NormalizeHost("."), "");
    EXPECT_EQ(NormalizeHost(""), "");
}

}  // namespace
}  // namespace zavo::engine
