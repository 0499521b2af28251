/*
 * Checks the JSON texts exchanged between client and service: requests, server messages (a reply
 * or a status event) and the stored configuration list. Well-formed values must come back equal
 * after encode and decode, which also pins down the difference between an absent field and an
 * empty one. Malformed texts must give an empty optional, so the reader is strict about unknown,
 * repeated, missing and mistyped keys. Size and nesting depth are limited as well.
 */
#include "zavo/netext/control_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavo::netext::control {
namespace {

// Holds one provider value of each kind used here: integer, text, data, boolean and real. The real
// is 0.25, which binary floating point stores exactly, so comparing with == after a round trip is
// sound.
TunnelConfiguration sampleConfiguration() {
    TunnelConfiguration configuration;
    configuration.identifier = "6f1c2a9e-1b2c-4d3e-8f40-0123456789ab";
    configuration.localizedDescription = "Velkora Connect";
    configuration.enabled = true;
    configuration.protocolConfiguration = TunnelProviderProtocol{
        "com.zavovpn.ZavoMac.PacketTunnelSystem",
        "203.0.113.7:51820",
        false,
        ProviderDictionary{{"schemaVersion", ProviderValue::integer(2)},
                           {"keychainAccount", ProviderValue::text("user/1000/profile/x")},
                           {"splitTunnelPolicy", ProviderValue::data({0x7b, 0x7d})},
                           {"flag", ProviderValue::boolean(true)},
                           {"ratio", ProviderValue::real(0.25)}}};
    return configuration;
}

TEST(ControlProtocol, RequestsRoundTrip) {
    std::vector<Request> requests;
    // The positions after the operation are configuration, identifier, options, message data and
    // preferences. An operation fills only those it takes; the rest stay empty and must still be
    // empty after decoding.
    requests.push_back(Request{1, Operation::loadAll, {}, {}, {}, {}, {}});
    requests.push_back(Request{2, Operation::save, sampleConfiguration(), {}, {}, {}, {}});
    requests.push_back(Request{3, Operation::remove, {}, "abc", {}, {}, {}});
    requests.push_back(Request{4, Operation::startTunnel, {}, "abc", {}, {}, {}});
    requests.push_back(
        Request{5, Operation::startTunnel, {}, "abc", ProviderDictionary{{"k", ProviderValue::integer(-1)}}, {}, {}});
    requests.push_back(Request{6, Operation::stopTunnel, {}, "abc", {}, {}, {}});
    requests.push_back(Request{7, Operation::status, {}, "abc", {}, {}, {}});
    requests.push_back(Request{8, Operation::sendProviderMessage, {}, "abc", {}, Bytes{0x01}, {}});
    // An empty message is legal and differs from a missing one: the refused cases below include a
    // message request with no data key.
    requests.push_back(Request{9, Operation::sendProviderMessage, {}, "abc", {}, Bytes{}, {}});
    // The largest 64-bit id. A reader that went through a signed integer or a double would change
    // it.
    requests.push_back(Request{UINT64_MAX, Operation::subscribe, {}, {}, {}, {}, {}});
    requests.push_back(Request{10, Operation::preferences, {}, {}, {}, {}, {}});
    requests.push_back(Request{11, Operation::diagnose, {}, {}, {}, {}, {}});
    requests.push_back(Request{12, Operation::setPreferences, {}, "abc", {}, {}, ServicePreferences{true, false}});
    requests.push_back(Request{13, Operation::setPreferences, {}, "abc", {}, {}, ServicePreferences{false, true}});
    for (const auto& request : requests) {
        const auto text = encodeRequest(request);
        // Prints the encoded text with a failure, so the request that broke can be told apart from
        // the others in the loop.
        SCOPED_TRACE(text);
        const auto decoded = decodeRequest(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, request);
    }
}

TEST(ControlProtocol, MalformedRequestsAreRefused) {
    // Apart from the empty, trailing and badly encoded texts, these cases are JSON that parses but
    // breaks a rule of the protocol. The last one is an ordinary literal because a raw string
    // would keep \xff as four characters instead of the single byte, which is not valid UTF-8.
    const std::vector<std::string> cases = {
        "",
        "null",
        "[]",
        R"({"op":"loadAll"})",                                    // no id
        R"({"id":1})",                                            // no operation
        R"({"id":1,"op":"reboot"})",                              // unknown operation
        R"({"id":-1,"op":"loadAll"})",                            // negative id
        R"({"id":1.5,"op":"loadAll"})",                           // real id
        R"({"id":"1","op":"loadAll"})",                           // text id
        R"({"id":1,"op":"loadAll","identifier":"x"})",            // key the operation does not take
        R"({"id":1,"op":"loadAll","id":2})",                      // repeated key
        R"({"id":1,"op":"save"})",                                // save without configuration
        R"({"id":1,"op":"save","configuration":{}})",             // configuration without its keys
        R"({"id":1,"op":"stop"})",                                // stop without identifier
        R"({"id":1,"op":"stop","identifier":7})",                 // identifier of the wrong type
        R"({"id":1,"op":"message","identifier":"x"})",            // message without data
        R"({"id":1,"op":"message","identifier":"x","data":"AQ"})", // base64 without padding
        R"({"id":1,"op":"message","identifier":"x","data":"AR=="})", // non-canonical base64
        R"({"id":1,"op":"start","identifier":"x","options":{}})",   // options not a dictionary
        R"({"id":1,"op":"setPreferences","identifier":"x"})",   // no preferences
        R"({"id":1,"op":"setPreferences","preferences":{"autoconnect":true,"blockWithoutVPN":false}})",  // no identifier
        R"({"id":1,"op":"setPreferences","identifier":"x","preferences":{"autoconnect":true}})",  // one missing
        R"({"id":1,"op":"setPreferences","identifier":"x","preferences":{"autoconnect":1,"blockWithoutVPN":false}})",
        R"({"id":1,"op":"setPreferences","identifier":"x","preferences":{"autoconnect":true,"blockWithoutVPN":false,"more":true}})",
        R"({"id":1,"op":"diagnose","identifier":"x"})",
        R"({"id":1,"op":"loadAll"} trailing)",
        std::string("{\"id\":1,\"op\":\"load\xff\"}"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeRequest(text));
    }
    // Nested past any document of ours: refused before it is parsed. A text
    // with brackets only inside strings nests nothing.
    const std::string deep = R"({"id":1,"op":"stop","identifier":"x","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
    // Forty arrays inside the outer object. The brackets are balanced, so the text does not fail
    // merely by being cut off.
    EXPECT_FALSE(decodeRequest(deep));
    // This text is exactly as long as a frame may be, so the size limit alone does not refuse it.
    // A recursive parser would go one level deeper for every byte.
    EXPECT_FALSE(decodeRequest(std::string(maxFrameBytes, '[')));
    // The escaped quote is the trap: a depth count that took it for the end of the string would go
    // on to count the brace after it. Forty brackets inside a string must count as no depth at
    // all.
    const std::string quoted = R"({"id":1,"op":"stop","identifier":")" + std::string(40, '[') + R"(\"{"})";
    const auto decoded = decodeRequest(quoted);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identifier, std::string(40, '[') + "\"{");
    // Over the frame size, even when otherwise well formed.
    std::string big = R"({"id":1,"op":"stop","identifier":")" + std::string(maxFrameBytes, 'a') + "\"}";
    // The identifier alone fills the whole allowance, so the keys and braces around it push the
    // text over the limit.
    EXPECT_FALSE(decodeRequest(big));
}

