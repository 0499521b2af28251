#!/usr/bin/env python3
"""Client side of the router lab: runs in the client namespace, resolves names
through the routing core's DNS service and talks to the lab's servers through
the core. Every command prints one JSON object.

  router_client.py [--dns ADDR] [--family 4|6] [--tcp-dns] COMMAND ...
    fetch TARGET               GET / ; the body names the server and the source it saw
    download TARGET BYTES      GET /bytes/N, checked against the server's SHA-256
    upload TARGET BYTES        POST N seeded bytes, server's length and SHA-256 compared
    udp TARGET                 "WHO" and a few echo datagrams (sizes 1..1300), byte-exact
    hold TARGET PORT LIMIT [READY_FILE LINGER]
                               opens TCP connections until one fails or LIMIT+1 are open,
                               then probes the limit (see below); stays in the foreground;
                               with READY_FILE: writes it once they are open and holds
                               them LINGER seconds before the probes
    dnsburst COUNT NAME ADDRESS PORT
                               COUNT A queries for NAME, each from a fresh UDP socket (as stub
                               resolvers and browsers do), 64 in flight; a TCP echo connection to
                               ADDRESS:PORT half-way through and another one at once after it
    session VPN_TARGET DIRECT_TARGET
                               two TCP echo connections kept open; reads commands from
                               stdin: "check" (one round-trip on each: "ok" or "cut"), "quit"

TARGET is an IP address or a name; names are resolved with an A (or AAAA for
--family 6) query to the DNS address, the first address of the answer is used.
"""
import asyncio
import hashlib
import json
import random
import resource
import socket
import sys
import time

import router_dns

OPTIONS = {"dns": "100.96.0.53", "family": 4, "tcp_dns": False}


def emit(**result):
    print(json.dumps(result), flush=True)


def resolve(target):
    """Returns (address, answer records); an IP literal is its own address."""
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in target else socket.AF_INET, target)
        return target, []
    except OSError:
        pass
    qtype = "AAAA" if OPTIONS["family"] == 6 else "A"
    answer = router_dns.query(OPTIONS["dns"], target, qtype, tcp=OPTIONS["tcp_dns"])
    wanted = "AAAA" if qtype == "AAAA" else "A"
    addresses = [r["data"] for r in answer["answers"] if r["type"] == wanted]
    if not addresses:
        raise LookupError(f"no {wanted} record for {target} (rcode {answer['rcode']})")
    return addresses[0], answer["answers"]


def http(address, method, path, host, body=b"", timeout=10.0):
    with socket.create_connection((address, 80), timeout=timeout) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
        if method == "POST":
            head += f"Content-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n")
        if body:
            s.sendall(body)
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, payload = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1.1 200"):
        raise ConnectionError(f"bad response: {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    if int(headers.get("content-length", -1)) != len(payload):
        raise ConnectionError(f"body of {len(payload)} bytes, announced {headers.get('content-length')}")
    return headers, payload


def body_fields(body):
    return dict(part.split("=", 1) for part in body.decode().split() if "=" in part)


def cmd_fetch(target):
    address, records = resolve(target)
    headers, body = http(address, "GET", "/", target)
    fields = body_fields(body)
    emit(ok=True, target=target, address=address, server=fields.get("server"), local=fields.get("local"),
         peer=fields.get("peer"), cnames=[r["data"] for r in records if r["type"] == "CNAME"])


def cmd_download(target, count):
    address, _ = resolve(target)
    count = int(count)
    headers, body = http(address, "GET", f"/bytes/{count}", target, timeout=120)
    digest = hashlib.sha256(body).hexdigest()
    emit(ok=len(body) == count and digest == headers.get("x-sha256"), target=target, address=address,
         bytes=len(body), sha256=digest, server_sha256=headers.get("x-sha256"), peer=headers.get("x-peer"),
         server=headers.get("x-server"))


def cmd_upload(target, count):
    address, _ = resolve(target)
    count = int(count)
    data = random.Random(7 + count).randbytes(count)
    digest = hashlib.sha256(data).hexdigest()
    headers, body = http(address, "POST", "/upload", target, data, timeout=120)
    got_count, got_digest = body.decode().split()
    emit(ok=int(got_count) == count and got_digest == digest, target=target, address=address, bytes=count,
         sha256=digest, server_sha256=got_digest, peer=headers.get("x-peer"), server=headers.get("x-server"))


def cmd_udp(target):
    address, _ = resolve(target)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    rng = random.Random(99)
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.connect((address, 7))
        s.send(b"WHO")
        fields = body_fields(s.recv(2048))
        sizes = [1, 2, 100, 512, 1000, 1300]
        exact = 0
        for size in sizes:
            payload = rng.randbytes(size)
            s.send(payload)
            if s.recv(65535) == payload:
                exact += 1
    emit(ok=exact == len(sizes), target=target, address=address, server=fields.get("server"),
         peer=fields.get("peer"), datagrams=len(sizes), exact=exact)


async def hold(target, port, limit, ready_file=None, linger=0.0):
    """Fills the core's flow table: connects until a connection attempt fails
    (the core refuses with a reset once every slot is taken) or LIMIT+1 are open.
    Then: a UDP datagram to the same address must go unanswered; after closing
    two connections a new TCP connection and a UDP exchange must work again."""
    address, _ = resolve(target)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    conns = []
    refused = None
    started = time.monotonic()

    async def one():
        reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port, family=family), 20)
        # An echo round-trip proves the core relayed it to a server, not only accepted it.
        writer.write(b"x")
        await writer.drain()
        if await asyncio.wait_for(reader.readexactly(1), 20) != b"x":
            raise ConnectionError("echo mismatch")
        return reader, writer

    batch = 32
    while len(conns) <= limit and refused is None:
        want = min(batch, limit + 1 - len(conns))
        results = await asyncio.gather(*[one() for _ in range(want)], return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException):
                refused = refused or f"{type(r).__name__}: {r}"
            else:
                conns.append(r)
        if refused is not None:
            break
    opened = len(conns)
    fill_seconds = round(time.monotonic() - started, 1)
    if ready_file:
        with open(ready_file, "w") as f:
            f.write(f"{opened}\n")
        await asyncio.sleep(linger)

    # One more attempt each, now that the table is full.
    extra_tcp = "connected"
    try:
        r, w = await one()
        conns.append((r, w))
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
        extra_tcp = f"{type(e).__name__}"

    def udp_probe():
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.connect((address, 7))
            try:
                s.send(b"WHO")
                return "answered: " + s.recv(2048).decode()
            except OSError as e:
                return f"no answer ({type(e).__name__})"

    loop = asyncio.get_running_loop()
    udp_full = await loop.run_in_executor(None, udp_probe)

    for r, w in conns[:2]:
        w.close()
    del conns[:2]
    await asyncio.sleep(2)
    after_tcp = "connected"
    try:
        conns.append(await one())
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
        after_tcp = f"{type(e).__name__}: {e}"
    udp_after = await loop.run_in_executor(None, udp_probe)
    for r, w in conns:
        w.close()
    emit(opened=opened, first_failure=refused, fill_seconds=fill_seconds, extra_tcp=extra_tcp, udp_full=udp_full,
         tcp_after_release=after_tcp, udp_after_release=udp_after)


