// Signature packets (i1..i5): datagrams built from a tag string and sent
// before the junk of every initiation burst. Receivers never parse them.
//
// Grammar: the text is scanned for "<" and the next ">"; the text between is
// split on white space into a tag name and an optional argument (more fields
// are ignored, as is text outside tags). Tags:
//   <b HEX>  the bytes (optional "0x", even number of digits, at least one byte)
//   <r N>    N random bytes          <rc N>  N random letters [a-zA-Z]
//   <rd N>   N random digits [0-9]   <t>     BE32 of the Unix time in seconds
//   <d>      the data (none here)    <ds>    base64 of the data (none here)
//   <dz N>   N zero bytes (BE length of the data, which is empty)
// Unlike peers that accept them and fail later, we refuse negative lengths,
// packets longer than a datagram, and chains that would send an empty datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/awg/random.hpp"

namespace zavo::awg {

struct SignaturePacketParseResult;

class SignaturePacket {
public:
    static SignaturePacketParseResult parse(std::string_view text);

    const std::string& source() const { return source_; }
    std::size_t size() const { return size_; }
    // A fresh datagram: random and time tags change on every call.
    std::vector<uint8_t> build(Random& random, uint32_t unixSeconds) const;

    friend bool operator==(const SignaturePacket& a, const SignaturePacket& b) { return a.source_ == b.source_; }

private:
    enum class Kind { bytes, random, randomLetters, randomDigits, timestamp, zeros };
    struct Tag {
        Kind kind;
        std::vector<uint8_t> bytes;  // for Kind::bytes
        std::size_t count = 0;       // output length
    };
    std::string source_;
    std::vector<Tag> tags_;
    std::size_t size_ = 0;
};

struct SignaturePacketParseResult {
    std::optional<SignaturePacket> packet;  // absent with no error: the slot is cleared
    std::string error;                      // non-empty: the text is refused
};

}  // namespace zavo::awg