TEST(ControlProtocol, ServerMessagesRoundTrip) {
    // The positions after the id are error, configuration list, single configuration, connection,
    // response data, preferences and diagnosis.
    Reply empty{3, {}, {}, {}, {}, {}, {}, {}};
    Reply error{4, makeError(ErrorCode::notFound), {}, {}, {}, {}, {}, {}};
    // The second entry is a default configuration whose connection has no time but does carry an
    // error; the first has a time that does not fit in 32 bits.
    Reply list{5, {}, std::vector<ConfigurationWithStatus>{{sampleConfiguration(), {VPNStatus::connected, 1700000000123, {}}},
                                                            {TunnelConfiguration{}, {VPNStatus::disconnected, {},
                                                                                     makeError(ErrorCode::noProvider)}}},
               {}, {}, {}, {}, {}};
    Reply noData{6, {}, {}, {}, {}, std::nullopt, {}, {}};
    Reply emptyData{7, {}, {}, {}, {}, Bytes{}, {}, {}};
    Reply data{8, {}, {}, sampleConfiguration(), ConnectionInfo{VPNStatus::reasserting, 5, {}}, Bytes{1, 2, 3}, {}, {}};
    Reply preferences{9, {}, {}, {}, {}, {}, ServicePreferences{true, true}, {}};
    Reply diagnosis{10, {}, {}, {}, {}, {}, {},
                    Diagnosis{true, "table inet zavo_guard {\n}\n", true, true, R"({"version":1})",
                              ServicePreferences{false, true}, false}};
    Reply bareDiagnosis{11, {}, {}, {}, {}, {}, {}, Diagnosis{}};
    // The description is not ASCII, so this also shows that UTF-8 text survives the trip
    // unchanged.
    StatusEvent event{"abc", {VPNStatus::disconnecting, {}, PlatformError{"ZavoVPN", 2, "Не удалось"}}};
    // Replies and events share one variant, so a single loop also proves that decoding picks the
    // right alternative for each.
    for (const ServerMessage& message : std::vector<ServerMessage>{empty, error, list, noData, emptyData, data, preferences,
                                                                          diagnosis, bareDiagnosis, event}) {
        const auto text = encodeServerMessage(message);
        SCOPED_TRACE(text);
        const auto decoded = decodeServerMessage(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, message);
    }
    // "No data" and "empty data" stay apart.
    EXPECT_NE(encodeServerMessage(noData), encodeServerMessage(Reply{6, {}, {}, {}, {}, Bytes{}, {}, {}}));
}

