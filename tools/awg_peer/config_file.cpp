/*
 * Turns the text of a configuration file into the body of a set request. Text with no [interface]
 * header, in any letter case, passes through; otherwise one pass over the lines tracks the current
 * section and translates each key through that section's table. Output gathers in two strings, one
 * per kind of section, and the interface lines are joined ahead of the peer lines, wherever the
 * sections stand in the file. The first bad line ends the pass with a numbered message and no
 * partial result.
 */
#include "config_file.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "zavo/awg/device_config.hpp"
#include "zavo/common/text.hpp"
#include "zavo/common/base64.hpp"

namespace zavo::awgpeer {

namespace {

// Sectioned keys and the protocol keys they become; keys marked as keys
// carry base64 that the protocol wants in hex.
struct KeyMapping {
    // Compared with a key that is already lower-cased, so an entry with a capital letter would
    // never match.
    const char* file;
    const char* protocol;
    bool base64Key;
};

const KeyMapping kInterfaceKeys[] = {
    {"privatekey", "private_key", true},
    {"listenport", "listen_port", false},
    {"fwmark", "fwmark", false},
    {"jc", "jc", false},
    {"jmin", "jmin", false},
    {"jmax", "jmax", false},
    {"s1", "s1", false},
    {"s2", "s2", false},
    {"s3", "s3", false},
    {"s4", "s4", false},
    {"h1", "h1", false},
    {"h2", "h2", false},
    {"h3", "h3", false},
    {"h4", "h4", false},
    {"i1", "i1", false},
    {"i2", "i2", false},
    {"i3", "i3", false},
    {"i4", "i4", false},
    {"i5", "i5", false},
    {"headerprotectionkey", "header_protection_key", true},
    {"contentpaddingaddition", "content_padding_addition", false},
    {"rekeyaftertime", "rekey_after_time", false},
    {"rekeytimeout", "rekey_timeout", false},
    {"rejectaftertime", "reject_after_time", false},
    {"keepalivetimeout", "keepalive_timeout", false},
    {"maxhandshakeattempts", "max_handshake_attempts", false},
    {"randomtrailers", "random_trailers", false},
    {"disablecookies", "disable_cookies", false},
};

// AllowedIPs has no entry here because one line of it can yield several output lines; the parser
// handles it before the lookup.
const KeyMapping kPeerKeys[] = {
    {"publickey", "public_key", true},
    {"presharedkey", "preshared_key", true},
    {"endpoint", "endpoint", false},
    {"persistentkeepalive", "persistent_keepalive_interval", false},
};

// Keys that belong to the interface's address set-up, not to the device.
const char* kIgnoredInterfaceKeys[] = {"address", "dns", "mtu", "table", "preup", "postup", "predown", "postdown",
                                       "saveconfig"};

}  // namespace

std::optional<std::string> setRequestFromFile(std::string_view text, std::string& error) {
    std::string lowered = text::asciiLower(text);
    // The whole text is searched, so a header that follows other lines still selects the sectioned
    // form, and those earlier lines are then refused as outside a section.
    if (lowered.find("[interface]") == std::string::npos) {
        // Already configuration-protocol text.
        std::string body(text);
        // Ends the last line if the file did not; an empty text stays empty.
        if (!body.empty() && body.back() != '\n') body += '\n';
        return body;
    }

    std::string interfaceLines;
    std::string peerLines;
    enum class Section { none, interface, peer } section = Section::none;
    std::size_t lineNumber = 0;
    for (std::string_view raw : text::split(text, '\n')) {
        // Counted before blank and comment lines are skipped, so messages give the position in the
        // file itself.
        ++lineNumber;
        // Without a '#', find returns npos and substr keeps the whole line. With one, the rest is
        // cut wherever it stands, even inside a value.
        std::string_view line = raw.substr(0, raw.find('#'));
        line = text::trimWhitespace(line);
        if (line.empty()) continue;
        const std::string lower = text::asciiLower(line);
        if (lower == "[interface]") {
            section = Section::interface;
            continue;
        }
        if (lower == "[peer]") {
            section = Section::peer;
            continue;
        }
        // Only the first '=' splits the line, so the '=' padding at the end of a base64 key stays
        // in the value.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || section == Section::none) {
            error = "line " + std::to_string(lineNumber) + ": expected key = value inside a section";
            return std::nullopt;
        }
        const std::string key = text::asciiLower(text::trimWhitespace(line.substr(0, eq)));
        const std::string_view value = text::trimWhitespace(line.substr(eq + 1));

        if (section == Section::peer && key == "allowedips") {
            for (std::string_view prefix : text::split(value, ',')) {
                prefix = text::trimWhitespace(prefix);
                if (!prefix.empty()) peerLines += "allowed_ip=" + std::string(prefix) + "\n";
            }
            continue;
        }
        // These names are skipped only under [Interface]; under [Peer] they reach the lookup and
        // fail as unknown keys.
        if (section == Section::interface &&
            std::any_of(std::begin(kIgnoredInterfaceKeys), std::end(kIgnoredInterfaceKeys),
                        [&](const char* k) { return key == k; })) {
            continue;
        }
        // The two arrays differ in length and so in type; spans give both branches a common one.
        const std::span<const KeyMapping> table =
            section == Section::interface ? std::span<const KeyMapping>(kInterfaceKeys) : std::span<const KeyMapping>(kPeerKeys);
        const auto mapping = std::find_if(table.begin(), table.end(), [&](const KeyMapping& m) { return key == m.file; });
        if (mapping == table.end()) {
            error = "line " + std::to_string(lineNumber) + ": unknown key " + std::string(key);
            return std::nullopt;
        }
        std::string converted(value);
        if (mapping->base64Key) {
            const auto bytes = base64::decodeStrict(value);
            // Valid base64 of another length is refused too. The message names the key but leaves
            // out its value.
            if (!bytes || bytes->size() != 32) {
                error = "line " + std::to_string(lineNumber) + ": " + key + " is not a base64 key";
                return std::nullopt;
            }
            converted = awg::toHex32(*bytes);
        }
        std::string& target = section == Section::interface ? interfaceLines : peerLines;
        target += std::string(mapping->protocol) + "=" + converted + "\n";
    }
    return interfaceLines + peerLines;
}

}  // namespace zavo::awgpeer
