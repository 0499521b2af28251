// The set request of the configuration protocol, applied to a configuration
// value. Keys, order and value formats follow the userspace protocol; unlike
// peers that apply a request line by line, nothing is committed here: the
// caller keeps the copy only when the whole request succeeded.
#include "zavo/awg/device_config.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::awg {

// Turns the text of a set request into changes on a DeviceConfig and judges the outcome as a
// whole. applySetRequest() starts with device keys, looked up in a table of small setters, and the
// first public_key line switches it to peer keys for the rest of the request. Settings that depend
// on each other are checked after the last line, so they may arrive in any order. An error can
// leave the passed configuration half changed. lastMinuteRekey() is separate: it takes a margin
// off the reject time, with the fallbacks 180 - (10 + 5) = 165 seconds, and returns zero when the
// margin is not smaller.
Duration Timing::lastMinuteRekey(Random& r) const {
    const Duration reject = pickSeconds(o_.rejectAfterTime, 180, r);
    const Duration margin = lowSeconds(o_.keepaliveTimeout, 10) + lowSeconds(o_.rekeyTimeout, 5);
    return reject > margin ? reject - margin : Duration::zero();
}

// Returns a pointer into peers, or null. Adding or erasing a peer can invalidate it, so callers
// copy the id before they erase.
PeerConfig* DeviceConfig::findPeer(const PublicKey& key) {
    const auto it = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.publicKey == key; });
    return it == peers.end() ? nullptr : &*it;
}

const PeerConfig* DeviceConfig::findPeer(const PublicKey& key) const {
    return const_cast<DeviceConfig*>(this)->findPeer(key);
}

// Empty when there is no private key, when it is zero or when the derivation fails.
std::optional<PublicKey> DeviceConfig::ownPublicKey() const {
    if (!privateKey || privateKey->isZero()) return std::nullopt;
    // Clamping is done on a copy, so the stored key stays as it was given and get() returns the
    // same text that was set.
    PrivateKey clamped = *privateKey;
    clampPrivateKey(clamped);
    PublicKey pub{};
    if (!publicKeyFor(clamped, pub)) return std::nullopt;
    return pub;
}

