#!/usr/bin/env python3
"""Checks that the core's tunnel traffic on the client's physical link is
obfuscated as both configurations say (router lab: Jc=4, Jmin=40, Jmax=90,
S1=15, S2=18, H1..H4 ranges, no header protection).

  router_wire_check.py CAPTURE.pcap SERVER_PORT

Every datagram must be a padded initiation (S1 + 148 bytes, H1 header after
the padding), a padded response (S2 + 92, H2), a cookie reply (64, H3), a
transport message (H4 header, at least 32 bytes) or junk of Jmin..Jmax bytes
sent by the client right before an initiation (Jc of them). No plain
WireGuard header (type 1..4) may appear. Exits non-zero on the first rule
broken.
"""
import struct
import sys

from awg_wire_check import read_pcap

S1, S2, JC, JMIN, JMAX = 15, 18, 4, 40, 90
H = {"init": (123456, 123500), "resp": (67543, 67550), "cookie": (123123, 123200), "data": (32345, 32350)}


def header(d, offset):
    return struct.unpack("<I", d[offset:offset + 4])[0] if len(d) >= offset + 4 else None


def classify(d):
    def within(kind, offset):
        h = header(d, offset)
        return h is not None and H[kind][0] <= h <= H[kind][1]

    if len(d) == S1 + 148 and within("init", S1):
        return "init"
    if len(d) == S2 + 92 and within("resp", S2):
        return "resp"
    if len(d) == 64 and within("cookie", 0):
        return "cookie"
    if len(d) >= 32 and within("data", 0):
        return "data"
    return None


def main():
    capture, port = sys.argv[1], int(sys.argv[2])
    to_server = []
    counts = {}
    for sport, dport, d in read_pcap(capture):
        kind = classify(d)
        if dport == port:
            to_server.append((kind, d))
        elif kind is None:
            print(f"FAIL the server sent an unknown datagram of {len(d)} bytes")
            return 1
        counts[kind] = counts.get(kind, 0) + 1
        if header(d, 0) in (1, 2, 3, 4):
            print(f"FAIL a plain WireGuard header is visible ({len(d)} bytes)")
            return 1
    bursts = 0
    for index, (kind, d) in enumerate(to_server):
        if kind != "init":
            continue
        junk = to_server[max(0, index - JC):index]
        if len(junk) != JC or any(k is not None or not JMIN <= len(j) <= JMAX for k, j in junk):
            print(f"FAIL initiation {index} is not preceded by {JC} junk datagrams of {JMIN}..{JMAX} bytes")
            return 1
        bursts += 1
    unknown = [len(d) for i, (k, d) in enumerate(to_server) if k is None]
    print(f"     initiations {counts.get('init', 0)} (each after {JC} junk datagrams), responses "
          f"{counts.get('resp', 0)}, transport {counts.get('data', 0)}, junk {len(unknown)}")
    if bursts < 1 or counts.get("resp", 0) < 1 or counts.get("data", 0) < 4:
        print("FAIL expected a handshake and transport traffic")
        return 1
    if len(unknown) != JC * bursts:
        print(f"FAIL {len(unknown)} unknown datagrams from the client, expected {JC * bursts} junk")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
