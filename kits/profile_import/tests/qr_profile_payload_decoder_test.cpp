/*
 * Feeds profile text in many wrappings to nativeConfiguration and checks either the exact text
 * returned or the exact error thrown. The helpers build the wrappings (percent-encoding, the
 * URL-safe alphabet, missing padding, line breaks), and the fixture holds one profile with its
 * base64 form as their common input. Accepted and refused payloads sit in two tables whose rows
 * are independent of each other. Size limits and the header check have tests of their own, because
 * they depend on exact byte counts and substrings.
 */
#include "zavo/profile_import/qr_profile_payload_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "profile_fixtures.hpp"
#include "zavo/common/base64.hpp"

namespace zavo {
namespace {

using Error = AWGProfileImportError;
using QRProfilePayloadDecoder::nativeConfiguration;

// Escapes everything except ASCII letters and digits, so '+', '/', '=' and line breaks inside a
// value cannot be taken for link syntax: '+' is byte 0x2B and becomes "%2B".
std::string percentEncodeAll(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Where char is signed, a byte such as 0xD0 is negative and the shift below would index in
        // front of hex; the cast keeps both indexes within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (unreserved) {
            out.push_back(c);
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string toURLSafe(std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::string withoutPadding(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Ends the last piece with a line break too, since substr shortens it at the end of the text. The
// width must not be 0, or the loop would not advance.
std::string wrapped(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\n";
    return out;
}

// An empty result means the payload was accepted. Exceptions of other types pass through and fail
// the calling test.
std::optional<Error> decodeError(const std::string& payload) {
    try {
        nativeConfiguration(payload);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

class QRProfilePayloadDecoderTest : public ::testing::Test {
protected:
    // A profile whose base64 form uses "+", "/" and padding.
    const std::string profile = testing::sampleProfile() + "# \xD0\xBF\xD1\x80\xD0\xBE\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C?\n";
    // Has to stay below profile: members are initialised in declaration order, and this one reads
    // it.
    const std::string encoded = base64::encode(profile);
};

TEST_F(QRProfilePayloadDecoderTest, UnwrapsEveryAcceptedWrapping) {
    // Without '+', '/' and padding in the sample, the URL-safe and unpadded rows would equal the
    // plain base64 row and prove nothing.
    ASSERT_NE(encoded.find('+'), std::string::npos);
    ASSERT_NE(encoded.find('/'), std::string::npos);
    ASSERT_EQ(encoded.back(), '=');
    // Plain text comes back trimmed, so its final line break is gone, while decoded contents are
    // expected with theirs intact.
    const std::string trimmedProfile = profile.substr(0, profile.size() - 1);
    // In the link rows the item name matches in any letter case, items before it are skipped, and
    // the first match wins over a later "config=ignored".
    const struct {
        const char* name;
        std::string payload;
        std::string expected;
    } cases[] = {
        {"plain text, trimmed", "\n \xE3\x80\x80" + profile + "\r\n", trimmedProfile},
        {"plain text with lower-case headers", "[peer]\n[interface]", "[peer]\n[interface]"},
        {"base64", encoded, profile},
        {"base64 without padding", withoutPadding(encoded), profile},
        {"URL-safe base64", toURLSafe(encoded), profile},
        {"base64 over several lines", wrapped(encoded, 76), profile},
        {"URL-safe, unpadded, wrapped", wrapped(withoutPadding(toURLSafe(encoded)), 64), profile},
        {"data URL", "data:text/plain;base64," + encoded, profile},
        {"data URL in upper case", "DATA:TEXT/PLAIN;BASE64," + wrapped(toURLSafe(encoded), 50), profile},
        {"awg link, percent-encoded text", "awg://import?Config=" + percentEncodeAll(profile), profile},
        {"awg link, base64 value", "awg://import?config=" + encoded, profile},
        {"amneziawg link, URL-safe value after others",
         "amneziawg://x/y?name=home&CONFIG=" + withoutPadding(toURLSafe(encoded)) + "&config=ignored", profile},
        {"zavovpn link in upper case", "ZavoVPN:?cOnFiG=" + percentEncodeAll(encoded), profile},
    };
    for (const auto& c : cases) {
        // Catching inside the loop turns a refusal into a failure of that row and lets the
        // remaining rows run.
        try {
            EXPECT_EQ(nativeConfiguration(c.payload), c.expected) << c.name;
        } catch (const Error& error) {
            ADD_FAILURE() << c.name << ": " << error.errorDescription();
        }
    }
}

TEST_F(QRProfilePayloadDecoderTest, RefusesWhatHoldsNoNativeProfile) {
    // The length of 20 covers 12 bytes for the first line, 7 for the second and the final 0xFF.
    // Both headers are present, so the bad byte is what gets it refused.
    const std::string notUTF8 = base64::encode(std::string_view("[Interface]\n[Peer]\n\xFF", 20));
    // Pads the profile to 262,145 bytes, one over the limit for decoded text. Its base64 form has
    // 349,528 characters, well below the payload limit, hence unsupportedPayload and not
    // payloadTooLarge.
    const std::string tooLong = base64::encode(profile + std::string(262'144 - profile.size() + 1, '#'));
    // The bundle rows carry both headers or a valid base64 profile and still get the bundle error,
    // so the prefix has to be tested before the contents, in any letter case and after trimming.
    const struct {
        const char* name;
        std::string payload;
        Error expected;
    } cases[] = {
        {"white space only", " \r\n\t\xC2\xA0", Error::emptyPayload()},
        {"vpn:// bundle", "vpn://AAAB", Error::unsupportedAmneziaVPNBundle()},
        {"bundle in upper case with headers", "  VPN://[Interface]\n[Peer]\n", Error::unsupportedAmneziaVPNBundle()},
        {"bundle of base64", "Vpn://" + encoded, Error::unsupportedAmneziaVPNBundle()},
        {"only one header", "[Interface]\nPrivateKey = x\n", Error::unsupportedPayload()},
        {"base64 of other text", base64::encode(std::string_view("hello world")), Error::unsupportedPayload()},
        {"base64 that is not UTF-8", notUTF8, Error::unsupportedPayload()},
        {"base64 of more than 256 KiB", tooLong, Error::unsupportedPayload()},
        {"other scheme with a config item", "https://example.net/?config=" + percentEncodeAll(profile),
         Error::unsupportedPayload()},
        {"other scheme with a base64 item", "vless://example.net/?config=" + encoded, Error::unsupportedPayload()},
        {"only the first config item counts", "awg://x?config=nothing&config=" + encoded, Error::unsupportedPayload()},
        {"config item without a value", "awg://x?config", Error::unsupportedPayload()},
        {"config value that is not UTF-8", "awg://x?config=%5BInterface%5D%5BPeer%5D%FF", Error::unsupportedPayload()},
        {"data URL of other text", "data:text/plain;base64,aGVsbG8=", Error::unsupportedPayload()},
        {"payload that is not UTF-8", "[Interface]\n[Peer]\n\xC0\xAF", Error::unsupportedPayload()},
    };
    for (const auto& c : cases) {
        const auto error = decodeError(c.payload);
        // Has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name << ": " << error->errorDescription();
    }
}

TEST_F(QRProfilePayloadDecoderTest, SizeLimitCountsUTF8BytesAndIsInclusive) {
    // Three-byte characters make the byte count far larger than the character count, so a limit
    // counted in characters would let the extra "x" below through. The second loop fills the last
    // 0 to 2 bytes.
    std::string atLimit = profile + "#";
    while (atLimit.size() + 3 <= QRProfilePayloadDecoder::maximumPayloadBytes) atLimit += "\xE2\x82\xBD";  // "₽"
    while (atLimit.size() < QRProfilePayloadDecoder::maximumPayloadBytes) atLimit += "x";
    ASSERT_EQ(atLimit.size(), 524'288u);
    EXPECT_EQ(nativeConfiguration(atLimit), atLimit);
    EXPECT_EQ(decodeError(atLimit + "x"), Error::payloadTooLarge());
    // Blank text over the limit reports its size and not emptyPayload, so the size is checked
    // before trimming.
    EXPECT_EQ(decodeError(std::string(524'289, ' ')), Error::payloadTooLarge());
    // The payload may be twice the profile limit, yet a base64 wrapping of it
    // must still decode to at most the profile limit.
    std::string largestDecodable = profile;
    // Exactly the limit for decoded text. Wrapped at 64 it has 349,528 characters plus 5,462 line
    // breaks, 354,990 bytes in total, which still fits the payload limit.
    largestDecodable.resize(262'144, '#');
    EXPECT_EQ(nativeConfiguration(wrapped(base64::encode(largestDecodable), 64)), largestDecodable);
}

// The check is a plain search for both headers: text around them on the same line does no harm,
// but spaces inside the brackets do.
TEST(QRProfilePayloadDecoder, LooksNativeWhenBothHeadersOccurInAnyCaseAndOrder) {
    EXPECT_TRUE(QRProfilePayloadDecoder::looksLikeNativeConfiguration("x[PEER]y[Interface]z"));
    EXPECT_TRUE(QRProfilePayloadDecoder::looksLikeNativeConfiguration("key=[interface][peer]"));
    EXPECT_FALSE(QRProfilePayloadDecoder::looksLikeNativeConfiguration("[Interface]\n[ Peer ]"));
    EXPECT_FALSE(QRProfilePayloadDecoder::looksLikeNativeConfiguration("[Peer]"));
}

}  // namespace
}  // namespace zavo