// Takes input of any length, despite the name; two lowercase digits come out per byte.
std::string toHex32(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half goes first: 0xaf gives 'a' from 10 and then 'f' from 15.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Wants exactly 64 digits, in either case, for 32 bytes. On a bad digit the bytes before it have
// already been written, so the output must not be used after a false result.
bool fromHex32(std::string_view text, MutableByteView out) {
    if (out.size() != 32 || text.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "a3" this is 10 * 16 + 3 = 163.
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

namespace {

// Accepts decimal digits alone, so a sign, a space or an empty text fails. max must be at least 9,
// or the subtraction in the range check would wrap.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
    // The largest 64-bit value has 20 digits, so longer text is refused even if it is mere leading
    // zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot overflow. With max 65535 and v 6553, digit 5
        // passes because 65530 / 10 is 6553; digit 6 fails because 65529 / 10 is 6552.
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// The boolean spellings of the userspace protocol.
std::optional<bool> parseBool(std::string_view text) {
    // The match is exact, so a mixed spelling such as "tRUE" falls through both lists and counts
    // as an error.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

ConfigResult invalid(std::string message) { return {kErrnoInvalid, std::move(message)}; }

// Limits the protocol leaves open and that would otherwise make timers
// overflow, never fire, or make keys expire before they are refreshed.
constexpr uint32_t kMaxTimerSeconds = 86400;
constexpr uint32_t kMaxHandshakeAttempts = 1000;
constexpr uint32_t kMaxKeepaliveSeconds = 65535;

// Returns an error text, or nothing when the range is acceptable. A zero range means the setting
// is not overridden, so it passes.
std::optional<std::string> checkTimerRange(const UintRange& r, const char* name, uint32_t max) {
    if (r.isZero()) return std::nullopt;
    // A range from 0 to 10 is refused because a draw from it could give 0, a timer with no delay.
    if (r.lo == 0) return std::string(name) + " must not start at 0";
    if (r.hi > max) return std::string(name) + " is too large";
    return std::nullopt;
}

// Checks each range by itself, then how rekey and reject time relate. It runs on the finished
// configuration, so it also covers values from earlier requests.
std::optional<std::string> checkTiming(const TimingOverrides& t) {
    if (auto e = checkTimerRange(t.rekeyAfterTime, "rekey_after_time", kMaxTimerSeconds)) return e;
    if (auto e = checkTimerRange(t.rekeyTimeout, "rekey_timeout", kMaxTimerSeconds)) return e;
    if (auto e = checkTimerRange(t.rejectAfterTime, "reject_after_time", kMaxTimerSeconds)) return e;
    if (auto e = checkTimerRange(t.keepaliveTimeout, "keepalive_timeout", kMaxTimerSeconds)) return e;
    if (auto e = checkTimerRange(t.maxHandshakeAttempts, "max_handshake_attempts", kMaxHandshakeAttempts)) return e;
    // Compares the highest rekey time with the lowest reject time, so no pair of draws can break
    // the order. With the reject time unset at 180, a rekey range of 100 to 179 passes and 100 to
    // 180 fails.
    const uint32_t rekeyHigh = t.rekeyAfterTime.isZero() ? 120 : t.rekeyAfterTime.hi;
    const uint32_t rejectLow = t.rejectAfterTime.isZero() ? 180 : t.rejectAfterTime.lo;
    if (rekeyHigh >= rejectLow) return std::string("rekey_after_time must stay below reject_after_time");
    return std::nullopt;
}

// Ties a key to its setter. A plain function pointer is enough, because the lambdas in the table
// capture nothing and the templates are ordinary functions.
struct DeviceKeyHandler {
    const char* key;
    // Returns an error message, or nothing on success.
    std::optional<std::string> (*apply)(DeviceConfig&, std::string_view value);
};

template <std::size_t I>
std::optional<std::string> setPadding(DeviceConfig& c, std::string_view v) {
    const auto n = parseUnsigned(v, 65535);
    if (!n) return "invalid s" + std::to_string(I + 1);
    c.obfuscation.padding[I] = static_cast<uint32_t>(*n);
    return std::nullopt;
}

// Checks the syntax of this one range; how the headers relate to each other is not looked at here.
template <std::size_t I>
std::optional<std::string> setHeader(DeviceConfig& c, std::string_view v) {
    const auto r = UintRange::parse(v);
    if (!r) return "invalid h" + std::to_string(I + 1);
    c.obfuscation.headers[I] = *r;
    return std::nullopt;
}

template <std::size_t I>
std::optional<std::string> setSignature(DeviceConfig& c, std::string_view v) {
    // The parser's own message is appended to the error, so the caller learns which part of the
    // packet text was wrong.
    auto parsed = SignaturePacket::parse(v);
    if (!parsed.error.empty()) return "invalid i" + std::to_string(I + 1) + ": " + parsed.error;
    c.obfuscation.signaturePackets[I] = std::move(parsed.packet);
    return std::nullopt;
}

// The field is a template argument, which gives each timing key its own function and lets it fit
// the table's pointer type.
template <UintRange TimingOverrides::*Field>
std::optional<std::string> setTiming(DeviceConfig& c, std::string_view v) {
    const auto r = UintRange::parse(v);
    if (!r) return std::string("invalid timing range");
    // Stored without a limit check, which checkTiming() does at the end. Setting the rekey time to
    // 200 and then the reject time to 300 works, although 200 is above the default of 180 in
    // between.
    c.timing.*Field = *r;
    return std::nullopt;
}

// Accepts the full 32-bit range and does not compare jmin with jmax.
template <uint32_t ObfuscationSettings::*Field>
std::optional<std::string> setJunk(DeviceConfig& c, std::string_view v) {
    const auto n = parseUnsigned(v, UINT32_MAX);
    if (!n) return std::string("invalid junk value");
    c.obfuscation.*Field = static_cast<uint32_t>(*n);
    return std::nullopt;
}

// Searched by name, so the order of entries has no effect. Setters change the configuration at
// once, and when a key is repeated the last line wins.
const DeviceKeyHandler kDeviceKeys[] = {
    {"private_key",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         PrivateKey key;
         if (!fromHex32(v, key)) return "invalid private_key";
         // A zero key is how a request removes the private key; it is stored as absent, not as a
         // key.
         if (key.isZero()) {
             c.privateKey.reset();
             return std::nullopt;
         }
         // Must be stored before the check that follows, because ownPublicKey() derives from the
         // stored key.
         c.privateKey = key;
         // A peer with our own public key would be ourselves.
         if (const auto own = c.ownPublicKey()) {
             if (PeerConfig* self = c.findPeer(*own)) {
                 // Copied out because self points into the list that erase_if() is about to
                 // rearrange.
                 const PeerId id = self->id;
                 c.allowedIPs.removePeer(id);
                 std::erase_if(c.peers, [&](const PeerConfig& p) { return p.id == id; });
             }
         }
         return std::nullopt;
     }},
    {"listen_port",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         const auto n = parseUnsigned(v, 65535);
         // Port 0 is accepted, and get() treats it as no configured port.
         if (!n) return "invalid listen_port";
         c.listenPort = static_cast<uint16_t>(*n);
         return std::nullopt;
     }},
    {"fwmark",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         const auto n = parseUnsigned(v, UINT32_MAX);
         if (!n) return "invalid fwmark";
         c.fwmark = static_cast<uint32_t>(*n);
         return std::nullopt;
     }},
    {"replace_peers",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         // There is no "false" form: a request that wants to keep its peers leaves the line out.
         if (v != "true") return "replace_peers takes only true";
         // nextPeerId is deliberately left alone here. If ids started over, commit() would take a
         // new peer for the old one with the same id and keep its session.
         c.peers.clear();
         c.allowedIPs.clear();
         return std::nullopt;
     }},
    {"jc", setJunk<&ObfuscationSettings::jc>},
    {"jmin", setJunk<&ObfuscationSettings::jmin>},
    {"jmax", setJunk<&ObfuscationSettings::jmax>},
    {"s1", setPadding<0>},
    {"s2", setPadding<1>},
    {"s3", setPadding<2>},
    {"s4", setPadding<3>},
    {"h1", setHeader<0>},
    {"h2", setHeader<1>},
    {"h3", setHeader<2>},
    {"h4", setHeader<3>},
    {"i1", setSignature<0>},
    {"i2", setSignature<1>},
    {"i3", setSignature<2>},
    {"i4", setSignature<3>},
    {"i5", setSignature<4>},
    {"header_protection_key",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         SymmetricKey key;
         if (!fromHex32(v, key)) return "invalid header_protection_key";
         // As with the private key, zero removes the setting.
         if (key.isZero()) {
             c.obfuscation.headerProtectionKey.reset();
         } else {
             c.obfuscation.headerProtectionKey = key;
         }
         return std::nullopt;
     }},
    {"content_padding_addition",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         const auto r = UintRange::parse(v);
         // The upper end is what counts, since any value in the range may be drawn. A range of
         // zero is accepted and get() then omits the line.
         if (!r || r->hi > kMaxDatagramSize) return "invalid content_padding_addition";
         c.obfuscation.contentPaddingAddition = *r;
         return std::nullopt;
     }},
    {"rekey_after_time", setTiming<&TimingOverrides::rekeyAfterTime>},
    {"rekey_timeout", setTiming<&TimingOverrides::rekeyTimeout>},
    {"reject_after_time", setTiming<&TimingOverrides::rejectAfterTime>},
    {"keepalive_timeout", setTiming<&TimingOverrides::keepaliveTimeout>},
    {"max_handshake_attempts", setTiming<&TimingOverrides::maxHandshakeAttempts>},
    {"random_trailers",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         const auto b = parseBool(v);
         if (!b) return "invalid random_trailers";
         c.obfuscation.randomTrailers = *b;
         return std::nullopt;
     }},
    {"disable_cookies",
     [](DeviceConfig& c, std::string_view v) -> std::optional<std::string> {
         const auto b = parseBool(v);
         if (!b) return "invalid disable_cookies";
         c.disableCookies = *b;
         return std::nullopt;
     }},
};

}  // namespace

