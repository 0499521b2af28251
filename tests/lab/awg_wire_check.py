#!/usr/bin/env python3
"""Checks a packet capture of obfuscated tunnel traffic against the wire rules.

  awg_wire_check.py CAPTURE.pcap INITIATOR_PORT CONFIG.json

CONFIG holds the obfuscation settings both ends use: s1..s4, h1..h4 as
[lo, hi], jc, jmin, jmax, i_sizes (the fixed sizes of the configured
signature packets, in order), header_protection_key (hex). Prints what it
found and exits non-zero on the first rule broken.
"""
import json
import struct
import sys


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if linktype == 1:  # Ethernet
            ethertype = struct.unpack(">H", frame[12:14])[0]
            ip = frame[14:]
        else:
            continue
        if ethertype == 0x0800 and ip[9] == 17:
            ihl = (ip[0] & 0x0F) * 4
            udp = ip[ihl:]
        elif ethertype == 0x86DD and ip[6] == 17:
            udp = ip[40:]
        else:
            continue
        sport, dport, length = struct.unpack(">HHH", udp[:6])
        yield sport, dport, udp[8:length]


def rotl(v, n):
    return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))


def chacha20_block(key, counter, nonce):
    c = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    k = list(struct.unpack("<8I", key))
    n = list(struct.unpack("<3I", nonce))
    state = c + k + [counter] + n
    x = list(state)

    def qr(a, b, cc, d):
        x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = rotl(x[d] ^ x[a], 16)
        x[cc] = (x[cc] + x[d]) & 0xFFFFFFFF; x[b] = rotl(x[b] ^ x[cc], 12)
        x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = rotl(x[d] ^ x[a], 8)
        x[cc] = (x[cc] + x[d]) & 0xFFFFFFFF; x[b] = rotl(x[b] ^ x[cc], 7)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<16I", *[(x[i] + state[i]) & 0xFFFFFFFF for i in range(16)])


def fail(message):
    print("FAIL", message)
    sys.exit(1)


def main():
    capture, initiator_port, config_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cfg = json.load(open(config_path))
    s = [cfg["s1"], cfg["s2"], cfg["s3"], cfg["s4"]]
    h = [tuple(cfg[k]) for k in ("h1", "h2", "h3", "h4")]
    key = bytes.fromhex(cfg["header_protection_key"])
    sizes = {0: 148, 1: 92, 2: 64}

    def type_at(d, offset):
        ks = chacha20_block(key, 0, d[:12])[:4]
        raw = bytes(a ^ b for a, b in zip(d[offset:offset + 4], ks))
        return struct.unpack("<I", raw)[0]

    def classify(d):
        for kind in (0, 1, 2):
            if len(d) >= s[kind] + sizes[kind] and h[kind][0] <= type_at(d, s[kind]) <= h[kind][1]:
                return kind
        if len(d) >= s[3] + 32 and h[3][0] <= type_at(d, s[3]) <= h[3][1]:
            return 3
        return None

    datagrams = [(sp, dp, d) for sp, dp, d in read_pcap(capture)]
    sent_by_initiator = [d for sp, _, d in datagrams if sp == initiator_port]
    if not sent_by_initiator:
        fail("no datagrams from the initiator in the capture")

    # Every datagram is a known kind or part of an initiation burst.
    kinds = [classify(d) for _, _, d in datagrams]
    counts = {k: kinds.count(k) for k in (0, 1, 2, 3, None)}
    print("     classified: initiations %d, responses %d, cookies %d, transport %d, other %d" %
          (counts[0], counts[1], counts[2], counts[3], counts[None]))
    if counts[0] < 1 or counts[1] < 1 or counts[3] < 10:
        fail("expected handshakes and transport traffic")

    # Initiation bursts: signature packets in order, then junk, then the initiation.
    bursts = 0
    i_sizes = cfg["i_sizes"]
    for index, d in enumerate(sent_by_initiator):
        if classify(d) != 0:
            continue
        before = sent_by_initiator[max(0, index - len(i_sizes) - cfg["jc"]):index]
        if len(before) != len(i_sizes) + cfg["jc"]:
            fail("initiation %d is not preceded by a full burst" % index)
        for n, want in enumerate(i_sizes):
            if len(before[n]) != want:
                fail("signature packet %d has %d bytes, expected %d" % (n + 1, len(before[n]), want))
        for junk in before[len(i_sizes):]:
            if not cfg["jmin"] <= len(junk) < cfg["jmax"]:
                fail("junk datagram of %d bytes outside [%d, %d)" % (len(junk), cfg["jmin"], cfg["jmax"]))
        if len(d) < s[0] + 148:
            fail("initiation shorter than s1 + 148")
        bursts += 1
    print("     initiation bursts checked: %d" % bursts)
    if bursts < 1:
        fail("no initiation burst found")

    # Padded lengths and header protection.
    for _, _, d in datagrams:
        kind = classify(d)
        if kind == 3 and len(d) < s[3] + 32:
            fail("transport datagram shorter than s4 + 32")
        if kind is not None:
            raw = struct.unpack("<I", d[s[kind]:s[kind] + 4])[0]
            if h[kind][0] <= raw <= h[kind][1] or raw in (1, 2, 3, 4):
                fail("a header is readable without removing the protection")
        if len(d) >= 4 and struct.unpack("<I", d[:4])[0] in (1, 2, 3, 4) and len(d) in (148, 92, 64):
            fail("a plain WireGuard message is visible")
    print("     headers inside their ranges, none readable without the key")
    print("ok   wire conditions")


if __name__ == "__main__":
    main()