TEST(ControlProtocol, MalformedServerMessagesAreRefused) {
    // A message holds either a reply or an event, never both and never neither. Status numbers are
    // checked against the known range, so 6 and -1 are refused and not cast to a status that does
    // not exist.
    const std::vector<std::string> cases = {
        R"({})",
        R"({"reply":{"id":1},"event":{"identifier":"x","connection":{"status":1}}})",
        R"({"reply":{}})",
        R"({"reply":{"id":1,"unknown":true}})",
        R"({"event":{"identifier":"x","connection":{"status":6}}})",
        R"({"event":{"identifier":"x","connection":{"status":-1}}})",
        R"({"event":{"identifier":"x"}})",
        R"({"reply":{"id":1,"error":{"domain":"d","code":"1","description":"x"}}})",
        R"({"reply":{"id":1,"preferences":{"autoconnect":true}}})",
        R"({"reply":{"id":1,"diagnosis":{"guardInPlace":true}}})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeServerMessage(text));
    }
}

TEST(ControlProtocol, ConfigurationListRoundTrip) {
    // The second configuration has no protocol part and an empty description, both of which are
    // allowed; only the keys themselves are required.
    const std::vector<TunnelConfiguration> list{sampleConfiguration(), TunnelConfiguration{"id", "", false, {}}};
    const auto decoded = decodeConfigurationList(encodeConfigurationList(list));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, list);
    // The top level must be an array, and one incomplete entry makes the whole list fail instead
    // of being skipped.
    EXPECT_FALSE(decodeConfigurationList("{}"));
    EXPECT_FALSE(decodeConfigurationList(R"([{"identifier":"x"}])"));
}

}  // namespace
}  // namespace zavo::netext::control
