/*
 * Frames handshake messages as datagrams, recognises incoming datagrams and chooses sizes for
 * padding and junk. A framed handshake is a random prefix, the message and an optional random
 * trailer; with a header protection key the message is also XORed with a ChaCha20 keystream whose
 * nonce is the start of the datagram. frameHandshake builds this layout, while classify finds the
 * message and unmasks it in place. Both ends need matching settings, and validate checks the rules
 * that classify depends on.
 */
#include "zavo/awg/obfuscation.hpp"

#include <algorithm>

#include "zavo/awg/endian.hpp"

namespace zavo::awg {

namespace {

// Keystream bytes [0, length) for a datagram's nonce; length <= 192.
void keystream(const SymmetricKey& key, ByteView nonce, uint8_t* out, std::size_t length) {
    std::array<uint8_t, 64> block{};
    // Each block covers 64 bytes under its own counter: a length of 148 takes blocks 0, 1 and the
    // first 20 bytes of block 2.
    for (uint32_t counter = 0; length > 0; ++counter) {
        chacha20Block(key, counter, nonce, block);
        const std::size_t n = std::min<std::size_t>(length, block.size());
        std::copy_n(block.begin(), n, out);
        out += n;
        length -= n;
    }
    secureWipe(block.data(), block.size());
}

const char* kKindNames[] = {"initiation", "response", "cookie reply", "transport"};

}  // namespace

// Fixed size of a handshake message, but just the header size for transport, whose payload varies.
std::size_t messageSize(MessageKind kind) {
    switch (kind) {
        case MessageKind::initiation:
            return kInitiationSize;
        case MessageKind::response:
            return kResponseSize;
        case MessageKind::cookieReply:
            return kCookieReplySize;
        case MessageKind::transport:
            return kTransportHeaderSize;
    }
    return 0;
}

// Returns the first problem as text, or nullopt when the settings are usable. Names in the text
// count from 1, so headers[0] is reported as h1.
std::optional<std::string> ObfuscationSettings::validate() const {
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = a + 1; b < 4; ++b) {
            // classify tells kinds apart by the range that the type value falls in, so a value
            // shared by two ranges would be ambiguous.
            if (headers[a].overlaps(headers[b])) {
                return "header ranges h" + std::to_string(a + 1) + " and h" + std::to_string(b + 1) + " overlap";
            }
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto kind = static_cast<MessageKind>(i);
        const std::size_t smallest = kind == MessageKind::transport ? kMinTransportSize : messageSize(kind);
        if (padding[i] + smallest > kMaxDatagramSize) {
            return "s" + std::to_string(i + 1) + " makes the " + kKindNames[i] + " longer than a datagram";
        }
        // The nonce is read from the first bytes of the datagram. A shorter prefix would put
        // message bytes into the nonce, and masking them would leave the receiver with a different
        // nonce.
        if (headerProtectionKey && padding[i] < kHeaderProtectionNonceLength) {
            return "header protection needs s" + std::to_string(i + 1) + " of at least 12";
        }
    }
    if (jmax < jmin) return "jmax is below jmin";
    if (jmax > kMaxDatagramSize) return "jmax is longer than a datagram";
    if (jc > 0 && jmax == 0) return "junk packets need a size (jmin/jmax)";
    return std::nullopt;
}

bool operator==(const ObfuscationSettings& a, const ObfuscationSettings& b) {
    // Compares presence first; if both keys are absent, the second test stops before either
    // optional is dereferenced.
    const bool keysEqual = a.headerProtectionKey.has_value() == b.headerProtectionKey.has_value() &&
                           (!a.headerProtectionKey || a.headerProtectionKey->bytes == b.headerProtectionKey->bytes);
    return a.jc == b.jc && a.jmin == b.jmin && a.jmax == b.jmax && a.padding == b.padding && a.headers == b.headers &&
           a.signaturePackets == b.signaturePackets && keysEqual &&
           a.contentPaddingAddition == b.contentPaddingAddition && a.randomTrailers == b.randomTrailers;
}

void fillPrefix(Random& random, MutableByteView prefix) { random.fill(prefix); }

// XOR undoes itself, so the same call masks on sending and unmasks on receipt. The keystream
// starts at the message's first byte whatever the offset. Without a key, or if the range does not
// fit, the datagram stays unchanged.
void applyHeaderProtection(const ObfuscationSettings& settings, MutableByteView datagram, std::size_t offset,
                           std::size_t length) {
    if (!settings.headerProtectionKey || datagram.size() < kHeaderProtectionNonceLength ||
        offset + length > datagram.size()) {
        return;
    }
    std::array<uint8_t, kInitiationSize> stream{};
    length = std::min(length, stream.size());
    keystream(*settings.headerProtectionKey, datagram.first(kHeaderProtectionNonceLength), stream.data(), length);
    for (std::size_t i = 0; i < length; ++i) datagram[offset + i] ^= stream[i];
}

