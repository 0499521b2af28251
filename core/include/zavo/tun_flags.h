/* The flags of the tunnel's TUN device, in one place for both sides: the
 * service process creates the TUN with ZAVO_TUN_FLAGS (TUNSETIFF) and hands
 * the descriptor to the routing core, which adopts only a descriptor whose
 * TUNGETIFF flags pass zavo_tun_flags_acceptable.
 *
 *   - a TUN (layer 3), never a TAP;
 *   - with packet information: no IFF_NO_PI, so every packet carries the
 *     4-byte struct tun_pi in front, which plays the utun header's role;
 *   - with IFF_VNET_HDR: the kernel puts a virtio header right after the
 *     packet information, and the core switches the offloads on
 *     (TUNSETOFFLOAD) so large TCP/UDP segments cross the TUN in one read or
 *     write. The core still adopts a TUN without it (no offloads then).
 *
 * Other flags (IFF_PERSIST, IFF_ONE_QUEUE, IFF_MULTI_QUEUE, ...) do not change
 * the packet format and are left alone. Plain C, usable from C and C++.
 *
 * Reading the flags back: TUNGETIFF reports the type reliably but not
 * IFF_NO_PI, whose bit it also uses for IFF_NOFILTER (set whenever no socket
 * filter is attached, i.e. always for a TUN). The core reads them from
 * rtnetlink's link information (IFLA_TUN_TYPE, IFLA_TUN_PI, IFLA_TUN_VNET_HDR);
 * /sys/class/net/<name>/tun_flags shows them too. */
#ifndef ZAVO_TUN_FLAGS_H
#define ZAVO_TUN_FLAGS_H

#include <linux/if_tun.h>

/* What the service passes to TUNSETIFF. */
#define ZAVO_TUN_FLAGS (IFF_TUN | IFF_VNET_HDR)
/* Flags the core accepts on top of ZAVO_TUN_FLAGS. */
#define ZAVO_TUN_OPTIONAL_FLAGS (IFF_VNET_HDR)

/* Non-zero when a TUN with these flags (as given to TUNSETIFF) may be adopted. */
static inline int zavo_tun_flags_acceptable(int flags) {
    return (flags & (IFF_TUN | IFF_TAP)) == IFF_TUN && (flags & IFF_NO_PI) == 0;
}

#endif /* ZAVO_TUN_FLAGS_H */
