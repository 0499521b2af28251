// The vault's calls as bytes: the three selectors of the profile vault with
// their arguments, and their replies, carried as the payload of one call on
// the local service transport. Both deliverables encode and decode with this
// file; decoding is strict (exact field counts, lengths inside the message,
// UTF-8 text, nothing left over) and never throws.
//
// Request: selector (1 byte), argument count (1 byte), then each argument as
// a 4-byte big-endian length and its UTF-8 bytes.
// Reply: presence flags (1 byte: 1 text, 2 error), the text as above, then the
// error as domain text, 8-byte big-endian two's-complement code and message
// text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/direct_vpn_contract.hpp"

namespace zavo::DirectProfileVault {

enum class Selector : std::uint8_t {
    version = 1,  // versionWithReply:       () -> text
    store = 2,    // store:identifier:withReply: (profile text, identifier) -> account or error
    remove = 3,   // remove:withReply:       (account) -> error or nothing
};

// Largest message either way: the parser's largest profile plus room for the
// other fields. The service judges the profile's own limit itself, so a text
// just over it still gets the service's answer.
inline constexpr std::size_t maximumMessageBytes = 262'144 + 4'096;

struct Request {
    Selector selector = Selector::version;
    std::vector<std::string> arguments;

    static Request version() { return {Selector::version, {}}; }
    static Request store(std::string profile, std::string identifier) {
        return {Selector::store, {std::move(profile), std::move(identifier)}};
    }
    static Request remove(std::string account) { return {Selector::remove, {std::move(account)}}; }

    friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
    std::optional<std::string> text;
    std::optional<DomainError> error;

    friend bool operator==(const Reply&, const Reply&) = default;
};

std::vector<std::uint8_t> encode(const Request& request);
std::vector<std::uint8_t> encode(const Reply& reply);

// Nothing when the bytes are not a well-formed request (unknown selector or
// the wrong number of arguments for it included).
std::optional<Request> decodeRequest(std::span<const std::uint8_t> bytes);
// Nothing when the bytes are not a well-formed reply to `selector`: a version
// reply carries a text and no error, a remove reply no text.
std::optional<Reply> decodeReply(std::span<const std::uint8_t> bytes, Selector selector);

}  // namespace zavo::DirectProfileVault
