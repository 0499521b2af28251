// Encoding builds an nlohmann::json tree and dumps it compactly; decoding
// parses without exceptions, rejects repeated keys during the parse, and then
// walks the tree with readers that return nothing on the first mismatch, so a
// partly read value never escapes.
#include "zavo/netext/serialization.hpp"

#include <array>
#include <cinttypes>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_tree.hpp"
#include "zavo/common/base64.hpp"
#include "zavo/common/text.hpp"

namespace zavo::netext {

namespace detail {


// ---- parsing -----------------------------------------------------------------

// nlohmann keeps the last of repeated keys silently; a lossless format must
// refuse them instead, so they are spotted while parsing.
// Deeper than any document of ours nests. Checked before parsing: a frame
// of two million '[' would otherwise cost the service's one loop a second
// and a tree of two million nodes.
constexpr int kMaxNesting = 32;

// Scans the raw text once and stops at the first bracket that would open level 33. Brackets inside
// strings do not count, so a string value "[[[[" adds no depth. Broken text needs no care here:
// surplus closers only push the depth below zero, and the parser refuses such text afterwards.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over whatever it is. In "a\"[" the escaped
            // quote leaves inString set, so the bracket is not counted; without this flag the
            // string would seem to end at that quote.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<json> parseStrict(std::string_view text) {
    if (nestsTooDeep(text)) return std::nullopt;
    // Holds one set of seen keys per object that is open at the moment, the innermost last.
    // {"a":{"a":1}} passes because the inner key goes into the second set, while in {"a":1,"a":2}
    // the second insert fails.
    std::vector<std::set<std::string>> openObjects;
    bool repeated = false;
    json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                openObjects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!openObjects.empty()) openObjects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!openObjects.empty() && parsed.is_string() &&
                    !openObjects.back().insert(parsed.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            default:
                break;
        }
        // Returning false would make the parser drop the element and carry on, which is a silent
        // loss. So the callback keeps everything, and a repetition is noted in the flag and judged
        // after the parse.
        return true;
    };
    // With exceptions off, a syntax error or text after the document gives a discarded value
    // instead of a throw.
    json document = json::parse(text, callback, /*allow_exceptions=*/false);
    if (document.is_discarded() || repeated) return std::nullopt;
    return document;
}

// True when the object has only keys from `allowed`.
bool hasOnlyKeys(const json& object, std::initializer_list<std::string_view> allowed) {
    // Makes an unknown key an error, since it would otherwise vanish when the value is written
    // again. Passing says nothing about missing keys; readRequired finds those. Callers test
    // is_object() first, because items() also walks arrays.
    for (const auto& item : object.items()) {
        bool known = false;
        for (const auto key : allowed) known = known || item.key() == key;
        if (!known) return false;
    }
    return true;
}

