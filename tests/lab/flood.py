#!/usr/bin/env python3
"""Throws garbage at a UDP port: random bytes, truncated and bit-flipped
copies of captured datagrams, replays, and datagrams shaped like each
message kind but wrong.   flood.py HOST PORT SECONDS [CAPTURE.pcap]"""
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from awg_wire_check import read_pcap  # noqa: E402

host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
captured = [d for _, dp, d in read_pcap(sys.argv[4]) if dp == port] if len(sys.argv) > 4 else []
rng = random.Random(7)
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
end = time.time() + seconds
sent = 0
while time.time() < end:
    choice = rng.randrange(6)
    if choice == 0 or not captured:
        d = rng.randbytes(rng.randrange(0, 1500))
    elif choice == 1:
        c = rng.choice(captured)
        d = c[:rng.randrange(0, len(c))]
    elif choice == 2:
        c = bytearray(rng.choice(captured))
        c[rng.randrange(len(c))] ^= 1 << rng.randrange(8)
        d = bytes(c)
    elif choice == 3:
        d = rng.choice(captured)  # a straight replay
    elif choice == 4:
        d = bytes([rng.randrange(1, 5), 0, 0, 0]) + rng.randbytes(rng.choice([144, 88, 60, 28, 100]))
    else:
        c = rng.choice(captured)
        d = c + rng.randbytes(rng.randrange(1, 64))
    try:
        s.sendto(d, (host, port))
        sent += 1
    except OSError:
        pass
print("flood: sent", sent, "datagrams")
