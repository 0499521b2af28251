// The routing core as the adapter drives it: the calls of its C interface,
// one to one. The real one (makeZavoRoutingCore, library zavo_tunnel_core)
// calls the statically linked core; unit tests give the adapter a fake.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zavo {

class RoutingCore {
public:
    virtual ~RoutingCore() = default;
    virtual void setPhysicalInterface(int interfaceIndex) = 0;
    virtual int start(int tunnelDescriptor, const std::string& deviceConfiguration,
                      const std::string& interfaceAddresses, const std::string& tunnelDNSServers,
                      const std::string& directDNSServers, const std::string& policyDocument) = 0;
    virtual void stop() = 0;
    virtual int rebind(const std::string& directDNSServers, int ipv6Usable, const std::string& endpointUpdate) = 0;
    virtual void suspendNetwork() = 0;
    virtual std::array<int64_t, 8> stats() = 0;
    // The reason of the last failure (released after copying); nothing when
    // the core has none.
    virtual std::optional<std::string> error() = 0;
};

std::shared_ptr<RoutingCore> makeZavoRoutingCore();

}  // namespace zavo