const json* member(const json& object, const char* key) {
    // The pointer leads into the tree and is good only while that tree lives unchanged. For a
    // value that is not an object, find() gives end(), so the result is null.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// ---- scalars -----------------------------------------------------------------

json writeText(const std::string& value) {
    // The text "hi" becomes the JSON string "hi", while the single byte FF, which is not UTF-8,
    // becomes {"base64":"/w=="}. Putting such bytes into a string directly would make dump()
    // throw.
    if (text::isValidUTF8(value)) return value;
    return json{{"base64", encodeBase64(Bytes(value.begin(), value.end()))}};
}

// Takes both forms that writeText makes. {"base64":"/w=="} gives the byte FF back, but
// {"base64":"aGk="} is refused: it decodes to "hi", which writeText would have written plainly.
std::optional<std::string> readText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    const json* encoded = member(value, "base64");
    if (encoded == nullptr || !encoded->is_string()) return std::nullopt;
    const auto bytes = decodeBase64(encoded->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    std::string result(bytes->begin(), bytes->end());
    // UTF-8 text is always written as a plain string; one form per value.
    if (text::isValidUTF8(result)) return std::nullopt;
    return result;
}

std::optional<int64_t> readInt64(const json& value) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, yet
    // is_number_integer() is true for both. The unsigned case must therefore come first, or
    // 9223372036854775808 would turn into a negative number instead of being refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // Only signed integers get this far. Numbers such as 5.0 or 1e3 are parsed as floating point
    // and fall through, so nothing is rounded.
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<int> readInt(const json& value) {
    const auto v = readInt64(value);
    // The range is tested before the cast. With a 32-bit int, 2147483648 passes readInt64 but
    // returns nothing here, where a bare cast would change the value.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<bool> readBool(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

// JSON has no NaN or infinity, so a real travels as its 64 bits in 16 lowercase hex digits,
// highest first; 1.0 becomes "3ff0000000000000". Negative zero and NaN bits survive this way too.
std::string realBits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Sixteen digits and the terminating zero that snprintf writes; with one char less the last
    // digit would be cut off.
    std::array<char, 17> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%016" PRIx64, bits);
    return std::string(buffer.data(), 16);
}

std::optional<double> readRealBits(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& digits = value.get_ref<const std::string&>();
    if (digits.size() != 16) return std::nullopt;
    uint64_t bits = 0;
    for (char c : digits) {
        int nibble = 0;
        // Uppercase digits are refused because realBits writes lowercase, so each bit pattern has
        // a single text form.
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        // Shifts in one digit at a time: after "3f" the value is 0x3f, after "3ff" it is 0x3ff.
        // The length check above guarantees sixteen steps, which fill the 64 bits exactly and push
        // nothing out.
        bits = (bits << 4) | static_cast<uint64_t>(nibble);
    }
    double result = 0;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// ---- lists -------------------------------------------------------------------

template <typename T, typename Write>
json writeList(const std::vector<T>& items, Write write) {
    // Started as an array explicitly, since a default json is null and an empty list must come out
    // as [] for readList to accept it.
    json list = json::array();
    for (const auto& item : items) list.push_back(write(item));
    return list;
}

// The result type follows the reader: one that returns optional<X> gives optional<vector<X>>. An
// empty array reads as an empty list, and one bad element fails the whole list rather than being
// skipped.
template <typename Read>
auto readList(const json& value, Read read) -> std::optional<std::vector<typename decltype(read(value))::value_type>> {
    using Item = typename decltype(read(value))::value_type;
    if (!value.is_array()) return std::nullopt;
    std::vector<Item> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        auto item = read(element);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

// readList takes two arguments, but readRequired and readOptional call their reader with one.
// These lambdas bind the element reader, so whole lists can be passed as a single `read` step.
const auto textList = [](const json& value) { return readList(value, readText); };
const auto intList = [](const json& value) { return readList(value, readInt); };
const auto writeTextList = [](const std::vector<std::string>& items) { return writeList(items, writeText); };

// ---- network settings --------------------------------------------------------

json writeIPv4Route(const IPv4Route& route) {
    return json{{"destinationAddress", writeText(route.destinationAddress)},
                {"destinationSubnetMask", writeText(route.destinationSubnetMask)}};
}

// Checks the shape only: both values must read as text, but whether they form an address or a mask
// is not examined here.
std::optional<IPv4Route> readIPv4Route(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"destinationAddress", "destinationSubnetMask"})) return std::nullopt;
    IPv4Route route;
    // The reads stop at the first failure. Fields filled before it live in the local route, which
    // is dropped, so the caller sees a full value or nothing.
    if (!readRequired(value, "destinationAddress", readText, route.destinationAddress) ||
        !readRequired(value, "destinationSubnetMask", readText, route.destinationSubnetMask)) {
        return std::nullopt;
    }
    return route;
}

json writeIPv6Route(const IPv6Route& route) {
    return json{{"destinationAddress", writeText(route.destinationAddress)},
                {"destinationNetworkPrefixLength", route.destinationNetworkPrefixLength}};
}

std::optional<IPv6Route> readIPv6Route(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"destinationAddress", "destinationNetworkPrefixLength"})) {
        return std::nullopt;
    }
    IPv6Route route;
    if (!readRequired(value, "destinationAddress", readText, route.destinationAddress) ||
        !readRequired(value, "destinationNetworkPrefixLength", readInt, route.destinationNetworkPrefixLength)) {
        return std::nullopt;
    }
    return route;
}

