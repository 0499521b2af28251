// The leak guard: one nftables table of our own that keeps what the tunnel's
// settings send through the tunnel from leaving any other way. The routes
// of our table do that while the tunnel runs; when its TUN is gone (the
// service was killed, a restart is under way) they are gone with it and
// traffic would fall back to the main table. The guard stays in the kernel
// until it is removed, so it fails closed.
//
// In the output hook, first match wins:
//   - packets of the routing core's and the device's own sockets (the bypass
//     mark), and packets out of loopback or the TUN: accepted;
//   - DNS (TCP and UDP port 53, DNS over TLS on 853) anywhere else: refused,
//     so no query reaches the network's resolver in clear;
//   - DHCP renewals (from port 68 to 67) and link-local, multicast and
//     broadcast destinations (neighbour discovery, mDNS): accepted;
//   - the destinations of our table's routes, most specific first as the
//     routing lookup takes them: throw routes (what the settings leave
//     outside the tunnel: local networks, excluded ranges) accepted, routes
//     through the TUN and blocked ones refused;
//   - everything else: accepted (the settings send it around the tunnel).
// The table is replaced in one transaction, so no packet ever meets half of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/system/rtnl.hpp"
#include "zavo/netext/system/settings_plan.hpp"

namespace zavo::netext::system {

// Family inet: one table for IPv4 and IPv6.
inline constexpr const char* kGuardTable = "zavo_guard";

struct GuardPlan {
    std::string tunName;              // what leaves through it is the tunnel's
    std::vector<Prefix> throughTunnel;  // only the tunnel may carry these
    std::vector<Prefix> aroundTunnel;   // exceptions that leave directly
    friend bool operator==(const GuardPlan&, const GuardPlan&) = default;
};

// Routes through the TUN and unreachable routes of our table are carried
// only by the tunnel; throw routes are its exceptions.
GuardPlan guardPlan(const SettingsPlan& plan, const std::string& tunName);

// The nft script that replaces our table with the guard for `plan`, or
// nothing when the TUN name is not one the kernel could have given ours.
std::optional<std::string> guardScript(const GuardPlan& plan);
// The nft script that removes our table; fine when there is none.
std::string guardRemovalScript();

// The guard while no tunnel runs, for a user who would rather have no
// internet than an unprotected one ("block without VPN"). First match wins:
// the bypass mark (the core's and the device's sockets, so a tunnel can
// still connect: the server's endpoint is reached by those sockets only) and
// loopback accepted; DNS refused; DHCP, link-local, multicast, broadcast and
// neighbour discovery accepted; the local networks accepted; everything else
// refused.
struct BlockingPlan {
    std::vector<Prefix> open;
    friend bool operator==(const BlockingPlan&, const BlockingPlan&) = default;
};

// The private networks, plus the networks of the addresses the machine's
// interfaces (not loopback, not our TUN) have now, so a local network
// outside the private ranges stays reachable too.
BlockingPlan blockingPlan();

// The nft script that replaces our table with the blocking guard.
std::string blockingGuardScript(const BlockingPlan& plan);

class FirewallControl {
public:
    virtual ~FirewallControl() = default;
    // Runs an nft script as one transaction; the error text, or nothing.
    virtual std::optional<std::string> run(const std::string& script) = 0;
};

// nftables through the nft program (/usr/sbin/nft), in the calling
// process's network namespace.
std::shared_ptr<FirewallControl> makeNftables();

// nft's listing of our table, or nothing when there is none (or nft cannot
// be run). For a self-check: the kernel's word, not our record's.
std::optional<std::string> listGuardTable();

}  // namespace zavo::netext::system