// Changes config as it reads, and returns at the first error without undoing earlier lines. The
// errno value tells a malformed line or a full peer list from an invalid key or value.
ConfigResult applySetRequest(DeviceConfig& config, std::string_view body) {
    // Never goes back to false, so a device key after the first public_key line is refused as an
    // unknown peer key.
    bool peerMode = false;
    // Points into config.peers, so it is set anew at each public_key line and cleared whenever its
    // peer is erased.
    PeerConfig* peer = nullptr;   // the peer the following lines change
    bool ignorePeer = false;      // dummy (own key), removed, or update-only miss
    bool peerJustCreated = false;

    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        // The last line may lack its newline; pos then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(pos, end - pos);
        pos = end + 1;
        // Text after the empty line is not read, but the final checks below still run.
        if (line.empty()) break;  // the request ends at an empty line

        // Splits at the first '=', so a value may itself contain that character.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return {kErrnoProtocol, "line without '='"};
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);

        if (key == "public_key") {
            peerMode = true;
            PublicKey publicKey{};
            if (!fromHex32(value, publicKey)) return invalid("invalid public_key");
            peer = nullptr;
            ignorePeer = false;
            peerJustCreated = false;
            // Sees a private key set earlier in the same request. The private_key setter handles
            // the opposite case, where the peer was there before the key. Without a private key
            // the comparison is false.
            if (config.ownPublicKey() == publicKey) {
                ignorePeer = true;
                continue;
            }
            peer = config.findPeer(publicKey);
            if (peer == nullptr) {
                // The limit applies to new peers alone; existing ones can still be changed when
                // the list is full.
                if (config.peers.size() >= kMaxPeers) return {kErrnoNoBufferSpace, "too many peers"};
                PeerConfig fresh;
                // Ids keep rising and are not handed out again, which lets commit() tell a
                // returning key from the peer it replaced.
                fresh.id = config.nextPeerId++;
                fresh.publicKey = publicKey;
                config.peers.push_back(std::move(fresh));
                peer = &config.peers.back();
                peerJustCreated = true;
            }
            continue;
        }

        if (!peerMode) {
            const auto handler = std::find_if(std::begin(kDeviceKeys), std::end(kDeviceKeys),
                                              [&](const DeviceKeyHandler& h) { return key == h.key; });
            if (handler == std::end(kDeviceKeys)) return invalid("invalid UAPI device key: " + std::string(key));
            if (auto error = handler->apply(config, value)) return invalid(*error);
            continue;
        }

        // Handled ahead of the ignore branch, whose key list does not contain it and would refuse
        // it.
        if (key == "update_only") {
            if (value != "true") return invalid("update_only takes only true");
            // Takes back the peer that the public_key line just added. For a peer that existed
            // before, the line has no effect.
            if (peerJustCreated && peer != nullptr) {
                const PeerId id = peer->id;
                std::erase_if(config.peers, [&](const PeerConfig& p) { return p.id == id; });
                peer = nullptr;
                ignorePeer = true;
            }
            continue;
        }
        if (ignorePeer || peer == nullptr) {
            // Lines for our own key or a removed peer are read but ignored;
            // unknown keys still fail, as they would for a real peer.
            static const char* peerKeys[] = {"remove", "preshared_key", "endpoint", "persistent_keepalive_interval",
                                             "replace_allowed_ips", "allowed_ip", "protocol_version"};
            // The key alone is checked. Values of ignored lines are not parsed, so a malformed
            // endpoint passes here.
            if (std::none_of(std::begin(peerKeys), std::end(peerKeys), [&](const char* k) { return key == k; })) {
                return invalid("invalid UAPI peer key: " + std::string(key));
            }
            continue;
        }
        if (key == "remove") {
            if (value != "true") return invalid("remove takes only true");
            // erase_if() moves elements while it runs, so reading the id through peer inside the
            // predicate could give another peer's id.
            const PeerId id = peer->id;
            // Prefixes are stored outside the peer, under its id, and would outlive it if they
            // were not removed too.
            config.allowedIPs.removePeer(id);
            std::erase_if(config.peers, [&](const PeerConfig& p) { return p.id == id; });
            peer = nullptr;
            // The remaining lines up to the next public_key are then skipped instead of using a
            // null pointer.
            ignorePeer = true;
        } else if (key == "preshared_key") {
            // Decoded straight into the peer. A bad digit can leave a partly written key, but the
            // error ends the request and set() drops the copy.
            if (!fromHex32(value, peer->presharedKey)) return invalid("invalid preshared_key");
        } else if (key == "endpoint") {
            const auto endpoint = net::Endpoint::parse(value);
            if (!endpoint) return invalid("invalid endpoint (numeric address and port only)");
            peer->endpoint = *endpoint;
        } else if (key == "persistent_keepalive_interval") {
            const auto r = UintRange::parse(value);
            if (!r) return invalid("invalid persistent_keepalive_interval");
            // Zero passes and turns the keepalive off; 20 to 30 is fine, while 0 to 30 is refused.
            if (auto e = checkTimerRange(*r, "persistent_keepalive_interval", kMaxKeepaliveSeconds)) return invalid(*e);
            peer->persistentKeepalive = *r;
        } else if (key == "replace_allowed_ips") {
            if (value != "true") return invalid("replace_allowed_ips takes only true");
            // Clears what this peer holds so far, including prefixes from earlier lines of this
            // request, so it belongs before the allowed_ip lines that are to stay.
            config.allowedIPs.removePeer(peer->id);
        } else if (key == "allowed_ip") {
            // A leading '-' asks for removal and is cut off before parsing. The empty test comes
            // first because front() on an empty view is undefined.
            const bool removal = !value.empty() && value.front() == '-';
            const auto prefix = net::IPPrefix::parse(removal ? value.substr(1) : value);
            if (!prefix) return invalid("invalid allowed_ip");
            if (removal) {
                config.allowedIPs.remove(*prefix, peer->id);
            } else {
                config.allowedIPs.insert(*prefix, peer->id);
            }
        } else if (key == "protocol_version") {
            // Accepted for the sake of the protocol but not stored; get() prints the same fixed 1.
            if (value != "1") return invalid("invalid protocol_version");
        } else {
            return invalid("invalid UAPI peer key: " + std::string(key));
        }
    }

    // Runs on the resulting configuration even if the request touched only peers.
    if (auto error = config.obfuscation.validate()) return invalid(*error);
    if (auto error = checkTiming(config.timing)) return invalid(*error);
    return {};
}

}  // namespace zavo::awg
