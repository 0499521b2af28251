#!/usr/bin/env python3
"""TCP bulk transfer with a SHA-256 check, for lab tests.

  transfer.py serve PORT            accept one connection, print "<bytes> <sha256>" of what arrived
  transfer.py send HOST PORT MIB    send MIB MiB of seeded pseudo-random data, print "<bytes> <sha256>"
"""
import hashlib
import random
import socket
import sys


def serve(port):
    family = socket.AF_INET6
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        s.listen(1)
        conn, _ = s.accept()
        digest = hashlib.sha256()
        total = 0
        with conn:
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                digest.update(chunk)
                total += len(chunk)
        print(total, digest.hexdigest(), flush=True)


def send(host, port, mib):
    rng = random.Random(20261215)
    block = rng.randbytes(1 << 20)
    digest = hashlib.sha256()
    with socket.create_connection((host, port), timeout=120) as s:
        for i in range(mib):
            # Vary each MiB so reordering or duplication would change the hash.
            chunk = bytes([i & 0xFF]) + block[1:]
            s.sendall(chunk)
            digest.update(chunk)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)
    print(mib << 20, digest.hexdigest(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