std::vector<uint8_t> frameHandshake(const ObfuscationSettings& settings, Random& random, MessageKind kind,
                                    ByteView message, uint32_t udpWindow) {
    const std::size_t prefix = settings.prefix(kind);
    const std::size_t base = prefix + message.size();
    std::size_t trailer = 0;
    // Stays below the window: with a prefix of 20, a message of 100 and a window of 500, base is
    // 120, the trailer 0 to 379 and the datagram at most 499 bytes.
    if (settings.randomTrailers && udpWindow > base) trailer = random.uniform(udpWindow - base);
    std::vector<uint8_t> out(base + trailer);
    fillPrefix(random, MutableByteView(out).first(prefix));
    std::copy(message.begin(), message.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix));
    // Needs the prefix filled already, since the nonce comes from it. The trailer is outside the
    // masked range.
    applyHeaderProtection(settings, out, prefix, message.size());
    if (trailer > 0) random.fill(MutableByteView(out).subspan(base));
    return out;
}

// Length to encrypt for an IP packet of ipLength bytes, never less than ipLength. Configured
// padding comes first, then random trailers, then rounding up to 16 bytes; an ipLength of 0 is a
// keepalive.
std::size_t transportPlaintextLength(const ObfuscationSettings& settings, Random& random, std::size_t ipLength,
                                     std::size_t mtu, uint32_t udpWindow) {
    if (ipLength == 0 && settings.contentPaddingAddition.isZero() && !settings.randomTrailers) return 0;
    // A length above the MTU is reduced to its remainder, so padding is worked out for the last
    // MTU-sized piece.
    const std::size_t wrapped = (mtu != 0 && ipLength > mtu) ? ipLength % mtu : ipLength;
    if (!settings.contentPaddingAddition.isZero()) {
        std::size_t add = settings.contentPaddingAddition.pick(random);
        if (mtu != 0) add = std::min(add, mtu > wrapped ? mtu - wrapped : 0);
        return ipLength + add;
    }
    if (settings.randomTrailers) {
        const std::size_t used = ipLength + kMinTransportSize + settings.prefix(MessageKind::transport);
        return ipLength + (udpWindow > used ? random.uniform(udpWindow - used) : 0);
    }
    if (ipLength == 0) return 0;
    // With an MTU of 1420, 100 bytes become 112, while 1415 would round to 1424 and is capped at
    // 1420.
    std::size_t padded = (wrapped + 15) & ~std::size_t{15};
    if (mtu != 0) padded = std::min(padded, mtu);
    return ipLength + (padded > wrapped ? padded - wrapped : 0);
}

std::size_t pickJunkSize(const ObfuscationSettings& settings, Random& random) {
    if (settings.jmax <= settings.jmin) return settings.jmin;
    // uniform excludes its bound: jmin 40 and jmax 70 give sizes from 40 to 69.
    return settings.jmin + random.uniform(settings.jmax - settings.jmin);
}

// Changes the datagram on a match by unmasking the header or message in place, so it must run once
// per datagram. The result excludes the prefix and, for handshake kinds, the trailer.
std::optional<Classified> classify(const ObfuscationSettings& settings, MutableByteView datagram) {
    const std::size_t n = datagram.size();
    if (n < kMinTransportSize) return std::nullopt;

    // Stays zero without a key, so the XOR in typeAt changes nothing. Four keystream bytes are
    // enough to test a type before unmasking more.
    std::array<uint8_t, 4> typeMask{};
    if (settings.headerProtectionKey && n >= kHeaderProtectionNonceLength) {
        keystream(*settings.headerProtectionKey, datagram.first(kHeaderProtectionNonceLength), typeMask.data(), 4);
    }
    auto typeAt = [&](std::size_t offset) {
        uint8_t raw[4];
        for (std::size_t i = 0; i < 4; ++i) raw[i] = datagram[offset + i] ^ typeMask[i];
        return loadLE32(raw);
    };

    for (MessageKind kind : {MessageKind::initiation, MessageKind::response, MessageKind::cookieReply}) {
        const std::size_t offset = settings.prefix(kind);
        const std::size_t size = messageSize(kind);
        const bool sizeFits = n == offset + size || (settings.randomTrailers && n > offset + size);
        // The size test must come first, because it guarantees that typeAt reads inside the
        // datagram.
        if (sizeFits && settings.headers[static_cast<std::size_t>(kind)].contains(typeAt(offset))) {
            applyHeaderProtection(settings, datagram, offset, size);
            return Classified{kind, offset, size};
        }
    }
    const std::size_t offset = settings.prefix(MessageKind::transport);
    if (n >= offset + kMinTransportSize && settings.headers[3].contains(typeAt(offset))) {
        applyHeaderProtection(settings, datagram, offset, kTransportHeaderSize);
        return Classified{MessageKind::transport, offset, n - offset};
    }
    return std::nullopt;
}

}  // namespace zavo::awg
