/* Finding the tunnel's packet descriptor among the process's own open
 * descriptors. The service creates the TUN device in this process and the
 * routing core needs its descriptor; the adapter finds it here right before
 * starting the core. A descriptor counts when /proc/self/fd names
 * /dev/net/tun and TUNGETIFF reports an attached TUN (not TAP) interface. */
#ifndef ZAVO_TUNNEL_UTUN_DESCRIPTOR_H
#define ZAVO_TUNNEL_UTUN_DESCRIPTOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors 0-1024 are scanned. Returns the lowest descriptor of the one
 * TUN interface found, or -1 when there is none or descriptors of two
 * different interfaces are open. */
int zavo_find_utun_fd(void);

/* Writes the interface name of a TUN descriptor into `buffer` (zero-filled
 * first). 0 on success; -1 for a negative descriptor, a null buffer, a zero
 * length (the buffer is then untouched), a descriptor that is no attached
 * TUN, or a name that does not fit with its terminating zero. */
int zavo_utun_name(int descriptor, char* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