def cmd_dnsburst(count, name, address, port):
    import selectors
    count = int(count)

    def tcp_echo():
        try:
            with socket.create_connection((address, int(port)), timeout=10) as c:
                c.sendall(b"x")
                return "connected" if c.recv(1) == b"x" else "no echo"
        except OSError as e:
            return type(e).__name__

    sel = selectors.DefaultSelector()
    sent = answered = 0
    tcp_during = None
    started = time.monotonic()
    deadline = started + 120
    while (sent < count or sel.get_map()) and time.monotonic() < deadline:
        while sent < count and len(sel.get_map()) < 64:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            s.connect((OPTIONS["dns"], 53))
            s.send(router_dns.build_query(name, 1))
            sel.register(s, selectors.EVENT_READ, time.monotonic())
            sent += 1
            if sent == count // 2:  # a connection in the middle of the burst
                tcp_during = tcp_echo()
        for key, _ in sel.select(timeout=0.2):
            try:
                if key.fileobj.recv(4096):
                    answered += 1
            except OSError:
                pass
            sel.unregister(key.fileobj)
            key.fileobj.close()
        for key in list(sel.get_map().values()):  # unanswered for 1 s: given up
            if time.monotonic() - key.data > 1:
                sel.unregister(key.fileobj)
                key.fileobj.close()
    burst_seconds = round(time.monotonic() - started, 1)
    emit(sent=sent, answered=answered, burst_seconds=burst_seconds, tcp_during=tcp_during, tcp_after=tcp_echo())


def cmd_session(vpn_target, direct_target):
    conns = {}
    for label, target in (("vpn", vpn_target), ("direct", direct_target)):
        address, _ = resolve(target)
        conns[label] = socket.create_connection((address, 7), timeout=5)
    counter = 0

    def check():
        nonlocal counter
        status = {}
        for label, s in conns.items():
            if s is None:
                status[label] = "cut"
                continue
            counter += 1
            probe = f"probe-{label}-{counter}".encode()
            try:
                s.sendall(probe)
                got = b""
                while len(got) < len(probe):
                    chunk = s.recv(len(probe) - len(got))
                    if not chunk:
                        raise ConnectionError("closed by the other side")
                    got += chunk
                status[label] = "ok" if got == probe else "mismatch"
            except (OSError, ConnectionError) as e:
                # Once cut, a connection stays cut; the reason goes to the log.
                print(f"{label} connection cut: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
                status[label] = "cut"
                s.close()
                conns[label] = None
        return status

    emit(ready=True, **check())
    for line in sys.stdin:
        command = line.strip()
        if command == "check":
            emit(**check())
        elif command == "quit":
            break
    for s in conns.values():
        if s is not None:
            s.close()


def main(argv):
    args = list(argv)
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--dns":
            OPTIONS["dns"] = args.pop(0)
        elif option == "--family":
            OPTIONS["family"] = int(args.pop(0))
        elif option == "--tcp-dns":
            OPTIONS["tcp_dns"] = True
        else:
            raise SystemExit(f"unknown option {option}")
    command, rest = args[0], args[1:]
    try:
        if command == "fetch":
            cmd_fetch(*rest)
        elif command == "download":
            cmd_download(*rest)
        elif command == "upload":
            cmd_upload(*rest)
        elif command == "udp":
            cmd_udp(*rest)
        elif command == "hold":
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            extra = (rest[3], float(rest[4])) if len(rest) >= 5 else ()
            asyncio.run(hold(rest[0], int(rest[1]), int(rest[2]), *extra))
        elif command == "dnsburst":
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            cmd_dnsburst(*rest)
        elif command == "session":
            cmd_session(*rest)
        else:
            raise SystemExit(f"unknown command {command}")
    except (OSError, LookupError, ValueError, ConnectionError) as e:
        emit(ok=False, error=f"{type(e).__name__}: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
