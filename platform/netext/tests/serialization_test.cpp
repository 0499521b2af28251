/*
 * Checks the JSON codecs for network settings, provider protocols and provider dictionaries, and
 * the Base64 codec, from both sides. The round-trip tests encode a value, decode the text and
 * compare the two, then encode again and expect identical text, so the encoding must be exact and
 * repeatable. The refusal tests feed near-valid text to the decoders and expect std::nullopt.
 * Doubles are compared by bit pattern through two small helpers, because ordinary equality can't
 * tell whether a NaN or a negative zero survived. The tests share no state and can run in any
 * order.
 */
#include "zavo/netext/serialization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace zavo::netext {
namespace {

// Gives the exact bit pattern of a double, copied with memcpy because reading it through a cast
// pointer would break the aliasing rules. Comparing these integers tells -0.0 from 0.0 and lets a
// NaN equal itself, neither of which == does.
uint64_t bitsOf(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The inverse of bitsOf. It builds NaNs with a chosen sign and payload, which an ordinary literal
// can't express.
double fromBits(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Fills the IPv4, IPv6, DNS and MTU parts together, with values no real interface would take: a
// prefix length of -7 and the lowest int as MTU. The codec has to carry such numbers unchanged;
// judging them is not its job. The match domain list holds one empty string, which must not be
// read back as an empty list.
TunnelNetworkSettings richSettings() {
    TunnelNetworkSettings settings("203.0.113.10");
    settings.ipv4Settings = IPv4Settings{{"10.8.0.2", "10.8.0.3"},
                                         {"255.255.255.255", "255.255.255.0"},
                                         {{"0.0.0.0", "0.0.0.0"}},
                                         {{"192.168.0.0", "255.255.0.0"}, {"10.0.0.0", "255.0.0.0"}}};
    settings.ipv6Settings = IPv6Settings{{"fd00::2"}, {128}, {{"::", 0}}, {{"fe80::", 10}, {"fc00::", -7}}};
    settings.dnsSettings = DNSSettings{{"1.1.1.1", "2001:db8::53"}, std::vector<std::string>{""}};
    settings.mtu = std::numeric_limits<int>::min();
    return settings;
}

TEST(NetextSerialization, NetworkSettingsRoundTrip) {
    // Neither an address nor an optional part: the smallest value that must survive.
    TunnelNetworkSettings bare("");
    TunnelNetworkSettings emptyParts("2001:db8::5");
    emptyParts.ipv4Settings = IPv4Settings{};
    emptyParts.ipv6Settings = IPv6Settings{};
    emptyParts.dnsSettings = DNSSettings{};  // no match domains
    emptyParts.mtu = 0;
    // Here the optional match domain list is present but has no elements, unlike in emptyParts,
    // where the optional itself is unset.
    TunnelNetworkSettings emptyMatch("x");
    emptyMatch.dnsSettings = DNSSettings{{}, std::vector<std::string>{}};
    // The explicit length is needed because the text contains a NUL: the four bytes are FF, FE, 00
    // and 'a'. Without it the string would end after FE.
    TunnelNetworkSettings oddText(std::string("\xFF\xFE\0a", 4));
    // Three kinds of awkward text: a lone NUL, a UTF-8 lead byte with nothing after it, and
    // U+2028, which is valid UTF-8 but a line separator.
    oddText.ipv4Settings = IPv4Settings{{std::string("\0", 1), "\xC3"}, {"\xE2\x80\xA8"}, {}, {}};
    oddText.mtu = std::numeric_limits<int>::max();

    for (const auto& settings : {bare, emptyParts, emptyMatch, oddText, richSettings()}) {
        const auto json = encodeJSON(settings);
        SCOPED_TRACE(json);
        const auto decoded = decodeTunnelNetworkSettingsJSON(json);
        // The assertion must stop the test here, since the next lines dereference the optional.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, settings);
        // Encoding the decoded value again also catches a difference that operator== might
        // overlook.
        EXPECT_EQ(encodeJSON(*decoded), json);
    }
    // Absent and empty stay apart.
    EXPECT_NE(encodeJSON(emptyMatch), [] {
        TunnelNetworkSettings s("x");
        s.dnsSettings = DNSSettings{};
        return encodeJSON(s);
    }());
}

TEST(NetextSerialization, WritesTaggedProviderValues) {
    ProviderDictionary dictionary{
        {"a", ProviderValue::integer(2)},
        {"b", ProviderValue::text("2")},
        {"c", ProviderValue::data({0x00, 0xFF, 0x10})},
        {"d", ProviderValue::boolean(true)},
        {"e", ProviderValue::real(1.0)},
    };
    // The dictionary is written as an array of key and value objects, and each value names its
    // type, so the integer 2 and the text "2" stay distinct. Data is Base64: 00 FF 10 splits into
    // the six-bit groups 0, 15, 60 and 16, which give "AP8Q". A real is written as the hex digits
    // of its bits, so 1.0 becomes 3ff0000000000000 and no decimal rounding can creep in.
    EXPECT_EQ(encodeJSON(dictionary),
              R"([{"key":"a","value":{"type":"integer","value":2}},)"
              R"({"key":"b","value":{"type":"text","value":"2"}},)"
              R"({"key":"c","value":{"type":"data","value":"AP8Q"}},)"
              R"({"key":"d","value":{"type":"boolean","value":true}},)"
              R"({"key":"e","value":{"type":"real","value":"3ff0000000000000"}}])");
}

TEST(NetextSerialization, ProviderProtocolRoundTripIsExact) {
    // Both patterns have all exponent bits set and a non-zero fraction, which makes them NaNs. The
    // first has the top fraction bit set and a payload of abcdef in its low bits. The second is
    // negative with that top bit clear, and its last 1 is what keeps it from being negative
    // infinity.
    const double nanWithPayload = fromBits(0x7ff8000000abcdefULL);
    const double signallingNaN = fromBits(0xfff0000000000001ULL);
    // Covers both integer limits, empty text and data, and keys that are empty or not valid UTF-8.
    // Among the reals are negative zero, the smallest subnormal and 1/3, which a short decimal
    // form would lose.
    ProviderDictionary dictionary{
        {"minInt", ProviderValue::integer(std::numeric_limits<int64_t>::min())},
        {"maxInt", ProviderValue::integer(std::numeric_limits<int64_t>::max())},
        {"zero", ProviderValue::integer(0)},
        {"two as text", ProviderValue::text("2")},
        {"empty text", ProviderValue::text("")},
        {"raw text", ProviderValue::text(std::string("\x80\0z", 3))},
        {"empty data", ProviderValue::data({})},
        {"data", ProviderValue::data({1, 2, 3, 4, 5})},
        {"false", ProviderValue::boolean(false)},
        {"negative zero", ProviderValue::real(-0.0)},
        {"tiny", ProviderValue::real(std::numeric_limits<double>::denorm_min())},
        {"inf", ProviderValue::real(-std::numeric_limits<double>::infinity())},
        {"third", ProviderValue::real(1.0 / 3.0)},
        {"nan", ProviderValue::real(nanWithPayload)},
        {"snan", ProviderValue::real(signallingNaN)},
        {std::string("\xFFkey", 4), ProviderValue::text("Привет")},
        {"", ProviderValue::integer(-1)},
    };
    const TunnelProviderProtocol protocol{"com.zavovpn.ZavoMac.PacketTunnelSystem", "203.0.113.10:51820", true,
                                          dictionary};
    const auto json = encodeJSON(protocol);
    const auto decoded = decodeTunnelProviderProtocolJSON(json);
    ASSERT_TRUE(decoded);
    // Comparing text covers the whole protocol at once. Comparing the objects would not do here,
    // since a NaN is unequal to itself. The checks below then look at the decoded fields, in case
    // encoder and decoder share the same mistake.
    EXPECT_EQ(encodeJSON(*decoded), json);
    EXPECT_EQ(decoded->providerBundleIdentifier, protocol.providerBundleIdentifier);
    EXPECT_EQ(decoded->serverAddress, protocol.serverAddress);
    EXPECT_TRUE(decoded->disconnectOnSleep);
    ASSERT_TRUE(decoded->providerConfiguration);
    const auto& got = *decoded->providerConfiguration;
    // Equal sizes, together with finding every original key below, mean that the decoded
    // dictionary has no extra entries.
    ASSERT_EQ(got.size(), dictionary.size());
    for (const auto& [key, value] : dictionary) {
        SCOPED_TRACE(key);
        ASSERT_EQ(got.count(key), 1u);
        const auto& other = got.at(key);
        ASSERT_EQ(other.type(), value.type());
        // Reals are compared by bits for the sake of the two NaNs and the negative zero; the other
        // types can use ==.
        if (value.type() == ProviderValue::Type::real) {
            EXPECT_EQ(bitsOf(*other.asReal()), bitsOf(*value.asReal()));
        } else {
            EXPECT_EQ(other, value);
        }
    }

    // An absent configuration and an empty one are different values, so they must differ in the
    // text as well as after decoding.
    const TunnelProviderProtocol noConfiguration{"id", "", false, std::nullopt};
    const TunnelProviderProtocol emptyConfiguration{"id", "", false, ProviderDictionary{}};
    EXPECT_EQ(decodeTunnelProviderProtocolJSON(encodeJSON(noConfiguration)), noConfiguration);
    EXPECT_EQ(decodeTunnelProviderProtocolJSON(encodeJSON(emptyConfiguration)), emptyConfiguration);
    EXPECT_NE(encodeJSON(noConfiguration), encodeJSON(emptyConfiguration));
}

TEST(NetextSerialization, Base64IsStandardAndCanonical) {
    // The inputs cover the padding cases: one byte gives two '=', two bytes give one, three give
    // none. The last row reaches the two symbols in which the standard and URL alphabets differ:
    // FB FF BF splits into 62, 63, 62 and 63, hence "+/+/".
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"},
                 {{0xFB, 0xFF, 0xBF}, "+/+/"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encodeBase64(c.bytes), c.text);
        EXPECT_EQ(decodeBase64(c.text), c.bytes);
    }
    // Each string breaks a rule of the strict form, such as wrong padding, data after padding, a
    // URL-alphabet '-' or a line break. "Zh==" and "Zm9=" are subtler: their last symbol carries
    // non-zero spare bits. A lenient decoder would read "Zh==" as 'f', just like "Zg==", and one
    // value would then have two spellings.
    for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v=", "Zm-v", "Zm9\n", "=m9v"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decodeBase64(bad), std::nullopt);
    }
}

TEST(NetextSerialization, RefusesMalformedProtocols) {
    // Apart from the inputs that are no object at all, each text is one step away from a valid
    // protocol: a required member left out, a wrong type, an unknown or repeated member, or a
    // configuration that isn't an array. The Base64 form of text is reserved for bytes that aren't
    // UTF-8, so "aWQ=", which decodes to plain "id", is refused, and so is a Base64 object with a
    // second member.
    const char* cases[] = {
        "",
        "null",
        "[]",
        R"({"providerBundleIdentifier":"id","serverAddress":"s"})",
        R"({"providerBundleIdentifier":"id","disconnectOnSleep":false})",
        R"({"serverAddress":"s","disconnectOnSleep":false})",
        R"({"providerBundleIdentifier":"id","serverAddress":"s","disconnectOnSleep":0})",
        R"({"providerBundleIdentifier":1,"serverAddress":"s","disconnectOnSleep":false})",
        R"({"providerBundleIdentifier":"id","serverAddress":"s","disconnectOnSleep":false,"extra":1})",
        R"({"providerBundleIdentifier":"id","providerBundleIdentifier":"id","serverAddress":"s","disconnectOnSleep":false})",
        R"({"providerBundleIdentifier":"id","serverAddress":"s","disconnectOnSleep":false,"providerConfiguration":null})",
        R"({"providerBundleIdentifier":"id","serverAddress":"s","disconnectOnSleep":false,"providerConfiguration":{}})",
        R"({"providerBundleIdentifier":{"base64":"aWQ="},"serverAddress":"s","disconnectOnSleep":false})",
        R"({"providerBundleIdentifier":{"base64":"/w==","x":1},"serverAddress":"s","disconnectOnSleep":false})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(decodeTunnelProviderProtocolJSON(json), std::nullopt);
    }
    // Non-UTF-8 text in its one accepted form.
    const auto odd = decodeTunnelProviderProtocolJSON(
        R"({"providerBundleIdentifier":{"base64":"/w=="},"serverAddress":"s","disconnectOnSleep":false})");
    ASSERT_TRUE(odd);
    // "/w==" decodes to the single byte FF, which can't occur in UTF-8, so the Base64 form is the
    // right one here.
    EXPECT_EQ(odd->providerBundleIdentifier, "\xFF");
}

TEST(NetextSerialization, RefusesMalformedProviderValues) {
    // The integers 9223372036854775808 and -9223372036854775809 lie one step outside the int64_t
    // range, and 1.0 is refused although it is whole. Type names are case-sensitive. A real must
    // be exactly 16 lowercase hex digits: the rejected ones have capitals, 15 digits, a prefix or
    // a 'g'.
    const char* values[] = {
        R"({"type":"integer","value":1.0})",
        R"({"type":"integer","value":"1"})",
        R"({"type":"integer","value":9223372036854775808})",
        R"({"type":"integer","value":-9223372036854775809})",
        R"({"type":"integer"})",
        R"({"value":1})",
        R"({"type":"integer","value":1,"note":0})",
        R"({"type":"Integer","value":1})",
        R"({"type":"text","value":1})",
        R"({"type":"text","value":{"base64":"YQ=="}})",
        R"({"type":"data","value":"AP8"})",
        R"({"type":"data","value":[0,255]})",
        R"({"type":"boolean","value":1})",
        R"({"type":"boolean","value":"true"})",
        R"({"type":"real","value":1.0})",
        R"({"type":"real","value":"3FF0000000000000"})",
        R"({"type":"real","value":"3ff000000000000"})",
        R"({"type":"real","value":"0x3ff0000000000000"})",
        R"({"type":"real","value":"3ff000000000000g"})",
        R"(1)",
        R"(null)",
    };
    for (const char* value : values) {
        // The wrapper is a valid one-entry dictionary, so the value alone can be the cause of a
        // refusal.
        const std::string json = std::string(R"([{"key":"k","value":)") + value + "}]";
        SCOPED_TRACE(json);
        EXPECT_EQ(decodeProviderDictionaryJSON(json), std::nullopt);
    }
    // These break the dictionary around the value instead. A repeated key is refused outright;
    // neither the first nor the last entry wins.
    const char* dictionaries[] = {
        R"({"k":{"type":"integer","value":1}})",
        R"([{"key":"k","value":{"type":"integer","value":1}},{"key":"k","value":{"type":"integer","value":2}}])",
        R"([{"key":"k"}])",
        R"([{"value":{"type":"integer","value":1}}])",
        R"([{"key":"k","value":{"type":"integer","value":1},"extra":1}])",
        R"([{"key":"k","value":{"type":"integer","value":1,"type":"integer"}}])",
        R"([["k",{"type":"integer","value":1}]])",
    };
    for (const char* json : dictionaries) {
        SCOPED_TRACE(json);
        EXPECT_EQ(decodeProviderDictionaryJSON(json), std::nullopt);
    }
    // Member order doesn't matter, in the entry or in its value. The number is the lowest int64_t,
    // one above the value refused earlier.
    EXPECT_EQ(decodeProviderDictionaryJSON(R"([{"value":{"value":-9223372036854775808,"type":"integer"},"key":"k"}])"),
              (ProviderDictionary{{"k", ProviderValue::integer(std::numeric_limits<int64_t>::min())}}));
}

TEST(NetextSerialization, RefusesMalformedNetworkSettings) {
    // An optional part may be left out but not written as null, and a part that is present needs
    // its lists in full: the first ipv4Settings lacks only excludedRoutes. The numbers 2147483648
    // and -2147483649 are one step outside a 32-bit int, whose limits themselves pass in the
    // round-trip test.
    const char* cases[] = {
        R"({})",
        R"({"tunnelRemoteAddress":null})",
        R"({"tunnelRemoteAddress":"a","mtu":1.5})",
        R"({"tunnelRemoteAddress":"a","mtu":2147483648})",
        R"({"tunnelRemoteAddress":"a","mtu":null})",
        R"({"tunnelRemoteAddress":"a","ipv4Settings":null})",
        R"({"tunnelRemoteAddress":"a","ipv4Settings":{"addresses":[],"subnetMasks":[],"includedRoutes":[]}})",
        R"({"tunnelRemoteAddress":"a","ipv4Settings":{"addresses":[1],"subnetMasks":[],"includedRoutes":[],"excludedRoutes":[]}})",
        R"({"tunnelRemoteAddress":"a","ipv4Settings":{"addresses":[],"subnetMasks":[],"includedRoutes":[{"destinationAddress":"x"}],"excludedRoutes":[]}})",
        R"({"tunnelRemoteAddress":"a","ipv6Settings":{"addresses":[],"networkPrefixLengths":["64"],"includedRoutes":[],"excludedRoutes":[]}})",
        R"({"tunnelRemoteAddress":"a","ipv6Settings":{"addresses":[],"networkPrefixLengths":[],"includedRoutes":[{"destinationAddress":"::","destinationNetworkPrefixLength":-2147483649}],"excludedRoutes":[]}})",
        R"({"tunnelRemoteAddress":"a","dnsSettings":{"matchDomains":[]}})",
        R"({"tunnelRemoteAddress":"a","dnsSettings":{"servers":[],"matchDomains":null}})",
        R"({"tunnelRemoteAddress":"a","dnsSettings":{"servers":[],"searchDomains":[]}})",
        R"({"tunnelRemoteAddress":"a","proxySettings":{}})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        // One bad member refuses the whole document, so a caller never gets settings that are only
        // partly filled.
        EXPECT_EQ(decodeTunnelNetworkSettingsJSON(json), std::nullopt);
    }
}

}  // namespace
}  // namespace zavo::netext
