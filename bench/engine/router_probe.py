#!/usr/bin/env python3
"""Measurements for the router-mode benchmark, run in the lab's client namespace.

  router_probe.py dns SERVER NAME COUNT [DEVICE]
      median and 90th percentile latency (ms) of COUNT A queries over UDP;
      DEVICE binds the socket to that interface (asking a resolver directly
      over the physical link instead of through the core)
  router_probe.py hold ADDRESS PORT COUNT PID
      opens COUNT echo connections, one round-trip each, prints the RSS of PID
      before and while they are open, then closes them
"""
import json
import os
import random
import socket
import statistics
import struct
import sys
import time


def query(name):
    qid = random.getrandbits(16)
    packet = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.strip(".").split("."):
        packet += bytes([len(label)]) + label.encode()
    return qid, packet + b"\0" + struct.pack("!HH", 1, 1)


def dns(server, name, count, device=None):
    latencies = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        s.settimeout(3)
        qid, packet = query(name)
        start = time.perf_counter()
        s.sendto(packet, (server, 53))
        answer = s.recv(4096)
        latencies.append((time.perf_counter() - start) * 1000)
        s.close()
        if struct.unpack("!H", answer[:2])[0] != qid:
            raise SystemExit("answer ID mismatch")
    latencies.sort()
    return {"median_ms": statistics.median(latencies), "p90_ms": latencies[int(len(latencies) * 0.9) - 1]}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def hold(address, port, count, pid):
    before = rss_kib(pid)
    conns = []
    for i in range(count):
        c = socket.create_connection((address, port), timeout=10)
        c.sendall(b"x")
        if c.recv(1) != b"x":
            raise SystemExit("echo failed")
        conns.append(c)
    time.sleep(1)
    during = rss_kib(pid)
    for c in conns:
        c.close()
    return {"flows": count, "rss_before_kib": before, "rss_open_kib": during,
            "kib_per_flow": round((during - before) / count, 2)}


def main(argv):
    if argv[0] == "dns":
        print(json.dumps(dns(argv[1], argv[2], int(argv[3]), argv[4] if len(argv) > 4 else None)))
    elif argv[0] == "hold":
        print(json.dumps(hold(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))))


if __name__ == "__main__":
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    main(sys.argv[1:])