json writeIPv4Settings(const IPv4Settings& settings) {
    return json{{"addresses", writeTextList(settings.addresses)},
                {"subnetMasks", writeTextList(settings.subnetMasks)},
                {"includedRoutes", writeList(settings.includedRoutes, writeIPv4Route)},
                {"excludedRoutes", writeList(settings.excludedRoutes, writeIPv4Route)}};
}

// The four lists are required even when empty, which matches the writer: it puts out [] and leaves
// no key away. Their lengths are not compared with each other here.
std::optional<IPv4Settings> readIPv4Settings(const json& value) {
    if (!value.is_object() ||
        !hasOnlyKeys(value, {"addresses", "subnetMasks", "includedRoutes", "excludedRoutes"})) {
        return std::nullopt;
    }
    const auto routes = [](const json& list) { return readList(list, readIPv4Route); };
    IPv4Settings settings;
    if (!readRequired(value, "addresses", textList, settings.addresses) ||
        !readRequired(value, "subnetMasks", textList, settings.subnetMasks) ||
        !readRequired(value, "includedRoutes", routes, settings.includedRoutes) ||
        !readRequired(value, "excludedRoutes", routes, settings.excludedRoutes)) {
        return std::nullopt;
    }
    return settings;
}

json writeIPv6Settings(const IPv6Settings& settings) {
    // The prefix lengths are plain integers and convert to a JSON array directly; the text lists
    // must pass through writeText because they could hold invalid UTF-8.
    return json{{"addresses", writeTextList(settings.addresses)},
                {"networkPrefixLengths", settings.networkPrefixLengths},
                {"includedRoutes", writeList(settings.includedRoutes, writeIPv6Route)},
                {"excludedRoutes", writeList(settings.excludedRoutes, writeIPv6Route)}};
}

std::optional<IPv6Settings> readIPv6Settings(const json& value) {
    if (!value.is_object() ||
        !hasOnlyKeys(value, {"addresses", "networkPrefixLengths", "includedRoutes", "excludedRoutes"})) {
        return std::nullopt;
    }
    const auto routes = [](const json& list) { return readList(list, readIPv6Route); };
    IPv6Settings settings;
    if (!readRequired(value, "addresses", textList, settings.addresses) ||
        !readRequired(value, "networkPrefixLengths", intList, settings.networkPrefixLengths) ||
        !readRequired(value, "includedRoutes", routes, settings.includedRoutes) ||
        !readRequired(value, "excludedRoutes", routes, settings.excludedRoutes)) {
        return std::nullopt;
    }
    return settings;
}

json writeDNSSettings(const DNSSettings& settings) {
    json object{{"servers", writeTextList(settings.servers)}};
    // An unset list leaves the key out, while a set but empty one is written as [].
    // readDNSSettings keeps the two apart, so the difference survives a round trip.
    if (settings.matchDomains) object["matchDomains"] = writeTextList(*settings.matchDomains);
    return object;
}

std::optional<DNSSettings> readDNSSettings(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"servers", "matchDomains"})) return std::nullopt;
    DNSSettings settings;
    if (!readRequired(value, "servers", textList, settings.servers) ||
        !readOptional(value, "matchDomains", textList, settings.matchDomains)) {
        return std::nullopt;
    }
    return settings;
}

json writeNetworkSettings(const TunnelNetworkSettings& settings) {
    // The remote address is the one key that is written in every case. The others appear only when
    // set, and the reader takes a missing key as unset.
    json object{{"tunnelRemoteAddress", writeText(settings.tunnelRemoteAddress)}};
    if (settings.ipv4Settings) object["ipv4Settings"] = writeIPv4Settings(*settings.ipv4Settings);
    if (settings.ipv6Settings) object["ipv6Settings"] = writeIPv6Settings(*settings.ipv6Settings);
    if (settings.dnsSettings) object["dnsSettings"] = writeDNSSettings(*settings.dnsSettings);
    if (settings.mtu) object["mtu"] = *settings.mtu;
    return object;
}

