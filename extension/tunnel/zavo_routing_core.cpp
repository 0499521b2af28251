/*
 * Adapts the C functions of zavo.h to the RoutingCore interface. The class has no state of its
 * own, so every instance drives the same underlying functions. Strings go in as C strings borrowed
 * from the caller; statistics and error text come back as owned C++ values.
 */
#include "zavo/tunnel/routing_core.hpp"
#include "zavo/zavo.h"

namespace zavo {

namespace {

class ZavoRoutingCore final : public RoutingCore {
public:
    void setPhysicalInterface(int interfaceIndex) override { zavoSetPhysicalInterface(interfaceIndex); }
    int start(int tunnelDescriptor, const std::string& deviceConfiguration, const std::string& interfaceAddresses,
              const std::string& tunnelDNSServers, const std::string& directDNSServers,
              const std::string& policyDocument) override {
        return zavoStart(tunnelDescriptor, deviceConfiguration.c_str(), interfaceAddresses.c_str(),
                         tunnelDNSServers.c_str(), directDNSServers.c_str(), policyDocument.c_str());
    }
    void stop() override { zavoStop(); }
    int rebind(const std::string& directDNSServers, int ipv6Usable, const std::string& endpointUpdate) override {
        return zavoRebind(directDNSServers.c_str(), ipv6Usable, endpointUpdate.c_str());
    }
    void suspendNetwork() override { zavoSuspendNetwork(); }
    std::array<int64_t, 8> stats() override {
        // zavoStats gets no length, so the array must be at least as large as what it writes.
        std::array<int64_t, 8> values{};
        zavoStats(values.data());
        return values;
    }
    std::optional<std::string> error() override {
        char* text = zavoError();
        if (!text) return std::nullopt;
        // The text is copied before zavoFree releases it; a null pointer means there is no error.
        std::string copy(text);
        zavoFree(text);
        return copy;
    }
};

}  // namespace

std::shared_ptr<RoutingCore> makeZavoRoutingCore() { return std::make_shared<ZavoRoutingCore>(); }

}  // namespace zavo
