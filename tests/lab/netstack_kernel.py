#!/usr/bin/env python3
"""Kernel side of the netstack lab: the transfer protocol of netstack_peer over
the kernel's own sockets, plus UDP echo and a plain bulk sender.

Transfer protocol: the client sends an 8-byte big-endian count N, its payload
and FIN; the server sends N bytes back while reading to the end, then a
64-byte trailer (SHA-256 of what it received, SHA-256 of what it sent) and FIN.

  netstack_kernel.py xfer-server PORT                 serve transfers until killed
  netstack_kernel.py xfer-client HOST PORT SEND RECV [COUNT]
                                                      COUNT concurrent transfers, all verified
  netstack_kernel.py udp-echo PORT                    echo datagrams until killed
  netstack_kernel.py udp-client HOST PORT COUNT       COUNT datagrams, each echoed intact
  netstack_kernel.py send HOST PORT BYTES             bulk send; prints "<bytes> <seconds>"
  netstack_kernel.py sink PORT                        accept one connection and discard it
"""
import asyncio
import hashlib
import random
import socket
import struct
import sys
import time

BLOCK = 1 << 18


def pattern_blocks(seed, count):
    """COUNT bytes of a seeded stream, as bytes objects of at most BLOCK."""
    rng = random.Random(seed)
    base = rng.randbytes(BLOCK)
    sent = 0
    index = 0
    while sent < count:
        n = min(BLOCK, count - sent)
        # Vary every block so that duplicated or crossed data changes the hash.
        block = struct.pack(">Q", index) + base[8:n] if n >= 8 else base[:n]
        yield block
        sent += n
        index += 1


async def send_pattern(writer, count, seed):
    digest = hashlib.sha256()
    for block in pattern_blocks(seed, count):
        digest.update(block)
        writer.write(block)
        await writer.drain()
    return digest.digest()


async def serve_transfer(reader, writer):
    try:
        header = await reader.readexactly(8)
        (count,) = struct.unpack(">Q", header)
        sender = asyncio.ensure_future(send_pattern(writer, count, count ^ 0x5A5A))
        got = hashlib.sha256()
        while True:
            chunk = await reader.read(1 << 20)
            if not chunk:
                break
            got.update(chunk)
        sent_digest = await sender
        writer.write(got.digest() + sent_digest)
        await writer.drain()
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, asyncio.IncompleteReadError) as e:
        print("transfer failed:", e, file=sys.stderr, flush=True)
        writer.close()


async def xfer_server(port):
    server = await asyncio.start_server(serve_transfer, host=None, port=port, backlog=4096, reuse_address=True)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


async def one_transfer(host, port, send, recv, seed):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(struct.pack(">Q", recv))

    async def sender():
        digest = await send_pattern(writer, send, seed)
        writer.write_eof()
        return digest

    task = asyncio.ensure_future(sender())
    got = hashlib.sha256()
    total = 0
    tail = bytearray()
    while True:
        chunk = await reader.read(1 << 20)
        if not chunk:
            break
        payload = max(0, min(len(chunk), recv - total))
        got.update(chunk[:payload])
        tail += chunk[payload:]
        total += len(chunk)
    sent_digest = await task
    writer.close()
    if len(tail) != 64:
        raise RuntimeError(f"trailer of {len(tail)} bytes after {total} bytes")
    if tail[:32] != sent_digest:
        raise RuntimeError("the peer's digest of our data differs")
    if tail[32:] != got.digest():
        raise RuntimeError("the data we received differs from what the peer sent")
    return sent_digest.hex(), got.hexdigest()


async def xfer_client(host, port, send, recv, count):
    results = await asyncio.gather(*(one_transfer(host, port, send, recv, 1000 + i) for i in range(count)),
                                   return_exceptions=True)
    failed = [r for r in results if isinstance(r, BaseException)]
    for r in failed[:5]:
        print("transfer failed:", repr(r), file=sys.stderr)
    if count == 1 and not failed:
        print(f"sent {send} sha256 {results[0][0]} received {recv} sha256 {results[0][1]}")
    print(f"{count - len(failed)} of {count} transfers verified", flush=True)
    return 0 if not failed else 1


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


async def udp_echo(port):
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.bind(("::", port))
    await loop.create_datagram_endpoint(Echo, sock=sock)
    print("listening", flush=True)
    await asyncio.Event().wait()


def udp_client(host, port, count):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    rng = random.Random(7)
    answered = 0
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.connect((host, port))
        s.settimeout(0.5)
        for seq in range(count):
            datagram = struct.pack(">I", seq) + rng.randbytes((seq * 37) % 1200)
            for _ in range(5):
                s.send(datagram)
                try:
                    while s.recv(65536) != datagram:
                        pass  # a late or duplicated echo of an earlier one
                    answered += 1
                    break
                except socket.timeout:
                    continue
    print(f"{answered} of {count} datagrams echoed intact", flush=True)
    return 0 if answered == count else 1


def send(host, port, count):
    block = random.Random(1).randbytes(1 << 20)
    view = memoryview(block)
    start = time.monotonic()
    with socket.create_connection((host, port), timeout=60) as s:
        sent = 0
        while sent < count:
            n = min(len(block), count - sent)
            s.sendall(view[:n])
            sent += n
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the sink closes once it has everything
    print(sent, f"{time.monotonic() - start:.3f}", flush=True)
    return 0


def sink(port):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        s.listen(1)
        print("listening", flush=True)
        conn, _ = s.accept()
        total = 0
        with conn:
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
        print(total, flush=True)
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "xfer-server":
        asyncio.run(xfer_server(int(argv[2])))
        return 0
    if cmd == "xfer-client":
        count = int(argv[6]) if len(argv) > 6 else 1
        return asyncio.run(xfer_client(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), count))
    if cmd == "udp-echo":
        asyncio.run(udp_echo(int(argv[2])))
        return 0
    if cmd == "udp-client":
        return udp_client(argv[2], int(argv[3]), int(argv[4]))
    if cmd == "send":
        return send(argv[2], int(argv[3]), int(argv[4]))
    if cmd == "sink":
        return sink(int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
