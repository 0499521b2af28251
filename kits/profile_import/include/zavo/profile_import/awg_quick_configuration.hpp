// A parsed AmneziaWG/WireGuard quick-configuration profile and its parser.
//
// The parser is strict about structure (sections, duplicates, allowed keys,
// key material) and lenient about spelling (keys match case-insensitively,
// blanks around keys and values are ignored). Values are not interpreted
// beyond the key-material checks; MacProfileValidator and the device
// configuration builder judge addresses, ports and numbers.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/profile_import/awg_profile_import_error.hpp"

namespace zavo {

struct AWGQuickConfiguration {
    using Section = std::map<std::string, std::string>;

    // The input after line-ending normalisation and trimming, plus one "\n";
    // comments and the user's spelling of keys are kept.
    std::string rawConfiguration;
    // Lower-case key -> value as written (trimmed). Repeatable keys hold a
    // comma-joined list in input order.
    Section interface;
    std::vector<Section> peers;

    // The endpoint of the first peer (in order) that has one.
    std::optional<std::string> endpointDescription() const;

    friend bool operator==(const AWGQuickConfiguration&, const AWGQuickConfiguration&) = default;
};

namespace AWGQuickConfigParser {

// Largest accepted profile, in UTF-8 bytes (inclusive).
inline constexpr std::size_t maximumProfileBytes = 262'144;

// Parses one profile; throws AWGProfileImportError. Pure and thread-safe.
AWGQuickConfiguration parse(std::string_view text);

// The only keys allowed in the interface and peer sections, and the keys
// that may repeat within one section (lower case).
const std::set<std::string, std::less<>>& interfaceKeys();
const std::set<std::string, std::less<>>& peerKeys();
const std::set<std::string, std::less<>>& repeatableKeys();

// Standard padded base64 that decodes to exactly 32 bytes.
bool isValidKeyMaterial(std::string_view value);

}  // namespace AWGQuickConfigParser

}  // namespace zavo
