/*
 * Turns a parsed profile into the key=value text that configures the userspace device: interface
 * settings first, then the peers, with keys in hex and endpoints as numeric addresses. build does
 * the whole job and gets its host lookups from the resolver it is handed. The other functions read
 * single parts of the same profile, such as addresses, DNS servers or the endpoints before lookup.
 * What cannot be used is reported by throwing a NativeRoutingError, so a caller gets a complete
 * result or none.
 */
#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>

#include "zavo/common/base64.hpp"
#include "zavo/common/text.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"

namespace zavo::AWGUserspaceConfigurationBuilder {

namespace {

// The lookup is exact, and callers here pass lower-case names. A key present without a value gives
// an empty string, which is not the same as nullopt.
std::optional<std::string> value(const AWGQuickConfiguration::Section& section, const std::string& key) {
    const auto it = section.find(key);
    if (it == section.end()) return std::nullopt;
    return it->second;
}

// Treats a key without a value as absent, so that no "key=" line with nothing after it is written.
std::optional<std::string> nonEmpty(const AWGQuickConfiguration::Section& section, const std::string& key) {
    auto v = value(section, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// A decimal integer as strtol-like conversions accept it: an optional sign,
// then digits only, nothing after.
std::optional<long long> decimal(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    long long result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    // Overflow shows up in ec, trailing text in end: "24x" stops at the x and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return result;
}

// Digits only, so signs and spaces are refused. 0 and 65535 both pass, 65536 does not.
std::optional<uint16_t> port16(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// An IPv6 address needs brackets to keep its own colons apart from the port's: 2001:db8::1 with
// 51820 becomes [2001:db8::1]:51820.
std::string formatEndpoint(const std::string& address, const std::string& port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
    return address + ":" + port;
}

}  // namespace

// Blocks the calling thread in getaddrinfo. A failed lookup gives nullopt, and the answers keep
// the order the system returned them in.
Resolver systemResolver() {
    return [](const std::string& host, const std::string& port,
              bool allowIPv6) -> std::optional<std::vector<ResolvedAddress>> {
        addrinfo hints{};
        hints.ai_family = allowIPv6 ? AF_UNSPEC : AF_INET;
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        addrinfo* answers = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &answers) != 0) return std::nullopt;
        std::vector<ResolvedAddress> result;
        for (auto* a = answers; a; a = a->ai_next) {
            // Bounds the copy below, whose length comes from the answer.
            if (!a->ai_addr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            ResolvedAddress r;
            std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
            r.length = a->ai_addrlen;
            result.push_back(r);
        }
        ::freeaddrinfo(answers);
        return result;
    };
}

// Pairs the profile's key with the device's. build writes the settings in this order and skips
// unset ones. The private key and listen port are missing here because build writes them itself.
const std::vector<std::pair<std::string, std::string>>& interfaceUAPIKeys() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"jc", "jc"},
        {"jmin", "jmin"},
        {"jmax", "jmax"},
        {"s1", "s1"},
        {"s2", "s2"},
        {"s3", "s3"},
        {"s4", "s4"},
        {"h1", "h1"},
        {"h2", "h2"},
        {"h3", "h3"},
        {"h4", "h4"},
        {"i1", "i1"},
        {"i2", "i2"},
        {"i3", "i3"},
        {"i4", "i4"},
        {"i5", "i5"},
        {"headerprotectionkey", "header_protection_key"},
        {"contentpaddingaddition", "content_padding_addition"},
        {"rekeyaftertime", "rekey_after_time"},
        {"rekeytimeout", "rekey_timeout"},
        {"rejectaftertime", "reject_after_time"},
        {"keepalivetimeout", "keepalive_timeout"},
        {"maxhandshakeattempts", "max_handshake_attempts"},
        {"randomtrailers", "random_trailers"},
        {"disablecookies", "disable_cookies"},
    };
    return table;
}

