// A stored tunnel configuration (the "VPN preferences" entry an app owns),
// the status of its connection and the error a failed start leaves behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zavo/netext/provider_protocol.hpp"

namespace zavo::netext {

// Connection status, numbered as the apps expect: 0 invalid (no such
// configuration), 1 disconnected, 2 connecting, 3 connected, 4 reasserting,
// 5 disconnecting.
enum class VPNStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

// An error as the platform hands it to an app: a domain, a small code and a
// text to show.
struct PlatformError {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

struct TunnelConfiguration {
    // Chosen by the service when the configuration is first saved (a
    // lower-case UUID); empty in a configuration that was never saved.
    std::string identifier;
    std::string localizedDescription;
    bool enabled = false;
    std::optional<TunnelProviderProtocol> protocolConfiguration;

    friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

struct ConnectionInfo {
    VPNStatus status = VPNStatus::invalid;
    // Milliseconds since 1970 at which the tunnel became connected; set while
    // the status is connected or reasserting.
    std::optional<int64_t> connectedDate;
    // The error of the last start that failed or of a provider that gave up,
    // kept until the next start.
    std::optional<PlatformError> lastDisconnectError;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct ConfigurationWithStatus {
    TunnelConfiguration configuration;
    ConnectionInfo connection;

    friend bool operator==(const ConfigurationWithStatus&, const ConfigurationWithStatus&) = default;
};

}  // namespace zavo::netext
