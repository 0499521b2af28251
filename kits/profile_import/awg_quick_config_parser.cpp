// Quick-configuration parsing: one pass over the lines with a small state
// (current section, interface-seen flag, the peer being filled), then the
// checks of required values and key material in a fixed order, so the same
// broken profile always yields the same message.
#include <string>

#include "zavo/common/text.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/common/base64.hpp"

namespace zavo {

std::optional<std::string> AWGQuickConfiguration::endpointDescription() const {
    for (const auto& peer : peers) {
        if (const auto it = peer.find("endpoint"); it != peer.end()) return it->second;
    }
    return std::nullopt;
}

namespace AWGQuickConfigParser {

using KeySet = std::set<std::string, std::less<>>;

const KeySet& interfaceKeys() {
    static const KeySet keys{
        "privatekey", "listenport", "address", "dns", "mtu", "jc", "jmin", "jmax", "s1", "s2",
        "s3", "s4", "h1", "h2", "h3", "h4", "i1", "i2", "i3", "i4",
        "i5", "headerprotectionkey", "contentpaddingaddition", "rekeyaftertime", "rekeytimeout",
        "rejectaftertime", "keepalivetimeout", "maxhandshakeattempts", "randomtrailers", "disablecookies",
    };
    return keys;
}

const KeySet& peerKeys() {
    static const KeySet keys{"publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"};
    return keys;
}

const KeySet& repeatableKeys() {
    static const KeySet keys{"address", "dns", "allowedips"};
    return keys;
}

bool isValidKeyMaterial(std::string_view value) {
    const auto decoded = base64::decodeStrict(value);
    return decoded && decoded->size() == 32;
}

namespace {

using Section = AWGQuickConfiguration::Section;

enum class CurrentSection { none, interface, peer };

std::string normaliseLineEndings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Lower-case form of a key for the key-set lookup. Full Unicode lower-casing
// maps exactly one non-ASCII character onto ASCII: the Kelvin sign (U+212A)
// becomes "k". Every other non-ASCII character stays non-ASCII and can never
// match the (ASCII) key sets, so ASCII folding plus that one mapping accepts
// and refuses exactly the keys a full lower-casing would.
std::string lookupKey(std::string_view key) {
    static constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, kelvinSign.size()) == kelvinSign) {
            out.push_back('k');
            i += kelvinSign.size() - 1;
        } else {
            out.push_back(text::asciiLower(key[i]));
        }
    }
    return out;
}

// Stores a value into a section map: repeatable keys grow into a
// comma-separated list in input order, everything else is stored as is
// (replacing an earlier empty value of a repeatable key).
void merge(std::string value, const std::string& key, Section& section) {
    if (repeatableKeys().contains(key)) {
        const auto it = section.find(key);
        if (it != section.end() && !it->second.empty()) {
            it->second += ",";
            it->second += value;
            return;
        }
    }
    section[key] = std::move(value);
}

struct State {
    Section interface;
    std::vector<Section> peers;
    Section currentPeer;
    CurrentSection current = CurrentSection::none;
    bool interfaceSeen = false;

    // Closes the peer being filled; an empty one is not kept.
    void flushPeer() {
        if (currentPeer.empty()) return;
        peers.push_back(std::move(currentPeer));
        currentPeer.clear();
    }
};

void readKeyLine(std::string_view line, State& state) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) throw AWGProfileImportError::invalidLine("expected key=value");
    if (state.current == CurrentSection::none) throw AWGProfileImportError::invalidLine("expected section");

    const std::string_view key = text::trimWhitespace(line.substr(0, equals));
    std::string value(text::trimWhitespace(line.substr(equals + 1)));
    const std::string lookup = lookupKey(key);

    const bool inInterface = state.current == CurrentSection::interface;
    const KeySet& allowed = inInterface ? interfaceKeys() : peerKeys();
    Section& target = inInterface ? state.interface : state.currentPeer;
    if (!allowed.contains(lookup)) {
        throw AWGProfileImportError::unsupportedKey(inInterface ? "Interface" : "Peer", std::string(key));
    }
    if (!repeatableKeys().contains(lookup) && target.contains(lookup)) {
        throw AWGProfileImportError::ambiguousConfiguration();
    }
    merge(std::move(value), lookup, target);
}

