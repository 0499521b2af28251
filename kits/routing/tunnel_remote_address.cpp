/*
 * Turns a resolved "host:port" endpoint into tunnel settings that carry just the host. The form of
 * the text picks the address family: a bracketed host must be IPv6, anything else must be IPv4.
 * The port is checked and then dropped, and each failed check throws the same error.
 */
#include "zavo/routing/tunnel_remote_address.hpp"

#include <arpa/inet.h>

#include "zavo/common/text.hpp"

namespace zavo {

namespace {

constexpr const char* invalidEndpointText = "Адрес VPN-сервера не удалось преобразовать в IP-адрес для macOS.";

[[noreturn]] void refuse() { throw TunnelRemoteAddressError::invalidResolvedEndpoint(); }

bool parsesAs(int family, std::string_view host) {
    // inet_pton wants a NUL-terminated string; an embedded NUL must not cut
    // the text short and make a longer host look valid.
    if (host.find('\0') != std::string_view::npos) return false;
    const std::string text(host);
    // Sixteen bytes hold an IPv6 address, the larger of the two families; the parsed bytes are
    // discarded, as only validity matters.
    unsigned char buffer[16];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

std::string TunnelRemoteAddressError::errorDescription() const { return invalidEndpointText; }
const char* TunnelRemoteAddressError::what() const noexcept { return invalidEndpointText; }

namespace TunnelRemoteAddress {

netext::TunnelNetworkSettings networkSettings(std::string_view endpoint) {
    std::string_view host;
    std::string_view port;
    const std::size_t closing = endpoint.find(']');
    if (!endpoint.empty() && endpoint.front() == '[' && closing != std::string_view::npos) {
        host = endpoint.substr(1, closing - 1);
        const std::string_view rest = endpoint.substr(closing + 1);
        if (rest.empty() || rest.front() != ':') refuse();
        port = rest.substr(1);
        if (!parsesAs(AF_INET6, host)) refuse();
    } else {
        const auto parts = text::split(endpoint, ':');
        // A bare IPv6 address has more than one colon, so it fails here instead of having its last
        // group taken for a port.
        if (parts.size() != 2) refuse();
        host = parts[0];
        port = parts[1];
        if (!parsesAs(AF_INET, host)) refuse();
    }
    const auto portValue = text::parseSignedDecimal(port);
    if (!portValue || *portValue <= 0 || *portValue > 65535) refuse();
    // The host is copied as written, so "2001:DB8::5" keeps its capitals.
    return netext::TunnelNetworkSettings(std::string(host));
}

}  // namespace TunnelRemoteAddress

}  // namespace zavo
