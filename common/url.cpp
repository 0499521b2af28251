/*
 * Parses a URL into owned strings, using uriparser for the grammar and local code for decoding and
 * for the path. Input is checked and optionally percent-encoded, then parsed into pointer ranges,
 * which are copied out before the parser's data is freed. User, password, host and query items are
 * decoded, while path, query and fragment keep their escapes. Optional fields keep an absent
 * component apart from an empty one.
 */
#include "zavo/common/url.hpp"

#include <uriparser/Uri.h>

#include <memory>

namespace zavo::url {

namespace {

std::optional<std::string> rangeText(const UriTextRangeA& range) {
    // Null pointers mean the component is absent; two equal non-null pointers give an empty
    // string.
    if (range.first == nullptr || range.afterLast == nullptr) return std::nullopt;
    return std::string(range.first, range.afterLast);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits before decoding, so an escaped "&" or "=" stays part of a name or value. Only the first
// "=" separates: "a=b=c" gives the name "a" and the value "b=c".
std::vector<QueryItem> splitQuery(std::string_view query) {
    std::vector<QueryItem> items;
    // Without this return, an empty query would yield one item with an empty name.
    if (query.empty()) return items;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing "&" still yields a last, empty item.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            items.push_back({percentDecode(piece), std::nullopt});
        } else {
            items.push_back({percentDecode(piece.substr(0, eq)), percentDecode(piece.substr(eq + 1))});
        }
        start = end + 1;
    }
    return items;
}

std::string encodeNonASCII(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" is ASCII and is copied as it is, so existing escapes are not encoded twice.
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape such as "%4" or "%zz" is kept literally, and "+" is not
        // turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<int> URLComponents::portNumber() const {
    // Five digits give at most 99999, so the sum below cannot overflow an int. Leading zeros count
    // too, so "000443" is refused.
    if (!port || port->empty() || port->size() > 5) return std::nullopt;
    int value = 0;
    for (char c : *port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

std::optional<URLComponents> parse(std::string_view input, ParseOptions options) {
    // uriparser needs a NUL-free buffer that outlives the parse result.
    if (input.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text = options.allowNonASCII ? encodeNonASCII(input) : std::string(input);

    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
    // uri itself is on the stack, so only its members are freed. The guard is declared after text
    // and is destroyed before it, while the ranges still point at live memory.
    std::unique_ptr<UriUriA, void (*)(UriUriA*)> guard(&uri, [](UriUriA* u) { uriFreeUriMembersA(u); });

    URLComponents out;
    out.scheme = rangeText(uri.scheme);
    if (const auto userInfo = rangeText(uri.userInfo)) {
        // The split is done on the undecoded text, so an escaped colon (%3A) in the user name does
        // not end it.
        const std::size_t colon = userInfo->find(':');
        out.user = percentDecode(userInfo->substr(0, colon));
        if (colon != std::string::npos) out.password = percentDecode(userInfo->substr(colon + 1));
    }
    if (const auto host = rangeText(uri.hostText)) {
        out.host = percentDecode(*host);
        out.hostIsIPv6Literal = uri.hostData.ip6 != nullptr;
    } else if (uri.hostData.ipFuture.first != nullptr) {
        out.host = std::string(uri.hostData.ipFuture.first, uri.hostData.ipFuture.afterLast);
    }
    out.port = rangeText(uri.portText);
    // The path is the text between the authority (or the scheme when there
    // is none) and the query or fragment. It is cut from the text itself:
    // uriparser's segment list points empty segments at static storage.
    const char* const textBegin = text.c_str();
    const char* const textEnd = textBegin + text.size();
    auto inText = [&](const char* p) { return p != nullptr && p >= textBegin && p <= textEnd; };
    const char* pathBegin = textBegin;
    if (uri.hostText.first != nullptr && inText(uri.hostText.afterLast)) {
        pathBegin = inText(uri.portText.afterLast) ? uri.portText.afterLast : uri.hostText.afterLast;
        // The range of a bracketed host ends before its "]", so without a port the bracket has to
        // be stepped over here.
        if ((uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) && pathBegin < textEnd &&
            *pathBegin == ']') {
            ++pathBegin;
        }
    } else {
        if (inText(uri.scheme.afterLast)) pathBegin = uri.scheme.afterLast + 1;  // past ":"
        // An empty authority ("file:///x") is reported without positions.
        if (textEnd - pathBegin >= 2 && pathBegin[0] == '/' && pathBegin[1] == '/') {
            pathBegin += 2;
            while (pathBegin < textEnd && *pathBegin != '/' && *pathBegin != '?' && *pathBegin != '#') ++pathBegin;
        }
    }
    const char* pathEnd = textEnd;
    // The query is tested first because it comes before the fragment and therefore ends the path
    // when both are present.
    if (inText(uri.query.first)) {
        pathEnd = uri.query.first - 1;  // the "?"
    } else if (inText(uri.fragment.first)) {
        pathEnd = uri.fragment.first - 1;  // the "#"
    }
    // Guards the copy against a reversed range; the path stays empty if the positions do not line
    // up.
    if (pathBegin >= textBegin && pathBegin <= pathEnd && pathEnd <= textEnd) out.path.assign(pathBegin, pathEnd);
    out.query = rangeText(uri.query);
    out.fragment = rangeText(uri.fragment);
    if (out.query) out.queryItems = splitQuery(*out.query);
    return out;
}

}  // namespace zavo::url
