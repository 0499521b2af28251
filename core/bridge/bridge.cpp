// The nine C entry points. One process-wide state: the active engine, the
// text of the last failure and the lock that serialises the entry points
// which touch them. The physical interface index lives in the engine's
// physical module and is published lock-free.
//
// Looking the server's name up can take seconds when a resolver is silent;
// it runs without the lock, so that statistics, errors and a stop are
// answered meanwhile. Every start and stop takes a new generation: a start or
// rebind whose generation is gone when its lookup ends does nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "zavo/bridge/debug_stacks.hpp"
#include "zavo/bridge/endpoints.hpp"
#include "zavo/engine/engine.hpp"
#include "zavo/engine/task_registry.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/engine/policy.hpp"
#include "zavo/zavo.h"

namespace {

std::mutex g_bridgeMu;
std::unique_ptr<zavo::engine::Engine> g_active;
std::string g_lastError;
uint64_t g_generation = 0;

std::string copyOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

char* newCString(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void closeActive() {
    if (g_active) {
        g_active->Close();
        g_active.reset();
    }
}

}  // namespace

extern "C" {

int zavoStart(int tunnelDescriptor, const char* deviceConfiguration, const char* interfaceAddresses,
              const char* tunnelDNSServers, const char* directDNSServers, const char* policyDocument) {
    using namespace zavo;
    // Copies first: the caller's strings are not used after this point.
    const std::string configuration = copyOf(deviceConfiguration);
    const std::string addressesText = copyOf(interfaceAddresses);
    const std::string dnsText = copyOf(tunnelDNSServers);
    const std::string directDNSText = copyOf(directDNSServers);
    const std::string policyText = copyOf(policyDocument);

    uint64_t generation = 0;
    {
        std::lock_guard lock(g_bridgeMu);
        closeActive();
        generation = ++g_generation;
    }
    const auto fail = [generation](const std::string& text) {
        std::lock_guard lock(g_bridgeMu);
        if (generation == g_generation) g_lastError = text;
        return -1;
    };

    std::shared_ptr<const engine::Policy> policy;
    try {
        policy = engine::ParsePolicy(policyText);
    } catch (const engine::PolicyError&) {
        // The parser's own reason stays inside the core.
    }
    if (!policy) return fail("Routing rules could not be loaded");
    std::string error;
    const auto rewritten = bridge::resolveEndpointLines(configuration, policy->DirectIPv6, error);
    if (!rewritten) return fail("VPN endpoint could not be resolved");
    const auto addresses = engine::parseAddressList(addressesText);
    const auto dns = engine::parseAddressList(dnsText);
    if (addresses.empty() || dns.empty()) return fail("VPN addresses or DNS missing");
    const auto directDNS = engine::parseAddressList(directDNSText);

    std::lock_guard lock(g_bridgeMu);
    if (generation != g_generation) {
        // Stopped (or started again) while the name was looked up: the stop wins.
        g_lastError = "VPN start was cancelled";
        return -1;
    }
    auto started = engine::Engine::Start(tunnelDescriptor, *rewritten, addresses, dns, directDNS, std::move(policy),
                                         &engine::bindPhysicalSocket);
    if (!started.engine) {
        g_lastError = started.error;
        return -1;
    }
    g_active = std::move(started.engine);
    g_lastError.clear();
    return 0;
}

void zavoStop(void) {
    std::lock_guard lock(g_bridgeMu);
    ++g_generation;
    closeActive();
}

int zavoRebind(const char* directDNSServers, int ipv6Usable, const char* endpointUpdate) {
    using namespace zavo;
    const std::string dnsText = copyOf(directDNSServers);
    const std::string update = copyOf(endpointUpdate);
    uint64_t generation = 0;
    {
        std::lock_guard lock(g_bridgeMu);
        if (!g_active) {
            g_lastError = "VPN is not active";
            return -1;
        }
        generation = g_generation;
    }
    const auto dns = engine::parseAddressList(dnsText);
    std::string error;
    const auto rewritten = bridge::resolveEndpointLines(update, ipv6Usable != 0, error);
    std::lock_guard lock(g_bridgeMu);
    if (!g_active || generation != g_generation) {
        g_lastError = "VPN is not active";
        return -1;
    }
    if (!rewritten) {
        g_lastError = "VPN endpoint could not be resolved on the new network";
        return -1;
    }
    if (const auto failure = g_active->Rebind(dns, ipv6Usable != 0, *rewritten)) {
        g_lastError = *failure;
        return -1;
    }
    g_lastError.clear();
    return 0;
}

void zavoSetPhysicalInterface(int interfaceIndex) {
    zavo::engine::setPhysicalInterfaceIndex(static_cast<int64_t>(interfaceIndex));
}

void zavoSuspendNetwork(void) {
    std::lock_guard lock(g_bridgeMu);
    if (g_active) g_active->SuspendNetwork();
}

void zavoStats(int64_t* out) {
    if (out == nullptr) return;
    std::lock_guard lock(g_bridgeMu);
    for (int i = 0; i < 8; ++i) out[i] = 0;
    if (!g_active) return;
    const auto values = g_active->Stats();
    for (int i = 0; i < 7; ++i) out[i] = values[static_cast<std::size_t>(i)];
    out[7] = g_active->Alive() ? 1 : 0;
}

char* zavoError(void) {
    std::lock_guard lock(g_bridgeMu);
    return newCString(g_lastError);
}

void zavoFree(char* text) { std::free(text); }

char* zavoDebugStacks(void) { return newCString(zavo::bridge::summarizeStacks(zavo::engine::TaskRegistry::dump())); }

}  // extern "C"
