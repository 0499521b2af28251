/*
 * Checks base64 encoding together with two decoders of different strictness. decodeStrict takes
 * only padded standard text, while decodeBase64Text also repairs line wrapping, missing padding
 * and the URL-safe alphabet, but insists on UTF-8 and a size limit. Both report refusal as an
 * empty optional.
 */
#include "zavo/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavo {
namespace {

// Turns the decoded bytes into a string so that they compare directly with the expected text.
std::optional<std::string> strictText(std::string_view text) {
    const auto bytes = base64::decodeStrict(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, EncodesTheRFC4648TestVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // Each pair runs in both directions; lengths 0 to 6 cover every padding case twice.
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(std::string_view(plain)), encoded);
        EXPECT_EQ(strictText(encoded), plain);
    }
    // The 24 bits split into 62, 63, 62, 63, so both symbols that differ in the URL-safe alphabet
    // appear.
    EXPECT_EQ(base64::encode(std::string_view("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST(Base64, StrictDecodingRefusesEverythingButPaddedStandardText) {
    const char* refused[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zm9",       // length not a multiple of 4
        "Zg===",     // too much padding
        "Z===",      // three "="
        "====",      //
        "Zg==Zg==",  // padding inside
        "Zm=v",      // "=" before data
        "Zm9v\n",    // white space
        " Zm9v",     //
        "Zm9-",      // URL-safe alphabet
        "Zm9_",      //
        "Zm9v\xC3\xA9",
    };
    for (const char* text : refused) EXPECT_EQ(base64::decodeStrict(text), std::nullopt) << text;
}

TEST(Base64, StrictDecodingIgnoresUnusedTrailingBits) {
    // "Zh==" and "Zm9=" carry non-zero bits after the last whole byte; they
    // decode like their canonical forms "Zg==" and "Zm8=".
    EXPECT_EQ(strictText("Zh=="), "f");
    // "9" stands for 61 (111101) and "8" for 60 (111100); they differ only in the last two bits,
    // which belong to no byte.
    EXPECT_EQ(strictText("Zm9="), "fo");
}

TEST(Base64, LenientTextStepUnwrapsCommonDamage) {
    const std::string profile = "[Interface]\nPrivateKey = \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\x3F\x3F\x3F>>>\n";
    const std::string standard = base64::encode(profile);
    // These assertions guard the sample itself: without "+", "/" and padding, the damaged variants
    // below would equal the standard text and prove nothing.
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);
    std::string urlSafe = standard;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string unpadded = standard;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded.size(), standard.size());
    std::string wrapped;
    for (std::size_t i = 0; i < standard.size(); i += 10) wrapped += standard.substr(i, 10) + "\r\n \t";

    // The last variant is wrapped in U+3000 and U+00A0, so trimming must know Unicode white space,
    // not just ASCII.
    for (const std::string& text : {standard, urlSafe, unpadded, wrapped, "\xE3\x80\x80" + urlSafe + "\xC2\xA0"}) {
        EXPECT_EQ(base64::decodeBase64Text(text), profile) << text;
    }
}

TEST(Base64, LenientTextStepRefusesNonTextAndOversizedResults) {
    // Well-formed base64, but the two decoded bytes are not UTF-8.
    EXPECT_EQ(base64::decodeBase64Text(base64::encode(std::string_view("\xFF\xFE", 2))), std::nullopt);
    EXPECT_EQ(base64::decodeBase64Text("Z"), std::nullopt);      // one character left over
    EXPECT_EQ(base64::decodeBase64Text("Zm9v!"), std::nullopt);  // outside the alphabet
    EXPECT_EQ(base64::decodeBase64Text(""), "");

    // The limit applies to the decoded size and is inclusive: exactly the maximum passes, one byte
    // more is refused.
    const std::string atLimit(base64::maximumTextBytes, 'a');
    EXPECT_EQ(base64::decodeBase64Text(base64::encode(atLimit)), atLimit);
    EXPECT_EQ(base64::decodeBase64Text(base64::encode(atLimit + "a")), std::nullopt);
}

}  // namespace
}  // namespace zavo
