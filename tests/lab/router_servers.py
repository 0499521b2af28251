#!/usr/bin/env python3
"""The lab's "internet": web, TCP echo and UDP echo servers on many addresses.

  router_servers.py LOG NAME=ADDRESS [NAME=ADDRESS ...]

Every address gets, under the server NAME:
  TCP 80  a small HTTP/1.1 server
            GET /              body "server=NAME local=ADDR peer=SOURCE"
            GET /bytes/N       N bytes of seeded data, header X-SHA256 of them
            POST /upload       reads Content-Length bytes, answers "LENGTH SHA256"
  TCP 7   line-free echo: every byte comes back as it arrived
  UDP 7   a datagram "WHO" is answered with "server=NAME peer=SOURCE";
          any other datagram is echoed byte for byte

Each request, connection and datagram is logged as one JSON line to LOG
(server, proto, peer, and what was asked), so the lab's checks can tell
from the source address whether it came through the tunnel or directly.
"READY" is printed once every socket listens.
"""
import asyncio
import hashlib
import json
import random
import resource
import socket
import sys
import time


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, **entry):
        entry["time"] = round(time.time(), 3)
        self.file.write(json.dumps(entry, sort_keys=True) + "\n")


def peer_text(address):
    host = address[0]
    if host.startswith("::ffff:"):
        host = host[7:]
    return host


def seeded_bytes(count, seed=20261215):
    # Deterministic but not repetitive, so a reordered or duplicated chunk changes the hash.
    return random.Random(seed + count).randbytes(count)


class HTTPServer:
    def __init__(self, name, address, log):
        self.name, self.address, self.log = name, address, log

    async def handle(self, reader, writer):
        peer = peer_text(writer.get_extra_info("peername"))
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        key, value = line.split(":", 1)
                        headers[key.strip().lower()] = value.strip()
                extra = {}
                if method == "GET" and path.startswith("/bytes/"):
                    count = int(path[len("/bytes/"):])
                    body = seeded_bytes(count)
                    extra["X-SHA256"] = hashlib.sha256(body).hexdigest()
                    self.log.write(server=self.name, local=self.address, proto="http", peer=peer, path=path,
                                   bytes=count, sha256=extra["X-SHA256"])
                elif method == "POST" and path == "/upload":
                    count = int(headers.get("content-length", "0"))
                    digest = hashlib.sha256()
                    left = count
                    while left:
                        chunk = await reader.read(min(left, 1 << 16))
                        if not chunk:
                            raise ConnectionError("upload cut short")
                        digest.update(chunk)
                        left -= len(chunk)
                    body = f"{count} {digest.hexdigest()}".encode()
                    self.log.write(server=self.name, local=self.address, proto="http", peer=peer, path=path,
                                   bytes=count, sha256=digest.hexdigest())
                else:
                    body = f"server={self.name} local={self.address} peer={peer}".encode()
                    self.log.write(server=self.name, local=self.address, proto="http", peer=peer, path=path,
                                   host=headers.get("host", ""))
                response = [f"HTTP/1.1 200 OK", f"Content-Length: {len(body)}", f"X-Server: {self.name}",
                            f"X-Peer: {peer}", "Content-Type: application/octet-stream"]
                response += [f"{k}: {v}" for k, v in extra.items()]
                if headers.get("connection", "").lower() == "close":
                    response.append("Connection: close")
                writer.write(("\r\n".join(response) + "\r\n\r\n").encode() + body)
                await writer.drain()
                if headers.get("connection", "").lower() == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, OSError):
            pass
        finally:
            writer.close()


class EchoServer:
    def __init__(self, name, address, log):
        self.name, self.address, self.log = name, address, log
        self.open = 0

    async def handle(self, reader, writer):
        peer = peer_text(writer.get_extra_info("peername"))
        self.open += 1
        # Logged with the number of connections this server holds, so the
        # flow-limit check can see how many were relayed at once.
        self.log.write(server=self.name, local=self.address, proto="tcp-echo", peer=peer, event="open",
                       open=self.open)
        total = 0
        try:
            while True:
                chunk = await reader.read(1 << 16)
                if not chunk:
                    break
                total += len(chunk)
                writer.write(chunk)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.open -= 1
            self.log.write(server=self.name, local=self.address, proto="tcp-echo", peer=peer, event="close",
                           bytes=total)
            writer.close()


class UDPEcho(asyncio.DatagramProtocol):
    def __init__(self, name, address, log):
        self.name, self.address, self.log = name, address, log

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        peer = peer_text(addr)
        if data == b"WHO":
            reply = f"server={self.name} peer={peer}".encode()
        else:
            reply = data
        self.log.write(server=self.name, local=self.address, proto="udp", peer=peer, bytes=len(data),
                       sha256=hashlib.sha256(data).hexdigest())
        self.transport.sendto(reply, addr)


async def main(log_path, servers):
    log = Log(log_path)
    loop = asyncio.get_running_loop()
    keep = []
    for server in servers:
        name, address = server.split("=", 1)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        http = HTTPServer(name, address, log)
        echo = EchoServer(name, address, log)
        keep.append(await asyncio.start_server(http.handle, address, 80, family=family, backlog=4096,
                                               reuse_address=True))
        keep.append(await asyncio.start_server(echo.handle, address, 7, family=family, backlog=4096,
                                               reuse_address=True))
        transport, _ = await loop.create_datagram_endpoint(lambda n=name, a=address: UDPEcho(n, a, log),
                                                           local_addr=(address, 7), family=family)
        keep.append(transport)
    print("READY", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2:]))
    except KeyboardInterrupt:
        pass
