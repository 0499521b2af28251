// Binding the core's outside sockets to the physical network.
//
// The tunnel's routes send most traffic into the TUN, so every socket the
// core opens towards the outside (the tunnel device's UDP transport, direct
// flows, DNS for direct names, endpoint lookups) is pinned to the physical
// interface whose index the service publishes. On Linux a socket is bound
// with SO_BINDTOIFINDEX and, as a second way, IP_UNICAST_IF/IPV6_UNICAST_IF;
// it also gets the service's bypass firewall mark when one is set, so the
// policy routing of the tunnel leaves it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo/common/ip_address.hpp"

namespace zavo::engine {

// The published physical interface index; 0 or less means none. Written by
// zavoSetPhysicalInterface, read by every binding.
void setPhysicalInterfaceIndex(int64_t index);
int64_t physicalInterfaceIndex();

// The firewall mark that exempts the core's sockets from the tunnel's policy
// routing (0: none). A setting of the service.
void setBypassMark(uint32_t mark);
uint32_t bypassMark();

// Binds a socket to the published physical interface. False when no index is
// published or neither binding option was accepted.
bool bindPhysicalSocket(int descriptor);

using ProtectFunction = bool (*)(int descriptor);

// The physical network as the engine last recorded it. Immutable once
// published; readers take a shared_ptr copy without locking.
struct PhysicalSettings {
    std::vector<net::IPAddress> dns;
    bool ipv6 = false;
    bool available = true;
    uint64_t generation = 0;
};

// A direct connection (or any closable resource) that must not outlive the
// physical network generation it was made under.
class PhysicalConnection {
public:
    virtual ~PhysicalConnection() = default;
    virtual void close() = 0;
    uint64_t generation = 0;
};

// The versioned physical state and the connections made under it.
class PhysicalState {
public:
    PhysicalState(std::vector<net::IPAddress> startDNS, bool startIPv6);

    std::shared_ptr<const PhysicalSettings> current() const;
    // Publishes a new generation, then closes every registered connection of
    // an older one.
    void update(std::vector<net::IPAddress> dns, bool ipv6, bool available);

    // Registers a connection dialled under `generation`. False (and the
    // connection is closed) when the network changed in the meantime.
    bool adopt(const std::shared_ptr<PhysicalConnection>& connection, uint64_t generation);
    void forget(const PhysicalConnection* connection);
    std::size_t connectionCount() const;

private:
    mutable std::mutex mu_;  // serialises updates and the connection set
    std::shared_ptr<const PhysicalSettings> settings_;
    std::vector<std::weak_ptr<PhysicalConnection>> connections_;
};

}  // namespace zavo::engine