void readLine(std::string_view rawLine, State& state) {
    std::string_view line = text::trimWhitespace(rawLine);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
        line = text::trimWhitespace(line.substr(0, hash));
    }
    if (line.empty()) return;

    // Headers are whole lines: "[ peer ]" is not one and fails as a key line.
    const std::string lower = text::asciiLower(line);
    if (lower == "[interface]") {
        if (state.interfaceSeen) throw AWGProfileImportError::ambiguousConfiguration();
        state.flushPeer();
        state.current = CurrentSection::interface;
        state.interfaceSeen = true;
        return;
    }
    if (lower == "[peer]") {
        if (!state.interfaceSeen) throw AWGProfileImportError::missingSection("Interface");
        if (state.current == CurrentSection::peer && state.currentPeer.empty()) {
            throw AWGProfileImportError::ambiguousConfiguration();
        }
        state.flushPeer();
        state.current = CurrentSection::peer;
        return;
    }
    readKeyLine(line, state);
}

bool hasValue(const Section& section, const std::string& key) {
    const auto it = section.find(key);
    return it != section.end() && !it->second.empty();
}

void checkRequiredValues(const State& state) {
    if (!hasValue(state.interface, "privatekey")) {
        throw AWGProfileImportError::missingRequiredValue("Interface", "PrivateKey");
    }
    if (!isValidKeyMaterial(state.interface.at("privatekey"))) {
        throw AWGProfileImportError::invalidKeyMaterial("PrivateKey");
    }
    if (state.peers.empty()) throw AWGProfileImportError::missingSection("Peer");
    for (const auto& peer : state.peers) {
        if (!hasValue(peer, "publickey")) throw AWGProfileImportError::missingRequiredValue("Peer", "PublicKey");
        if (!isValidKeyMaterial(peer.at("publickey"))) throw AWGProfileImportError::invalidKeyMaterial("PublicKey");
        // An empty pre-shared key means "none" and is left as written.
        if (hasValue(peer, "presharedkey") && !isValidKeyMaterial(peer.at("presharedkey"))) {
            throw AWGProfileImportError::invalidKeyMaterial("PresharedKey");
        }
        if (!hasValue(peer, "endpoint")) throw AWGProfileImportError::missingRequiredValue("Peer", "Endpoint");
    }
    if (hasValue(state.interface, "headerprotectionkey") &&
        !isValidKeyMaterial(state.interface.at("headerprotectionkey"))) {
        throw AWGProfileImportError::invalidKeyMaterial("HeaderProtectionKey");
    }
}

}  // namespace

AWGQuickConfiguration parse(std::string_view input) {
    if (input.size() > maximumProfileBytes) throw AWGProfileImportError::payloadTooLarge();
    // A profile is text. Bytes that are not UTF-8 cannot have come from a
    // text file or a QR code and must not travel on into stored documents.
    if (!text::isValidUTF8(input)) throw AWGProfileImportError::unsupportedPayload();

    const std::string normalised = normaliseLineEndings(input);
    const std::string_view trimmed = text::trimWhitespace(normalised);
    if (trimmed.empty()) throw AWGProfileImportError::emptyPayload();

    State state;
    for (const std::string_view line : text::split(trimmed, '\n')) readLine(line, state);

    if (state.current == CurrentSection::peer && state.currentPeer.empty()) {
        throw AWGProfileImportError::ambiguousConfiguration();
    }
    state.flushPeer();
    if (!state.interfaceSeen) throw AWGProfileImportError::missingSection("Interface");

    checkRequiredValues(state);

    AWGQuickConfiguration configuration;
    configuration.rawConfiguration.reserve(trimmed.size() + 1);
    configuration.rawConfiguration.append(trimmed);
    configuration.rawConfiguration.push_back('\n');
    configuration.interface = std::move(state.interface);
    configuration.peers = std::move(state.peers);
    return configuration;
}

}  // namespace AWGQuickConfigParser

}  // namespace zavo