std::vector<std::string> split(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    for (const auto piece : text::split(*value, ',')) {
        const auto trimmed = text::trimWhitespace(piece);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// inet_pton is strict: short forms such as 10.1, brackets and host names all fail.
bool isNumericAddress(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The device text wants keys as 64 hex digits, while the profile holds base64. Anything that does
// not decode to exactly 32 bytes throws.
std::string hexKey(std::string_view base64Text) {
    const auto bytes = base64::decodeStrict(base64Text);
    if (!bytes || bytes->size() != 32) throw NativeRoutingError::invalidKey();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const uint8_t b : *bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// " Yes " becomes "1". A word not listed here goes back unchanged, spaces included, and is left to
// the reader of the text.
std::string uapiBoolean(const std::string& value) {
    const auto folded = text::asciiLower(text::trimWhitespace(value));
    if (folded == "1" || folded == "true" || folded == "on" || folded == "yes") return "1";
    if (folded == "0" || folded == "false" || folded == "off" || folded == "no") return "0";
    return value;
}

// Gives "address:port" with a numeric address. A host that is already numeric skips the resolver;
// otherwise the first usable answer wins. Errors carry the endpoint as the profile wrote it.
std::string resolveEndpoint(const std::string& endpoint, bool allowIPv6, const Resolver& resolver) {
    const auto fail = [&] { return NativeRoutingError::invalidEndpoint(endpoint); };
    std::string host;
    std::string port;
    const auto open = endpoint.find('[');
    const auto close = endpoint.find(']');
    if (!endpoint.empty() && endpoint.front() == '[' && close != std::string::npos) {
        // For "[::1]:51820" open is 0 and close is 4, so the host is "::1", the colon must be at 5
        // and the port starts at 6.
        host = endpoint.substr(open + 1, close > open ? close - open - 1 : 0);
        if (close <= open || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') throw fail();
        port = endpoint.substr(close + 2);
    } else {
        // The last colon splits off the port, so an unbracketed 2001:db8::1:51820 gives
        // 2001:db8::1 and 51820.
        const auto colon = endpoint.rfind(':');
        if (colon == std::string::npos) throw fail();
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
    }
    // Checked before the lookup, so a bad port costs no query. The port is passed on as text, not
    // as the parsed number.
    if (!port16(port)) throw fail();

    if (isNumericAddress(host)) {
        if (host.find(':') != std::string::npos && !allowIPv6) throw fail();
        return formatEndpoint(host, port);
    }

    // An empty resolver counts as a lookup without an answer.
    const auto answers = resolver ? resolver(host, port, allowIPv6) : std::nullopt;
    if (!answers || answers->empty()) throw fail();
    for (const auto& answer : *answers) {
        char buffer[1025] = {};
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&answer.address), answer.length, buffer, sizeof buffer,
                          nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string address(buffer);
        // getnameinfo can append a scope to a link-local address; fe80::1%eth0 is cut to fe80::1.
        if (const auto percent = address.find('%'); percent != std::string::npos) address.resize(percent);
        // The resolver was told about allowIPv6 too, but it is the caller's own function, so its
        // answers are filtered again.
        if (!allowIPv6 && address.find(':') != std::string::npos) continue;
        return formatEndpoint(address, port);
    }
    throw fail();
}

// Each entry must be "address/prefix"; one bad entry throws and discards the whole list.
std::vector<InterfaceAddress> interfaceAddresses(const AWGQuickConfiguration& parsed) {
    std::vector<InterfaceAddress> out;
    for (const auto& entry : split(value(parsed.interface, "address"))) {
        std::vector<std::string_view> pieces;
        const auto slash = entry.find('/');
        const std::string_view whole(entry);
        for (const auto piece : {whole.substr(0, slash), slash == std::string::npos ? std::string_view() : whole.substr(slash + 1)})
            if (!piece.empty()) pieces.push_back(piece);
        if (pieces.size() != 2) throw NativeRoutingError::invalidAddress(entry);
        // The colon decides the family and with it the limit: /64 passes for fd00::2 but not for
        // 10.0.0.2.
        const bool isIPv6 = pieces[0].find(':') != std::string_view::npos;
        const auto prefix = decimal(pieces[1]);
        if (!prefix || *prefix < 0 || *prefix > (isIPv6 ? 128 : 32)) throw NativeRoutingError::invalidAddress(entry);
        out.push_back({std::string(pieces[0]), static_cast<int>(*prefix), isIPv6});
    }
    return out;
}

// Entries that are not numeric addresses, such as search domains, are skipped without an error.
std::vector<std::string> dnsAddresses(const AWGQuickConfiguration& parsed) {
    std::vector<std::string> out;
    for (auto& entry : split(value(parsed.interface, "dns")))
        if (isNumericAddress(entry)) out.push_back(std::move(entry));
    return out;
}

// Lists keys and endpoints as the profile has them, with no lookup. Stricter than build: here
// every peer needs an endpoint, there one among them is enough.
std::string endpointTemplate(const AWGQuickConfiguration& parsed) {
    std::string out;
    for (const auto& peer : parsed.peers) {
        const auto key = value(peer, "publickey");
        if (!key) throw NativeRoutingError::invalidKey();
        out += "public_key=" + hexKey(*key) + "\n";
        const auto endpoint = nonEmpty(peer, "endpoint");
        if (!endpoint) throw NativeRoutingError::invalidEndpoint("");
        out += "endpoint=" + *endpoint + "\n";
    }
    return out;
}

// May block for as long as the resolver does, once for each peer whose endpoint is a host name.
BuiltConfiguration build(const AWGQuickConfiguration& parsed, bool allowIPv6Endpoint, const SplitTunnelPolicy& splitPolicy,
                         const Resolver& resolver) {
    MacProfileValidator::validate(parsed);
    const auto policy = splitPolicy.validated();

    std::vector<std::string> lines;
    const auto privateKey = value(parsed.interface, "privatekey");
    if (!privateKey) throw NativeRoutingError::invalidKey();
    lines.push_back("private_key=" + hexKey(*privateKey));
    if (const auto listenPort = nonEmpty(parsed.interface, "listenport")) lines.push_back("listen_port=" + *listenPort);
    for (const auto& [profileKey, deviceKey] : interfaceUAPIKeys()) {
        const auto v = nonEmpty(parsed.interface, profileKey);
        if (!v) continue;
        std::string written = *v;
        // Most values are copied as written; only the header protection key and the two switches
        // are converted.
        if (profileKey == "headerprotectionkey") {
            written = hexKey(*v);
        } else if (profileKey == "randomtrailers" || profileKey == "disablecookies") {
            written = uapiBoolean(*v);
        }
        lines.push_back(deviceKey + "=" + written);
    }
    // Belongs to the interface part, so it has to come before the first public_key, which opens a
    // peer's section.
    lines.push_back("replace_peers=true");

    // Allowed IPs: the same for every peer.
    std::vector<std::string> allowed;
    {
        // A DNS server that is also an included route is written once.
        std::set<std::string> seen;
        auto add = [&](const std::string& route) {
            if (seen.insert(route).second) allowed.push_back(route);
        };
        for (const auto& route : SplitTunnelCompiler::compile(policy).includedRoutes)
            add(route.address + "/" + std::to_string(route.prefixLength));
        // DNS servers get a host route of their own, so a split policy that leaves them out still
        // lets their traffic through the tunnel.
        for (const auto& dns : dnsAddresses(parsed))
            add(dns + (dns.find(':') != std::string::npos ? "/128" : "/32"));
        std::sort(allowed.begin(), allowed.end());
    }

    std::optional<std::string> resolvedEndpoint;
    for (const auto& peer : parsed.peers) {
        const auto publicKey = value(peer, "publickey");
        if (!publicKey) throw NativeRoutingError::invalidKey();
        lines.push_back("public_key=" + hexKey(*publicKey));
        for (const auto& route : allowed) lines.push_back("allowed_ip=" + route);
        if (const auto endpoint = nonEmpty(peer, "endpoint")) {
            auto resolved = resolveEndpoint(*endpoint, allowIPv6Endpoint, resolver);
            lines.push_back("endpoint=" + resolved);
            // Only the first endpoint is reported to the caller; later peers still get theirs in
            // the text.
            if (!resolvedEndpoint) resolvedEndpoint = std::move(resolved);
        }
        if (const auto keepalive = nonEmpty(peer, "persistentkeepalive"))
            lines.push_back("persistent_keepalive_interval=" + *keepalive);
        if (const auto psk = nonEmpty(peer, "presharedkey")) lines.push_back("preshared_key=" + hexKey(*psk));
    }
    // Also reached when the profile has no peers at all.
    if (!resolvedEndpoint) throw NativeRoutingError::invalidEndpoint("");

    BuiltConfiguration built;
    // The last line ends in a newline too. The text holds the private and preshared keys, so keep
    // it out of logs.
    for (const auto& line : lines) built.text += line + "\n";
    built.resolvedEndpoint = std::move(*resolvedEndpoint);
    return built;
}

}  // namespace zavo::AWGUserspaceConfigurationBuilder
