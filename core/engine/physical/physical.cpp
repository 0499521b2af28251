/*
 * Pins sockets to the published interface and tracks which connections belong to which state of
 * the physical network. The index and the mark are process-wide atomics read at each bind, so a
 * change reaches only sockets bound later. Settings are immutable snapshots, swapped atomically
 * and read without mu_, which serialises updates and guards the connection list. A dial takes
 * current(), connects, then calls adopt; update raises the generation and closes connections
 * registered under a lower one.
 */
#include "zavo/engine/physical.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace zavo::engine {

namespace {

std::atomic<int64_t> g_interfaceIndex{0};
std::atomic<uint32_t> g_bypassMark{0};

}  // namespace

void setPhysicalInterfaceIndex(int64_t index) { g_interfaceIndex.store(index, std::memory_order_release); }

int64_t physicalInterfaceIndex() { return g_interfaceIndex.load(std::memory_order_acquire); }

void setBypassMark(uint32_t mark) { g_bypassMark.store(mark, std::memory_order_release); }

uint32_t bypassMark() { return g_bypassMark.load(std::memory_order_acquire); }

bool bindPhysicalSocket(int descriptor) {
    const int64_t index = physicalInterfaceIndex();
    // The options take an int, so a larger index is refused before the cast could change it.
    if (index <= 0 || index > INT32_MAX) return false;
    const int ifindex = static_cast<int>(index);

    // Both ways are always tried; either one pins the socket.
    const bool bound = ::setsockopt(descriptor, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) == 0;
    int domain = 0;
    socklen_t length = sizeof domain;
    bool unicast = false;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) {
        if (domain == AF_INET) {
            // IP_UNICAST_IF expects network byte order: index 3 is passed as the bytes 00 00 00
            // 03.
            const uint32_t networkOrder = htonl(static_cast<uint32_t>(ifindex));
            unicast = ::setsockopt(descriptor, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder) == 0;
        } else if (domain == AF_INET6) {
            unicast = ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_UNICAST_IF, &ifindex, sizeof ifindex) == 0;
        }
    }
    if (const uint32_t mark = bypassMark(); mark != 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    return bound || unicast;
}

PhysicalState::PhysicalState(std::vector<net::IPAddress> startDNS, bool startIPv6) {
    auto assumed = std::make_shared<PhysicalSettings>();
    assumed->dns = std::move(startDNS);
    assumed->ipv6 = startIPv6;
    assumed->available = true;
    assumed->generation = 0;
    settings_ = std::move(assumed);
}

std::shared_ptr<const PhysicalSettings> PhysicalState::current() const {
    return std::atomic_load(&settings_);
}

void PhysicalState::update(std::vector<net::IPAddress> dns, bool ipv6, bool available) {
    std::vector<std::shared_ptr<PhysicalConnection>> stale;
    {
        std::lock_guard lock(mu_);
        auto next = std::make_shared<PhysicalSettings>();
        next->dns = std::move(dns);
        next->ipv6 = ipv6;
        next->available = available;
        // Goes up even when the values are unchanged, so each update drops the existing
        // connections: after the first one, generation 0 is stale and 1 is current.
        next->generation = current()->generation + 1;
        const uint64_t generation = next->generation;
        // Publish first: a dial that registers after this sees the new
        // generation on its re-check and closes itself.
        std::atomic_store(&settings_, std::shared_ptr<const PhysicalSettings>(std::move(next)));
        for (auto& weak : connections_) {
            if (auto c = weak.lock(); c && c->generation < generation) stale.push_back(std::move(c));
        }
        std::erase_if(connections_, [&](const std::weak_ptr<PhysicalConnection>& w) {
            const auto c = w.lock();
            return !c || c->generation < generation;
        });
    }
    // Called after mu_ is released, because DirectConnection::close calls forget, which locks mu_
    // again and would deadlock.
    for (auto& c : stale) c->close();
}

bool PhysicalState::adopt(const std::shared_ptr<PhysicalConnection>& connection, uint64_t generation) {
    connection->generation = generation;
    {
        std::lock_guard lock(mu_);
        connections_.push_back(connection);
    }
    // Checked after registering so that no update slips through. If a dial began at generation 4
    // and an update to 5 ran before the push, 5 != 4 is seen here; if it runs after the push,
    // update finds the connection in the list and closes it.
    const auto now = current();
    if (now->available && now->generation == generation) return true;
    forget(connection.get());
    connection->close();
    return false;
}

void PhysicalState::forget(const PhysicalConnection* connection) {
    std::lock_guard lock(mu_);
    // Compares addresses only, so a repeated call is harmless. c can turn out to be the last
    // owner, so a connection's destructor may run under mu_ and must not call back into this
    // class.
    std::erase_if(connections_, [&](const std::weak_ptr<PhysicalConnection>& w) {
        const auto c = w.lock();
        return !c || c.get() == connection;
    });
}

std::size_t PhysicalState::connectionCount() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace zavo::engine