std::optional<TunnelNetworkSettings> readNetworkSettings(const json& value) {
    if (!value.is_object() ||
        !hasOnlyKeys(value, {"tunnelRemoteAddress", "ipv4Settings", "ipv6Settings", "dnsSettings", "mtu"})) {
        return std::nullopt;
    }
    TunnelNetworkSettings settings;
    // An optional key that is present must still read. {"mtu":null} or a malformed ipv4Settings
    // fails the whole document instead of counting as absent.
    if (!readRequired(value, "tunnelRemoteAddress", readText, settings.tunnelRemoteAddress) ||
        !readOptional(value, "ipv4Settings", readIPv4Settings, settings.ipv4Settings) ||
        !readOptional(value, "ipv6Settings", readIPv6Settings, settings.ipv6Settings) ||
        !readOptional(value, "dnsSettings", readDNSSettings, settings.dnsSettings) ||
        !readOptional(value, "mtu", readInt, settings.mtu)) {
        return std::nullopt;
    }
    return settings;
}

// ---- provider protocol -------------------------------------------------------

json writeProviderValue(const ProviderValue& value) {
    // The tag is needed because JSON alone cannot tell the kinds apart: text, data and reals can
    // each be a plain string. Each case dereferences the accessor that belongs to the type just
    // tested, so the two must be changed together.
    switch (value.type()) {
        case ProviderValue::Type::integer:
            return json{{"type", "integer"}, {"value", *value.asInteger()}};
        case ProviderValue::Type::text:
            return json{{"type", "text"}, {"value", writeText(*value.asText())}};
        case ProviderValue::Type::data:
            return json{{"type", "data"}, {"value", encodeBase64(*value.asData())}};
        case ProviderValue::Type::boolean:
            return json{{"type", "boolean"}, {"value", *value.asBoolean()}};
        case ProviderValue::Type::real:
            return json{{"type", "real"}, {"value", realBits(*value.asReal())}};
    }
    // Reached only when type() matches no case. The result is null, which readProviderValue
    // refuses because it is not an object.
    return json{};
}

std::optional<ProviderValue> readProviderValue(const json& value) {
    // Two members, with both names found below, leave no room for an unknown key, so hasOnlyKeys
    // is not needed.
    if (!value.is_object() || value.size() != 2) return std::nullopt;
    const json* type = member(value, "type");
    const json* content = member(value, "value");
    if (type == nullptr || content == nullptr || !type->is_string()) return std::nullopt;
    const auto& tag = type->get_ref<const std::string&>();
    if (tag == "integer") {
        const auto v = readInt64(*content);
        if (!v) return std::nullopt;
        return ProviderValue::integer(*v);
    }
    if (tag == "text") {
        auto v = readText(*content);
        if (!v) return std::nullopt;
        return ProviderValue::text(std::move(*v));
    }
    if (tag == "data") {
        // get_ref raises a type error on anything but a string, so the kind is tested first.
        // Unlike text, data has one form for all bytes, the base64 string.
        if (!content->is_string()) return std::nullopt;
        auto v = decodeBase64(content->get_ref<const std::string&>());
        if (!v) return std::nullopt;
        return ProviderValue::data(std::move(*v));
    }
    if (tag == "boolean") {
        const auto v = readBool(*content);
        if (!v) return std::nullopt;
        return ProviderValue::boolean(*v);
    }
    if (tag == "real") {
        const auto v = readRealBits(*content);
        if (!v) return std::nullopt;
        return ProviderValue::real(*v);
    }
    // An unknown tag fails the value, and with it the dictionary that holds it.
    return std::nullopt;
}

// Keys may be any bytes, so the dictionary is a list of entries rather than
// a JSON object; entries come out in key order.
json writeDictionary(const ProviderDictionary& dictionary) {
    json list = json::array();
    for (const auto& [key, value] : dictionary) {
        list.push_back(json{{"key", writeText(key)}, {"value", writeProviderValue(value)}});
    }
    return list;
}

