/*
 * Turns a text of angle-bracket tags into a list of typed segments, then renders that list as the
 * bytes of one datagram. Parsing checks each tag, adds its length to a running total and gathers
 * error messages; it hands out a packet only if no message was gathered. Building walks the stored
 * tags in order and appends fixed bytes, random bytes, letters or digits, a timestamp or zeros. It
 * checks no sizes itself and relies on the limits that parsing has enforced.
 */
#include "zavo/awg/signature_packet.hpp"

#include <limits>

#include "zavo/awg/endian.hpp"
#include "zavo/awg/messages.hpp"

namespace zavo::awg {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views returned point into `text`, so the characters behind it must outlive them. Blank input
// gives an empty vector.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        // Trailing blanks end the scan with i equal to start; without this test they would add an
        // empty field.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A decimal length with an optional sign, as a standard integer reader takes
// it; negative values and values above a datagram are refused.
std::optional<std::size_t> length(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Catches a missing argument as well as a sign with no digits after it.
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Testing after every digit keeps v small, so a digit string of any length is refused
        // before the multiplication can overflow.
        if (v > kMaxDatagramSize) return std::nullopt;
    }
    // "-0" passes as zero, while "-1" is refused.
    if (negative && v != 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

std::optional<std::vector<uint8_t>> hexBytes(std::string_view text) {
    // The prefix is optional and matched in lower case only: "0X12" keeps its X, which nibble then
    // rejects.
    if (text.substr(0, 2) == "0x") text.remove_prefix(2);
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "de" gives 13 * 16 + 14 = 222, which is 0xde.
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace

SignaturePacketParseResult SignaturePacket::parse(std::string_view text) {
    SignaturePacket packet;
    packet.source_ = std::string(text);
    std::string errors;
    // Most failures record a message and let the loop go on, so one call can report several bad
    // tags, separated by "; ".
    auto fail = [&](const std::string& message) {
        if (!errors.empty()) errors += "; ";
        errors += message;
    };

    std::size_t pos = 0;
    for (;;) {
        // Text outside tags is skipped without an error.
        const std::size_t open = text.find('<', pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            fail("missing enclosing >");
            break;
        }
        // Moving pos before the tag is examined means that a `continue` below cannot meet the same
        // tag again.
        pos = close + 1;
        const auto parts = fields(text.substr(open + 1, close - open - 1));
        if (parts.empty()) {
            fail("empty tag");
            continue;
        }
        const std::string_view name = parts[0];
        // A missing argument becomes an empty view, which hexBytes and length both refuse; the t,
        // d and ds tags do not look at it.
        const std::string_view argument = parts.size() > 1 ? parts[1] : std::string_view();
        Tag tag{Kind::zeros, {}, 0};
        if (name == "b") {
            auto bytes = hexBytes(argument);
            if (!bytes) {
                fail("invalid hex in <b>");
                continue;
            }
            tag.kind = Kind::bytes;
            tag.count = bytes->size();
            tag.bytes = std::move(*bytes);
        } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
            const auto n = length(argument);
            if (!n) {
                fail("invalid length in <" + std::string(name) + ">");
                continue;
            }
            tag.kind = name == "r" ? Kind::random
                       : name == "rc" ? Kind::randomLetters
                       : name == "rd" ? Kind::randomDigits
                                      : Kind::zeros;
            tag.count = *n;
        } else if (name == "t") {
            tag.kind = Kind::timestamp;
            tag.count = 4;
        } else if (name == "d" || name == "ds") {
            // Data tags copy the payload, and signature packets carry none.
            tag.kind = Kind::zeros;
            tag.count = 0;
        } else {
            fail("unknown tag <" + std::string(name) + ">");
            continue;
        }
        packet.size_ += tag.count;
        // The check runs per tag and stops the parse, so the total cannot keep growing past the
        // limit.
        if (packet.size_ > kMaxDatagramSize) {
            fail("packet longer than a datagram");
            break;
        }
        packet.tags_.push_back(std::move(tag));
    }

    // There are three outcomes: an error, a packet, or neither when the text holds no tag at all.
    // Tags that add up to nothing, such as "<r 0>" or a lone "<d>", count as an error.
    SignaturePacketParseResult result;
    if (!errors.empty()) {
        result.error = errors;
    } else if (!packet.tags_.empty()) {
        if (packet.size_ == 0) {
            result.error = "packet would be empty";
        } else {
            result.packet = std::move(packet);
        }
    }
    return result;
}

std::vector<uint8_t> SignaturePacket::build(Random& random, uint32_t unixSeconds) const {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<uint8_t> out;
    out.reserve(size_);
    for (const Tag& tag : tags_) {
        const std::size_t start = out.size();
        switch (tag.kind) {
            case Kind::bytes:
                out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
                break;
            case Kind::random:
                // The buffer must grow before the view for fill is taken, since a resize may move
                // the storage and leave an older view dangling.
                out.resize(start + tag.count);
                random.fill(MutableByteView(out).subspan(start));
                break;
            case Kind::randomLetters:
                // 52 counts the letters without the terminating null of the array.
                for (std::size_t i = 0; i < tag.count; ++i) out.push_back(static_cast<uint8_t>(letters[random.uniform(52)]));
                break;
            case Kind::randomDigits:
                for (std::size_t i = 0; i < tag.count; ++i) out.push_back(static_cast<uint8_t>('0' + random.uniform(10)));
                break;
            case Kind::timestamp:
                out.resize(start + 4);
                storeBE32(out.data() + start, unixSeconds);
                break;
            case Kind::zeros:
                out.resize(start + tag.count, 0);
                break;
        }
    }
    return out;
}

}  // namespace zavo::awg
