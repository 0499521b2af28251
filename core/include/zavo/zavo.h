/* The routing core's C interface. Strings passed in are copied; strings
 * returned (zavoError, zavoDebugStacks) belong to the caller and are released
 * with zavoFree. Integer results: 0 success, -1 failure (reason: zavoError). */
#ifndef ZAVO_ZAVO_H
#define ZAVO_ZAVO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZAVO_EXPORT __attribute__((visibility("default")))
#else
#define ZAVO_EXPORT
#endif

/* Starts the core on a tunnel descriptor (the core keeps its own duplicate).
 * Address lists are comma-separated IPv4/IPv6 addresses. */
ZAVO_EXPORT int zavoStart(int tunnelDescriptor, const char* deviceConfiguration, const char* interfaceAddresses,
                          const char* tunnelDNSServers, const char* directDNSServers, const char* policyDocument);
ZAVO_EXPORT void zavoStop(void);
/* Hands the running core over to a new physical network. */
ZAVO_EXPORT int zavoRebind(const char* directDNSServers, int ipv6Usable, const char* endpointUpdate);
/* Publishes the physical interface index (0: none). Lock-free. */
ZAVO_EXPORT void zavoSetPhysicalInterface(int interfaceIndex);
ZAVO_EXPORT void zavoSuspendNetwork(void);
/* Fills eight values: last handshake (s), rx, tx, direct rx, direct tx,
 * VPN flows, direct flows, alive. */
ZAVO_EXPORT void zavoStats(int64_t* out);
ZAVO_EXPORT char* zavoError(void);
ZAVO_EXPORT void zavoFree(char* text);
ZAVO_EXPORT char* zavoDebugStacks(void);

#ifdef __cplusplus
}
#endif

#endif
