// Turns the VPN server's resolved endpoint ("address:port", an IPv6 address in
// brackets) into the tunnel network settings the service applies, whose
// remote address must be a literal IP address.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "zavo/netext/network_settings.hpp"

namespace zavo {

class TunnelRemoteAddressError : public std::exception {
public:
    enum class Case { invalidResolvedEndpoint };

    static TunnelRemoteAddressError invalidResolvedEndpoint() {
        return TunnelRemoteAddressError(Case::invalidResolvedEndpoint);
    }

    explicit TunnelRemoteAddressError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const TunnelRemoteAddressError& a, const TunnelRemoteAddressError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Case kind_;
};

namespace TunnelRemoteAddress {

// Settings whose tunnel remote address is the endpoint's host, exactly as
// written (without brackets); nothing else is set. Throws
// TunnelRemoteAddressError for anything but an IPv4 or bracketed IPv6 address
// with a port from 1 to 65535.
netext::TunnelNetworkSettings networkSettings(std::string_view resolvedEndpoint);

}  // namespace TunnelRemoteAddress

}  // namespace zavo