std::optional<ProviderDictionary> readDictionary(const json& value) {
    if (!value.is_array()) return std::nullopt;
    ProviderDictionary dictionary;
    for (const auto& entry : value) {
        if (!entry.is_object() || !hasOnlyKeys(entry, {"key", "value"})) return std::nullopt;
        std::string key;
        std::optional<ProviderValue> item;
        if (!readRequired(entry, "key", readText, key)) return std::nullopt;
        // The optional starts empty, so no ProviderValue has to exist before one is read.
        // readOptional accepts a missing key, and the test of `item` turns that into a failure,
        // which makes "value" required after all.
        if (!readOptional(entry, "value", readProviderValue, item) || !item) return std::nullopt;
        // parseStrict cannot see this repetition, since each entry is an object of its own with
        // one "key" member. A failed emplace reveals it, and the dictionary is refused rather than
        // one of the two values being lost.
        if (!dictionary.emplace(std::move(key), std::move(*item)).second) return std::nullopt;
    }
    return dictionary;
}

json writeProtocol(const TunnelProviderProtocol& protocol) {
    json object{{"providerBundleIdentifier", writeText(protocol.providerBundleIdentifier)},
                {"serverAddress", writeText(protocol.serverAddress)},
                {"disconnectOnSleep", protocol.disconnectOnSleep}};
    // No configuration leaves the key out, and an empty dictionary is written as []; readProtocol
    // tells them apart again.
    if (protocol.providerConfiguration) object["providerConfiguration"] = writeDictionary(*protocol.providerConfiguration);
    return object;
}

std::optional<TunnelProviderProtocol> readProtocol(const json& value) {
    if (!value.is_object() || !hasOnlyKeys(value, {"providerBundleIdentifier", "serverAddress", "disconnectOnSleep",
                                                   "providerConfiguration"})) {
        return std::nullopt;
    }
    TunnelProviderProtocol protocol;
    if (!readRequired(value, "providerBundleIdentifier", readText, protocol.providerBundleIdentifier) ||
        !readRequired(value, "serverAddress", readText, protocol.serverAddress) ||
        !readRequired(value, "disconnectOnSleep", readBool, protocol.disconnectOnSleep) ||
        !readOptional(value, "providerConfiguration", readDictionary, protocol.providerConfiguration)) {
        return std::nullopt;
    }
    return protocol;
}

// Only valid UTF-8 reaches the tree (writeText sees to that), so dumping
// cannot throw.
std::string dump(const json& document) { return document.dump(); }

// Joins the strict parse and one reader, and returns whatever optional type that reader has; the
// json{} in the signature is not evaluated. The tree dies on return, so a reader must give back
// values of its own, not references into it.
template <typename Read>
auto decodeWith(std::string_view text, Read read) -> decltype(read(json{})) {
    const auto document = parseStrict(text);
    if (!document) return std::nullopt;
    return read(*document);
}

}  // namespace detail

using namespace detail;

std::string encodeJSON(const TunnelNetworkSettings& settings) { return dump(writeNetworkSettings(settings)); }
std::string encodeJSON(const TunnelProviderProtocol& protocol) { return dump(writeProtocol(protocol)); }
std::string encodeJSON(const ProviderDictionary& dictionary) { return dump(writeDictionary(dictionary)); }

// The parameter named json hides the type of that name inside these decode functions, so the tree
// type cannot be named here; decodeWith deals with it instead.
std::optional<TunnelNetworkSettings> decodeTunnelNetworkSettingsJSON(std::string_view json) {
    return decodeWith(json, readNetworkSettings);
}

std::optional<TunnelProviderProtocol> decodeTunnelProviderProtocolJSON(std::string_view json) {
    return decodeWith(json, readProtocol);
}

std::optional<ProviderDictionary> decodeProviderDictionaryJSON(std::string_view json) {
    return decodeWith(json, readDictionary);
}

std::string encodeBase64(const Bytes& bytes) { return base64::encode(bytes); }

std::optional<Bytes> decodeBase64(std::string_view text) {
    // Only the canonical form: bits under the padding must be zero, or two
    // texts would decode alike.
    auto bytes = base64::decodeStrict(text);
    // Encoding the bytes again and comparing settles it. "/w==" and "/x==" differ only in bits
    // under the padding and both stand for the byte FF; encoding FF gives "/w==", so "/x==" is
    // refused.
    if (!bytes || base64::encode(*bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace zavo::netext
