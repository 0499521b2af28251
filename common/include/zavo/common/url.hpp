// RFC 3986 URL components (uriparser underneath). One parser for every place
// that reads URLs typed or pasted by users, so all of them agree on what a
// scheme, host, port or query item is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::url {

struct QueryItem {
    std::string name;                  // percent-decoded
    std::optional<std::string> value;  // percent-decoded; absent for "?name" without "="
};

// Each optional component is absent when its delimiter is absent and present
// (possibly empty) when the delimiter is there: "a://h?" has an empty query.
struct URLComponents {
    std::optional<std::string> scheme;    // as written
    std::optional<std::string> user;      // percent-decoded
    std::optional<std::string> password;  // percent-decoded
    std::optional<std::string> host;      // percent-decoded; IPv6 literals without brackets
    bool hostIsIPv6Literal = false;
    std::optional<std::string> port;      // the digits as written (may be empty text)
    std::string path;                     // percent-encoded, as written
    std::optional<std::string> query;     // percent-encoded, as written
    std::optional<std::string> fragment;  // percent-encoded, as written
    std::vector<QueryItem> queryItems;    // from `query`, split at "&" and the first "="

    // The port as a number when it is present, all digits and at most 65535.
    std::optional<int> portNumber() const;
};

struct ParseOptions {
    // Percent-encode bytes >= 0x80 before parsing (an IRI typed by a user),
    // so that a host in a non-Latin script arrives decoded as UTF-8 text.
    bool allowNonASCII = false;
};

// Nothing when the text is not an RFC 3986 URI reference with a scheme-less
// or scheme-ful form the parser accepts.
std::optional<URLComponents> parse(std::string_view text, ParseOptions options = {});

std::string percentDecode(std::string_view text);

}  // namespace zavo::url
