/*
 * Pins down what AWGQuickConfigParser::parse accepts and refuses, by feeding it small profile
 * texts and comparing the resulting configuration or the thrown error. Most texts are put together
 * from interfaceLines and peerLines, which give the smallest valid sections, so a case spells out
 * just the line it is about. Refusals go through parseError, which turns the exception into a
 * value; tests of accepted input call parse directly and read the lower-cased key maps, the peer
 * list and rawConfiguration. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "profile_fixtures.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"

namespace zavo {
namespace {

using Error = AWGProfileImportError;
using testing::key31Bytes;
using testing::key33Bytes;
using testing::presharedKey;
using testing::privateKey;
using testing::publicKey;
using testing::sampleProfile;

// Gives std::nullopt when the text parses, so one comparison covers both acceptance and a
// particular refusal. Just the import error is caught: an exception of another type escapes and
// GoogleTest reports the test as failed.
std::optional<Error> parseError(const std::string& text) {
    try {
        // The configuration is dropped here; tests that need it call parse themselves.
        AWGQuickConfigParser::parse(text);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// The extra text goes in unchanged after the private key, so it must bring its own line feed when
// a peer section follows. Without one, "[Peer]" would become part of the last interface line.
std::string interfaceLines(const std::string& extra = "") {
    return std::string("[Interface]\nPrivateKey = ") + privateKey + "\n" + extra;
}

// The endpoint is written unchecked: "" leaves the key with an empty value, and "# later" leaves
// it with nothing but a comment. A case with no Endpoint line at all has to write its peer section
// by hand.
std::string peerLines(const std::string& extra = "", const std::string& endpoint = "vpn.example.net:51820") {
    return std::string("[Peer]\nPublicKey = ") + publicKey + "\nEndpoint = " + endpoint + "\n" + extra;
}

TEST(AWGQuickConfigParser, ParsesSectionsWithLowerCaseKeysAndValuesAsWritten) {
    const auto configuration = AWGQuickConfigParser::parse(sampleProfile());
    // The raw text can equal the input because the sample already has plain line feeds, no blanks
    // around it and one line feed at its end.
    EXPECT_EQ(configuration.rawConfiguration, sampleProfile());
    // Four general keys (private key, address, DNS, MTU), five of the Jc to S2 group and H1 to H4
    // make 13. A line added to the shared sample changes this count.
    EXPECT_EQ(configuration.interface.size(), 13u);
    EXPECT_EQ(configuration.interface.at("privatekey"), privateKey);
    EXPECT_EQ(configuration.interface.at("address"), "10.8.0.2/32");
    EXPECT_EQ(configuration.interface.at("h4"), "4567890");
    ASSERT_EQ(configuration.peers.size(), 1u);
    // Comparing the whole map also catches a key too many. The allowed IPs keep the blank after
    // their comma, since a value on a single line is not reformatted.
    EXPECT_EQ(configuration.peers[0],
              (AWGQuickConfiguration::Section{{"publickey", publicKey},
                                              {"presharedkey", presharedKey},
                                              {"allowedips", "0.0.0.0/0, ::/0"},
                                              {"endpoint", "vpn.example.net:51820"},
                                              {"persistentkeepalive", "25"}}));
    EXPECT_EQ(configuration.endpointDescription(), "vpn.example.net:51820");
}

// Several texts break more than one rule, and the expected error fixes which rule speaks first.
// After the lines are read, the order is private key, presence of a peer, each peer in turn, then
// the header protection key. A line counts as a header only in its exact bracket form:
// "[Interface] = 1" is read as a key with a value outside any section, and "[ Interface ]" as a
// line without "=".
TEST(AWGQuickConfigParser, RefusesBrokenStructureWithTheRuleThatFailsFirst) {
    // A std::string, because two C strings cannot be joined with "+". Its first 43 characters,
    // used below, are the 44-character key without its closing "=".
    const std::string validKey = privateKey;
    const struct {
        const char* name;
        std::string text;
        Error expected;
    } cases[] = {
        {"empty text", "", Error::emptyPayload()},
        {"only white space", " \n\t\r\n\xE3\x80\x80\xC2\xA0", Error::emptyPayload()},
        {"only comments", "# first\n   # second\n#", Error::missingSection("Interface")},
        {"key before any header", "PrivateKey = " + validKey, Error::invalidLine("expected section")},
        {"bare word before any header", "hello", Error::invalidLine("expected key=value")},
        {"bare word in a section", interfaceLines("hello\n") + peerLines(), Error::invalidLine("expected key=value")},
        {"blanks inside the header brackets", "[ Interface ]\n", Error::invalidLine("expected key=value")},
        {"header with a value", "[Interface] = 1\n", Error::invalidLine("expected section")},
        {"peer header first", peerLines() + interfaceLines(), Error::missingSection("Interface")},
        {"lower-case peer header first", "[peer]\n", Error::missingSection("Interface")},
        {"second interface header", interfaceLines() + peerLines() + "[INTERFACE]\n", Error::ambiguousConfiguration()},
        {"two peer headers in a row", interfaceLines() + "[Peer]\n" + peerLines(), Error::ambiguousConfiguration()},
        {"trailing peer header", interfaceLines() + peerLines() + "[peer]\n# nothing\n",
         Error::ambiguousConfiguration()},
        {"unknown interface key", interfaceLines("  FooBar = 1\n") + peerLines(),
         Error::unsupportedKey("Interface", "FooBar")},
        {"interface key in a peer", interfaceLines() + peerLines("Jc = 3\n"), Error::unsupportedKey("Peer", "Jc")},
        {"empty key", interfaceLines(" = 1\n") + peerLines(), Error::unsupportedKey("Interface", "")},
        {"duplicate single key, other case", interfaceLines("privatekey = " + validKey + "\n") + peerLines(),
         Error::ambiguousConfiguration()},
        {"duplicate empty single key", interfaceLines("MTU =\nmtu =\n") + peerLines(), Error::ambiguousConfiguration()},
        {"public key twice in one peer", interfaceLines() + peerLines(std::string("PublicKey = ") + publicKey + "\n"),
         Error::ambiguousConfiguration()},
        {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n" + peerLines(),
         Error::missingRequiredValue("Interface", "PrivateKey")},
        {"empty private key", "[Interface]\nPrivateKey =\n" + peerLines(),
         Error::missingRequiredValue("Interface", "PrivateKey")},
        {"private key without padding", "[Interface]\nPrivateKey = " + validKey.substr(0, 43) + "\n" + peerLines(),
         Error::invalidKeyMaterial("PrivateKey")},
        {"private key of 31 bytes", std::string("[Interface]\nPrivateKey = ") + key31Bytes + "\n" + peerLines(),
         Error::invalidKeyMaterial("PrivateKey")},
        {"private key of 33 bytes", std::string("[Interface]\nPrivateKey = ") + key33Bytes + "\n" + peerLines(),
         Error::invalidKeyMaterial("PrivateKey")},
        {"private key in URL-safe alphabet",
         "[Interface]\nPrivateKey = gJUPhOJMm8nZdRN1kPW5-Lko7MfGk5FtutVtO4CJKVv=\n" + peerLines(),
         Error::invalidKeyMaterial("PrivateKey")},
        {"private key checked before the missing peer",
         std::string("[Interface]\nPrivateKey = ") + key31Bytes + "\n", Error::invalidKeyMaterial("PrivateKey")},
        {"no peer", interfaceLines("Address = 10.0.0.2/32\n"), Error::missingSection("Peer")},
        {"peer without public key", interfaceLines() + "[Peer]\nEndpoint = a:1\n",
         Error::missingRequiredValue("Peer", "PublicKey")},
        {"peer with a 33-byte public key", interfaceLines() + "[Peer]\nPublicKey = " + key33Bytes + "\nEndpoint = a:1\n",
         Error::invalidKeyMaterial("PublicKey")},
        {"bad pre-shared key", interfaceLines() + peerLines(std::string("PresharedKey = ") + key31Bytes + "\n"),
         Error::invalidKeyMaterial("PresharedKey")},
        {"peer without endpoint", interfaceLines() + "[Peer]\nPublicKey = " + publicKey + "\n",
         Error::missingRequiredValue("Peer", "Endpoint")},
        {"peer with an empty endpoint", interfaceLines() + peerLines("", ""),
         Error::missingRequiredValue("Peer", "Endpoint")},
        {"endpoint that is only a comment", interfaceLines() + peerLines("", "# later"),
         Error::missingRequiredValue("Peer", "Endpoint")},
        {"second peer checked after the first", interfaceLines() + peerLines() + "[Peer]\nPublicKey = " + key31Bytes +
                                                    "\n",
         Error::invalidKeyMaterial("PublicKey")},
        {"peer rules before the header protection key",
         interfaceLines(std::string("HeaderProtectionKey = ") + key33Bytes + "\n") + "[Peer]\nPublicKey = " +
             publicKey + "\n",
         Error::missingRequiredValue("Peer", "Endpoint")},
        {"bad header protection key", interfaceLines(std::string("HeaderProtectionKey = ") + key33Bytes + "\n") +
                                          peerLines(),
         Error::invalidKeyMaterial("HeaderProtectionKey")},
        {"bytes that are not UTF-8", interfaceLines("Address = 10.0.0.2/32\xFF\n") + peerLines(),
         Error::unsupportedPayload()},
    };
    // The case name is added to every failure message, as the line number alone would not tell
    // which row failed.
    for (const auto& c : cases) {
        const auto error = parseError(c.text);
        // This must be an ASSERT: the next line dereferences the error, which would be undefined
        // if the text had parsed.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name << ": " << error->errorDescription();
    }
}

TEST(AWGQuickConfigParser, SizeLimitCountsUTF8BytesAndIsInclusive) {
    // The sample ends with a line feed, so the "#" added to it opens a new line and all the filler
    // is one comment that changes no key.
    const std::string base = sampleProfile();
    // Fill up with a comment of two-byte letters so the limit falls on a
    // character count well below the byte count.
    const auto profileOfSize = [&](std::size_t total) {
        // The total has to be at least one byte more than the sample, or the result comes out
        // longer than asked for.
        std::string text = base + "#";
        while (text.size() + 2 <= total) text += "\xD0\xB6";  // "ж"
        // Two-byte letters can leave one byte over; the single "x" takes it, so the size is exact
        // whether the gap is odd or even.
        if (text.size() < total) text += "x";
        return text;
    };
    const std::string atLimit = profileOfSize(AWGQuickConfigParser::maximumProfileBytes);
    // Ties the parser's constant to 256 * 1024 = 262,144, the number written out in the checks
    // below. If the limit changes, those literals must change with it.
    ASSERT_EQ(atLimit.size(), 262'144u);
    EXPECT_EQ(parseError(atLimit), std::nullopt);
    // One more letter gives 262,146 bytes, although the character count is still far below the
    // limit.
    EXPECT_EQ(parseError(atLimit + "\xD0\xB6"), Error::payloadTooLarge());
    // A single blank at the end is enough to go over, so the size is taken before blanks are
    // trimmed.
    EXPECT_EQ(parseError(atLimit + " "), Error::payloadTooLarge());
    // The size rule comes before the emptiness rule.
    EXPECT_EQ(parseError(std::string(262'145, ' ')), Error::payloadTooLarge());
    // One byte less passes the size rule, and the text is then refused for holding nothing but
    // blanks.
    EXPECT_EQ(parseError(std::string(262'144, ' ')), Error::emptyPayload());
}

TEST(AWGQuickConfigParser, LineEndingsAreNormalisedToOneTrailingLineFeed) {
    std::string lf = sampleProfile();
    const auto expected = AWGQuickConfigParser::parse(lf);
    std::string crlf, cr;
    // Writes the same sample twice, once with CR LF and once with a lone CR for each line feed.
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    // The last two texts also put blank lines and blanks around the profile, among them an
    // ideographic space, and end with mixed line endings. All of that has to vanish.
    for (const std::string& text : {crlf, cr, "\r\n\r\n  " + crlf + "\r\n\r\n\r\n", "\xE3\x80\x80" + lf + "\r\r\n"}) {
        const auto configuration = AWGQuickConfigParser::parse(text);
        EXPECT_EQ(configuration, expected);
        EXPECT_EQ(configuration.rawConfiguration.find('\r'), std::string::npos);
    }
    // The sample without its final line feed gets it back, so the raw text ends the same way
    // whether or not the input had one.
    const auto bare = AWGQuickConfigParser::parse(lf.substr(0, lf.size() - 1));
    EXPECT_EQ(bare.rawConfiguration, lf);
}

TEST(AWGQuickConfigParser, CommentsEndLinesAtTheFirstHashButStayInTheRawText) {
    const std::string text = interfaceLines("# leading comment\nAddress = 10.0.0.2/32 # home\nDNS=1.1.1.1#dns\n") +
                             "[Peer] # the server\n" + "PublicKey = " + publicKey +
                             "\nEndpoint =  vpn.example.net:51820   # port after host\n";
    const auto configuration = AWGQuickConfigParser::parse(text);
    EXPECT_EQ(configuration.interface.at("address"), "10.0.0.2/32");
    EXPECT_EQ(configuration.interface.at("dns"), "1.1.1.1");
    EXPECT_EQ(configuration.peers.at(0).at("endpoint"), "vpn.example.net:51820");
    // Comments and the doubled blank after "Endpoint =" survive here, while the parsed values
    // above have lost them.
    EXPECT_EQ(configuration.rawConfiguration, text);
}

// A value that is empty so far is replaced; otherwise a comma and the new value are appended, even
// if the new one is empty. The last row runs "a", then "a,", then "a,,b".
TEST(AWGQuickConfigParser, RepeatableKeysJoinInInputOrder) {
    const struct {
        std::string lines;
        const char* expectedAddress;
    } cases[] = {
        {"Address = 10.0.0.2/32\nAddress = fd00::2/128\naddress=10.1.0.2/32\n", "10.0.0.2/32,fd00::2/128,10.1.0.2/32"},
        {"Address =\nAddress = 10.0.0.2/32\n", "10.0.0.2/32"},        // an earlier empty value is replaced
        {"Address = 10.0.0.2/32\nAddress =\n", "10.0.0.2/32,"},        // a bare comma for an empty value
        {"Address = a, b\nAddress = c\n", "a, b,c"},                   // values as written, no spacing added
        {"Address = a\nAddress =\nAddress = b\n", "a,,b"},
    };
    for (const auto& c : cases) {
        const auto configuration = AWGQuickConfigParser::parse(interfaceLines(c.lines) + peerLines());
        EXPECT_EQ(configuration.interface.at("address"), c.expectedAddress) << c.lines;
    }
    // Joining and duplicate checks stay within one section: the second peer repeats PublicKey and
    // Endpoint without being refused, and its endpoint is not appended to the first one.
    const auto twoPeers = AWGQuickConfigParser::parse(
        interfaceLines("DNS = 1.1.1.1\nDNS = 8.8.8.8\n") + peerLines("AllowedIPs = 10.0.0.0/8\nAllowedIPs = ::/0\n") +
        peerLines("", "second.example.net:1"));
    EXPECT_EQ(twoPeers.interface.at("dns"), "1.1.1.1,8.8.8.8");
    ASSERT_EQ(twoPeers.peers.size(), 2u);
    EXPECT_EQ(twoPeers.peers[0].at("allowedips"), "10.0.0.0/8,::/0");
    EXPECT_EQ(twoPeers.peers[1].at("endpoint"), "second.example.net:1");
}

// The blanks used are a no-break space, an em space and an ideographic space. The key literal is
// split before "ey" because "e" is a hexadecimal digit and would otherwise be read as part of the
// escape before it.
TEST(AWGQuickConfigParser, KeysMatchCaseInsensitivelyAndBlanksAreUnicode) {
    // "PrivateKey" spelt with the Kelvin sign lower-cases to "privatekey".
    const std::string text = "\xC2\xA0[iNtErFaCe]\n  Private\xE2\x84\xAA" "ey\xE2\x80\x83=\xC2\xA0" +
                             std::string(privateKey) + "\xE3\x80\x80\n[PEER]\n\tpublickey=" + publicKey +
                             "\nENDPOINT=a.example:7\nPresharedKey =\n";
    const auto configuration = AWGQuickConfigParser::parse(text);
    // Equality of the whole map shows that the odd spelling is stored under the plain key, with no
    // second entry beside it.
    EXPECT_EQ(configuration.interface, (AWGQuickConfiguration::Section{{"privatekey", privateKey}}));
    EXPECT_EQ(configuration.peers.at(0).at("presharedkey"), "");  // empty pre-shared key is kept as it is
    EXPECT_EQ(configuration.peers.at(0).at("endpoint"), "a.example:7");
}

// These two keys are checked as key material only when they have a value. An empty private key, in
// contrast, is refused as a missing required value.
TEST(AWGQuickConfigParser, EmptyOptionalKeyMaterialIsAccepted) {
    EXPECT_EQ(parseError(interfaceLines("HeaderProtectionKey =\n") + peerLines("PresharedKey =\n")), std::nullopt);
}

// Normalising must settle in one pass, so that a raw text parsed again is not changed further. The
// input mixes all three line endings and a repeated Address to put that to the test.
TEST(AWGQuickConfigParser, ParsingTheRawTextAgainGivesTheSameConfiguration) {
    // These extra lines lack their own line feed on purpose: the "\r" and the closing "\n\n" end
    // them.
    const std::string text = "\r\n  # profile\r\n" + interfaceLines("Address = 10.0.0.2/32\r\naddress = ::2/128") +
                             "\r" + peerLines() + peerLines("AllowedIPs = 0.0.0.0/0", "b:2") + "\n\n";
    const auto first = AWGQuickConfigParser::parse(text);
    EXPECT_EQ(AWGQuickConfigParser::parse(first.rawConfiguration), first);
}

TEST(AWGQuickConfiguration, EndpointDescriptionComesFromTheFirstPeerThatHasOne) {
    AWGQuickConfiguration configuration;
    EXPECT_EQ(configuration.endpointDescription(), std::nullopt);
    // Filled in by hand, because the parser refuses a peer without an endpoint.
    configuration.peers = {{{"publickey", publicKey}}, {{"endpoint", "second:2"}}, {{"endpoint", "third:3"}}};
    EXPECT_EQ(configuration.endpointDescription(), "second:2");
    configuration.peers[0]["endpoint"] = "";
    // Having the key is what counts, not having a value: the empty endpoint of the first peer wins
    // over "second:2".
    EXPECT_EQ(configuration.endpointDescription(), "");
}

TEST(AWGQuickConfigParser, KeySetsHoldTheAllowedKeys) {
    // The fixed counts make an added or dropped key show up here, even though the loops below
    // would adapt to it silently.
    EXPECT_EQ(AWGQuickConfigParser::interfaceKeys().size(), 30u);
    EXPECT_EQ(AWGQuickConfigParser::peerKeys().size(), 5u);
    EXPECT_EQ(AWGQuickConfigParser::repeatableKeys().size(), 3u);
    // Every interface key is accepted by the parser (empty values are fine for non-key material).
    for (const auto& key : AWGQuickConfigParser::interfaceKeys()) {
        // interfaceLines already writes this key, and a second one would be refused as a
        // duplicate. That leaves 29 keys to try.
        if (key == "privatekey") continue;
        EXPECT_EQ(parseError(interfaceLines(key + " =\n") + peerLines()), std::nullopt) << key;
    }
    for (const auto& key : AWGQuickConfigParser::peerKeys()) {
        // Both are already in peerLines, so repeating them would be a duplicate. The other three
        // are tried.
        if (key == "publickey" || key == "endpoint") continue;
        EXPECT_EQ(parseError(interfaceLines() + peerLines(key + " =\n")), std::nullopt) << key;
    }
}

}  // namespace
}  // namespace zavo
