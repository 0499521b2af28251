// Rewriting the device configuration's "endpoint=" lines to literal
// addresses before the configuration reaches the tunnel device, with the
// core's own DNS client for host names (sockets bound to the physical
// network, the two public resolvers in order).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/ip_address.hpp"

namespace zavo::bridge {

using Clock = std::chrono::steady_clock;

struct LookupResult {
    std::vector<net::IPAddress> addresses;
    std::string error;  // set when the lookup failed
};
// Looks a host name up (both families) before `deadline`.
using Lookup = std::function<LookupResult(const std::string& host, Clock::time_point deadline)>;

// The rewritten text, or nothing with `error` set.
std::optional<std::string> resolveEndpoints(std::string_view text, bool allowIPv6, const Lookup& lookup,
                                            std::string& error);

// The same with the physical-network lookup.
std::optional<std::string> resolveEndpointLines(std::string_view text, bool allowIPv6, std::string& error);

// The public resolvers the endpoint lookup asks, in order: 1.1.1.1 and
// 8.8.8.8 unless ZAVO_ENDPOINT_RESOLVERS (comma-separated) overrides them.
const std::vector<net::Endpoint>& endpointResolvers();
std::vector<net::Endpoint> endpointResolversFrom(const char* setting);

// One try against one resolver: A and AAAA queries over UDP (TCP when the
// answer is truncated), sockets bound with `bind` before they connect.
LookupResult lookupWithResolver(const std::string& host, const net::Endpoint& resolver,
                                Clock::time_point deadline, bool (*bind)(int));

}  // namespace zavo::bridge
