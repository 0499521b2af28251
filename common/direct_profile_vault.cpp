/*
 * Turns vault requests and replies into flat byte messages and back. A text travels as a four-byte
 * big-endian length followed by its bytes, and the decoders read the fields in exactly the order
 * the encoders write them, so both sides must change together. Decoding yields nothing for an
 * oversized message, an unknown selector or flag, a wrong argument count, invalid UTF-8 or
 * left-over bytes. A reply does not name its selector, so decodeReply needs it from the caller.
 */
#include "zavo/common/direct_profile_vault.hpp"

#include "zavo/common/text.hpp"

namespace zavo::DirectProfileVault {

namespace {

using Bytes = std::vector<std::uint8_t>;

// "ab" becomes 00 00 00 02 61 62.
void putText(Bytes& out, std::string_view value) {
    const auto length = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), value.begin(), value.end());
}

// Reads fields front to back; every read checks the bytes left first.
class Reader {
public:
    // Holds a view, not a copy, so the caller's bytes must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> byte() {
        if (bytes_.empty()) return std::nullopt;
        const auto value = bytes_[0];
        bytes_ = bytes_.subspan(1);
        return value;
    }
    // Consumes nothing when too few bytes are left. The width may be at most 8, or the first bytes
    // would shift out of the result.
    std::optional<std::uint64_t> big(std::size_t width) {
        if (bytes_.size() < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes_[i];
        }
        bytes_ = bytes_.subspan(width);
        return value;
    }
    std::optional<std::string> text() {
        const auto length = big(4);
        // The claimed length is compared with what is really left before the string is built, so a
        // length of 0xFFFFFFFF in a short message causes no large allocation.
        if (!length || *length > bytes_.size()) return std::nullopt;
        std::string value(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::size_t>(*length));
        bytes_ = bytes_.subspan(static_cast<std::size_t>(*length));
        if (!zavo::text::isValidUTF8(value)) return std::nullopt;
        return value;
    }
    bool done() const { return bytes_.empty(); }

private:
    std::span<const std::uint8_t> bytes_;
};

// A new selector needs its count here and a wider range check in decodeRequest.
std::size_t argumentCount(Selector selector) {
    switch (selector) {
    case Selector::version: return 0;
    case Selector::store: return 2;
    case Selector::remove: return 1;
    }
    return 0;
}

}  // namespace

Bytes encode(const Request& request) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(request.selector));
    out.push_back(static_cast<std::uint8_t>(request.arguments.size()));
    for (const auto& argument : request.arguments) {
        putText(out, argument);
    }
    return out;
}

Bytes encode(const Reply& reply) {
    Bytes out;
    // Bit 0 announces a text and bit 1 an error, with the text first when both are set. The flag
    // keeps an absent text distinct from an empty one, which is sent as length 0.
    out.push_back(static_cast<std::uint8_t>((reply.text ? 1 : 0) | (reply.error ? 2 : 0)));
    if (reply.text) {
        putText(out, *reply.text);
    }
    if (reply.error) {
        putText(out, reply.error->domain());
        // A negative code travels as two's complement: -1 is eight FF bytes, and decodeReply casts
        // it back.
        const auto code = static_cast<std::uint64_t>(reply.error->code());
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(code >> shift));
        }
        putText(out, reply.error->localizedDescription());
    }
    return out;
}

std::optional<Request> decodeRequest(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumMessageBytes) return std::nullopt;
    Reader reader(bytes);
    const auto selector = reader.byte();
    const auto count = reader.byte();
    // The range check has to come before the cast, so that only known selectors reach
    // argumentCount.
    if (!selector || !count || *selector < 1 || *selector > 3) return std::nullopt;
    Request request{static_cast<Selector>(*selector), {}};
    if (*count != argumentCount(request.selector)) return std::nullopt;
    for (std::size_t i = 0; i < *count; ++i) {
        auto argument = reader.text();
        if (!argument) return std::nullopt;
        request.arguments.push_back(std::move(*argument));
    }
    if (!reader.done()) return std::nullopt;
    return request;
}

std::optional<Reply> decodeReply(std::span<const std::uint8_t> bytes, Selector selector) {
    if (bytes.size() > maximumMessageBytes) return std::nullopt;
    Reader reader(bytes);
    const auto flags = reader.byte();
    if (!flags || *flags > 3) return std::nullopt;
    Reply reply;
    if (*flags & 1) {
        reply.text = reader.text();
        if (!reply.text) return std::nullopt;
    }
    if (*flags & 2) {
        auto domain = reader.text();
        const auto code = reader.big(8);
        auto message = reader.text();
        // The three reads run even if an earlier one failed and left the reader in the wrong
        // place. That does no harm, since one failure discards them all.
        if (!domain || !code || !message) return std::nullopt;
        reply.error.emplace(std::move(*domain), static_cast<std::int64_t>(*code), std::move(*message));
    }
    if (!reader.done()) return std::nullopt;
    // Well-formed bytes must also fit the question: version needs a text and no error, remove may
    // carry an error or nothing but no text, and store accepts any combination.
    switch (selector) {
    case Selector::version:
        if (!reply.text || reply.error) return std::nullopt;
        break;
    case Selector::remove:
        if (reply.text) return std::nullopt;
        break;
    case Selector::store:
        break;
    }
    return reply;
}

}  // namespace zavo::DirectProfileVault
