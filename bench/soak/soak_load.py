#!/usr/bin/env python3
"""Browsing-like load for the soak, from inside the client namespace, in one
asyncio process.

  soak_load.py --lab-dir tests/lab --state FILE --events FILE --forced PREFIX
               --seconds N [--names-per-second R] ...

Every "page" looks up a handful of names never asked before (A and AAAA, each
from a fresh UDP socket, sent again after 1 and 3 s and given up after 6 s,
about as stub resolvers do) at the core's DNS address,
then opens short TCP flows (connect, one small request and response, close)
and one QUIC-like UDP flow (a few datagrams echoed) to addresses just
resolved. Each name lies in one of three zones, which the soak's DNS server
answers: a foreign one (the flow must arrive through the tunnel), one whose
addresses lie in the lab's Russian networks and one under a direct domain
(both must arrive directly, from the client's address on network A or B).
Besides, long downloads alternate between a foreign and a Russian server,
each checked against the server's SHA-256.

Failures are counted by cause: dns (no answer, an error code, no address or
a real one instead of a synthetic one), connect (TCP connect refused or timed
out, a UDP flow that got no answer), transfer (a cut or wrong response),
path (the server saw the wrong source: the flow went the wrong way). A
failure is "forced" when its operation overlapped a window the soak opened
on purpose (suspend, server restart, the service killed): PREFIX.now holds
the start of an open window, PREFIX.done one "START END LABEL" line per
closed one. Each failure is one JSON line in the events file; the counters
are rewritten to the state file every second.
"""
import argparse
import asyncio
import collections
import hashlib
import ipaddress
import json
import os
import random
import resource
import socket
import struct
import sys
import time

SYNTHETIC = [ipaddress.ip_network("198.18.0.0/15"), ipaddress.ip_network("fd7a:115c:a1e0::/48")]


def synthetic(address):
    ip = ipaddress.ip_address(address)
    return any(ip in net for net in SYNTHETIC)


class Forced:
    """Windows the soak forced: an open one (PREFIX.now) and closed ones."""

    def __init__(self, prefix):
        self.now_path, self.done_path = prefix + ".now", prefix + ".done"
        self.closed = []
        self.mtime = None

    def _reload(self):
        try:
            mtime = os.stat(self.done_path).st_mtime_ns
        except FileNotFoundError:
            return
        if mtime != self.mtime:
            self.mtime = mtime
            windows = []
            with open(self.done_path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2:
                        windows.append((float(parts[0]), float(parts[1])))
            self.closed = windows

    def overlaps(self, start, end):
        try:
            with open(self.now_path) as f:
                opened = float(f.read().split()[0])
            if opened <= end:
                return True
        except (FileNotFoundError, ValueError, IndexError):
            pass
        self._reload()
        return any(a <= end and start <= b for a, b in self.closed)


class Stats:
    CAUSES = ("dns", "connect", "transfer", "path")

    def __init__(self):
        self.names_asked = 0
        self.names_answered = 0
        self.synthetic_seen = set()
        self.queries = 0
        self.failures = {c: 0 for c in self.CAUSES}
        self.forced = {c: 0 for c in self.CAUSES}
        self.flows_started = 0
        self.flows_ok = 0
        self.open_flows = 0
        self.open_peak = 0  # the most flows open at once since the last state write
        self.recent_peaks = collections.deque(maxlen=60)
        self.pages = 0
        self.pages_skipped = 0
        self.downloads = {"vpn": [0, 0, 0], "direct": [0, 0, 0]}  # exact, failed, failed in a forced window
        self.download_bytes = 0

    def snapshot(self):
        return {
            "time": time.time(), "names_asked": self.names_asked, "names_answered": self.names_answered,
            "synthetic_distinct": len(self.synthetic_seen), "queries": self.queries,
            "failures": self.failures, "forced": self.forced, "flows_started": self.flows_started,
            "flows_ok": self.flows_ok, "open_flows": self.open_flows,
            "open_flows_peak_1m": max(self.recent_peaks, default=self.open_peak), "pages": self.pages,
            "pages_skipped": self.pages_skipped, "downloads": self.downloads,
            "download_bytes": self.download_bytes,
        }


class Load:
    def __init__(self, args):
        self.args = args
        self.stats = Stats()
        self.forced = Forced(args.forced)
        self.events = open(args.events, "a", buffering=1)
        self.rng = random.Random(args.seed)
        self.counter = 0
        self.zones = []  # (zone, expected path, server name, weight)
        for entry in args.zone:
            zone, path, server, weight = entry.split(":")
            self.zones.append((zone, path, server, float(weight)))
        self.vpn_peers = set(args.vpn_peer)
        self.direct_peers = set(args.direct_peer)
        self.in_flight = 0

    # --- bookkeeping
    def fail(self, cause, started, what, detail):
        forced = self.forced.overlaps(started - 0.5, time.time() + 0.5)
        (self.stats.forced if forced else self.stats.failures)[cause] += 1
        self.events.write(json.dumps({"time": round(time.time(), 3), "cause": cause, "forced": forced, "what": what,
                                      "detail": str(detail)[:200]}) + "\n")

    def peer_ok(self, path, peer):
        return peer in (self.vpn_peers if path == "vpn" else self.direct_peers)

    # --- DNS: one query from a fresh socket, sent again after 1 and 3 s, given
    # up after 6 s, about as stub resolvers do
    async def query(self, name, qtype):
        self.stats.queries += 1
        message = router_dns.build_query(name, router_dns.TYPES[qtype], edns=1232)
        loop = asyncio.get_running_loop()
        answer = loop.create_future()

        class Protocol(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                if data[:2] == message[:2] and not answer.done():
                    answer.set_result(data)

            def error_received(self, exc):
                pass

        transport, _ = await loop.create_datagram_endpoint(Protocol, remote_addr=(self.args.dns, 53))
        try:
            for wait in (1.0, 2.0, 3.0):
                transport.sendto(message)
                try:
                    return router_dns.parse_response(await asyncio.wait_for(asyncio.shield(answer), wait))
                except asyncio.TimeoutError:
                    continue
            raise TimeoutError(f"no answer to {qtype} {name}")
        finally:
            transport.close()

    async def resolve(self, name):
        """The synthetic address of a fresh name, or None (a dns failure was counted)."""
        started = time.time()
        self.stats.names_asked += 1
        try:
            a, aaaa = await asyncio.gather(self.query(name, "A"), self.query(name, "AAAA"), return_exceptions=True)
            for r in (a, aaaa):
                if isinstance(r, BaseException):
                    raise r
            if a["rcode"] != 0 or aaaa["rcode"] != 0:
                raise LookupError(f"rcode A {a['rcode']} AAAA {aaaa['rcode']}")
            addresses = [r["data"] for r in a["answers"] if r["type"] == "A"]
            if len(addresses) != 1 or not synthetic(addresses[0]):
                raise LookupError(f"A answer {addresses}")
        except (OSError, LookupError, ValueError, struct.error, IndexError, KeyError) as e:
            self.fail("dns", started, name, e)
            return None
        self.stats.names_answered += 1
        self.stats.synthetic_seen.add(addresses[0])
        return addresses[0]

    # --- flows
    async def tcp_flow(self, name, address, path, server):
        self.stats.flows_started += 1
        self.stats.open_flows += 1
        self.stats.open_peak = max(self.stats.open_peak, self.stats.open_flows)
        started = time.time()
        writer = None
        try:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(address, 80), 5)
            except (OSError, asyncio.TimeoutError) as e:
                self.fail("connect", started, f"tcp {name} {address}", repr(e))
                return
            kind = self.rng.random()
            body = b""
            if kind < 0.4:
                request = f"GET / HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode()
            elif kind < 0.7:
                count = self.rng.randrange(4096, 65536)
                request = f"GET /bytes/{count} HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode()
            else:
                body = self.rng.randbytes(self.rng.randrange(256, 16384))
                request = (f"POST /upload HTTP/1.1\r\nHost: {name}\r\nContent-Length: {len(body)}\r\n"
                           f"Connection: close\r\n\r\n").encode()
            try:
                writer.write(request + body)
                data = await asyncio.wait_for(reader.read(), 10)
                head, _, payload = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                if not lines[0].startswith("HTTP/1.1 200"):
                    raise ConnectionError(f"response {lines[0]!r} after {len(data)} bytes")
                headers = {}
                for line in lines[1:]:
                    key, _, value = line.partition(":")
                    headers[key.strip().lower()] = value.strip()
                if int(headers.get("content-length", -1)) != len(payload):
                    raise ConnectionError(f"body {len(payload)} of {headers.get('content-length')} bytes")
                if headers.get("x-server") != server:
                    raise ConnectionError(f"answered by {headers.get('x-server')}, not {server}")
                if kind >= 0.7:
                    expected = f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
                    if payload != expected:
                        raise ConnectionError("upload hash differs")
                elif kind >= 0.4:
                    if hashlib.sha256(payload).hexdigest() != headers.get("x-sha256"):
                        raise ConnectionError("download hash differs")
            except (OSError, asyncio.TimeoutError, ValueError) as e:
                self.fail("transfer", started, f"tcp {name} {address}", repr(e))
                return
            peer = headers.get("x-peer")
            if not self.peer_ok(path, peer):
                self.fail("path", started, f"tcp {name} {address}", f"{path} flow seen from {peer}")
                return
            self.stats.flows_ok += 1
        finally:
            self.stats.open_flows -= 1
            if writer is not None:
                writer.close()

    async def udp_flow(self, name, address, path, server):
        """QUIC-like: "WHO" (the server names itself and the source it saw),
        then a few datagrams echoed byte for byte; each is sent again once if
        no answer came within a second."""
        self.stats.flows_started += 1
        self.stats.open_flows += 1
        self.stats.open_peak = max(self.stats.open_peak, self.stats.open_flows)
        started = time.time()
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        class Protocol(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                queue.put_nowait(data)

            def error_received(self, exc):
                pass

        transport = None
        try:
            transport, _ = await loop.create_datagram_endpoint(Protocol, remote_addr=(address, 7))
            payloads = [b"WHO"] + [self.rng.randbytes(self.rng.randrange(40, 1300)) for _ in range(3)]
            replies = []
            for index, payload in enumerate(payloads):
                reply = None
                for _ in range(2):
                    transport.sendto(payload)
                    deadline = loop.time() + 1.0
                    try:
                        while reply is None:
                            got = await asyncio.wait_for(queue.get(), max(0.0, deadline - loop.time()))
                            # An earlier datagram was sent twice and both were
                            # answered: the second answer is not this one's.
                            stale = got.startswith(b"server=") if index > 0 else False
                            if stale or got in payloads[1:index]:
                                continue
                            reply = got
                        break
                    except asyncio.TimeoutError:
                        continue
                if reply is None:
                    self.fail("connect", started, f"udp {name} {address}", f"no answer to datagram {len(replies)}")
                    return
                replies.append(reply)
            fields = dict(p.split("=", 1) for p in replies[0].decode("latin-1").split() if "=" in p)
            if fields.get("server") != server or any(r != p for r, p in zip(replies[1:], payloads[1:])):
                self.fail("transfer", started, f"udp {name} {address}", f"reply {replies[0][:60]!r} or echo differs")
                return
            if not self.peer_ok(path, fields.get("peer")):
                self.fail("path", started, f"udp {name} {address}", f"{path} flow seen from {fields.get('peer')}")
                return
            self.stats.flows_ok += 1
        except OSError as e:
            self.fail("connect", started, f"udp {name} {address}", repr(e))
        finally:
            self.stats.open_flows -= 1
            if transport is not None:
                transport.close()

    def pick_zone(self):
        total = sum(z[3] for z in self.zones)
        x = self.rng.random() * total
        for zone in self.zones:
            x -= zone[3]
            if x <= 0:
                return zone
        return self.zones[-1]

    async def page(self):
        """A page: fresh names looked up at once, then flows to some of them."""
        self.in_flight += 1
        self.stats.pages += 1
        try:
            picks = []
            for _ in range(self.args.names_per_page):
                self.counter += 1
                zone, path, server, _ = self.pick_zone()
                picks.append((f"n{self.counter}.{zone}", path, server))
            addresses = await asyncio.gather(*(self.resolve(name) for name, _, _ in picks))
            resolved = [(p, a) for p, a in zip(picks, addresses) if a is not None]
            self.rng.shuffle(resolved)
            flows = [self.tcp_flow(name, a, path, server) for (name, path, server), a in
                     resolved[:self.args.tcp_per_page]]
            flows += [self.udp_flow(name, a, path, server) for (name, path, server), a in
                      resolved[self.args.tcp_per_page:self.args.tcp_per_page + self.args.udp_per_page]]
            await asyncio.gather(*flows)
        finally:
            self.in_flight -= 1

    # --- long downloads, checked byte for byte
    async def download(self, kind, name):
        started = time.time()
        stats = self.stats.downloads[kind]
        count = self.args.download_bytes
        cause, detail = None, ""
        writer = None
        self.stats.open_flows += 1
        self.stats.open_peak = max(self.stats.open_peak, self.stats.open_flows)
        try:
            a = await self.query(name, "A")
            addresses = [r["data"] for r in a["answers"] if r["type"] == "A"]
            if not addresses:
                raise LookupError(f"no address (rcode {a['rcode']})")
            address = addresses[0]
            reader, writer = await asyncio.wait_for(asyncio.open_connection(address, 80), 10)
            writer.write(f"GET /bytes/{count} HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
            headers = {}
            for line in head.decode("latin-1").split("\r\n")[1:]:
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
            digest = hashlib.sha256()
            got = 0
            deadline = time.time() + self.args.download_timeout
            while True:
                chunk = await asyncio.wait_for(reader.read(1 << 18), max(1, deadline - time.time()))
                if not chunk:
                    break
                digest.update(chunk)
                got += len(chunk)
            self.stats.download_bytes += got
            peer = headers.get("x-peer")
            if got != count or digest.hexdigest() != headers.get("x-sha256"):
                cause, detail = "transfer", f"{got} of {count} bytes, hash equal: {digest.hexdigest() == headers.get('x-sha256')}"
            elif not self.peer_ok(kind, peer):
                cause, detail = "path", f"{kind} download seen from {peer}"
        except (OSError, asyncio.TimeoutError, LookupError, ValueError, asyncio.IncompleteReadError) as e:
            cause, detail = "transfer", repr(e)
        finally:
            self.stats.open_flows -= 1
            if writer is not None:
                writer.close()
        elapsed = time.time() - started
        if cause is None:
            stats[0] += 1
            self.events.write(json.dumps({"time": round(time.time(), 3), "download": kind, "ok": True,
                                          "bytes": count, "seconds": round(elapsed, 2)}) + "\n")
        else:
            forced = self.forced.overlaps(started - 0.5, time.time() + 0.5)
            stats[2 if forced else 1] += 1
            self.events.write(json.dumps({"time": round(time.time(), 3), "download": kind, "ok": False,
                                          "cause": cause, "forced": forced, "detail": detail[:200],
                                          "seconds": round(elapsed, 2)}) + "\n")

    async def downloads(self, end):
        kinds = [("vpn", self.args.vpn_download), ("direct", self.args.direct_download)]
        i = 0
        await asyncio.sleep(5)
        while time.time() + 10 < end:
            began = time.time()
            kind, name = kinds[i % 2]
            i += 1
            await self.download(kind, name)
            await asyncio.sleep(max(1.0, self.args.download_every - (time.time() - began)))

    # --- the run
    async def write_state(self):
        self.stats.recent_peaks.append(self.stats.open_peak)
        self.stats.open_peak = self.stats.open_flows
        temporary = self.args.state + ".tmp"
        with open(temporary, "w") as f:
            json.dump(self.stats.snapshot(), f)
        os.replace(temporary, self.args.state)

    async def run(self):
        end = time.time() + self.args.seconds
        tasks = set()
        downloader = asyncio.ensure_future(self.downloads(end))
        interval = self.args.names_per_page / self.args.names_per_second
        next_page = time.time()
        next_state = 0
        while time.time() < end:
            now = time.time()
            if now >= next_state:
                await self.write_state()
                next_state = now + 1
            if now >= next_page:
                # Pages come in short bursts, as clicks do, but average out to the rate.
                burst = 1 + (self.rng.random() < 0.3)
                for _ in range(burst):
                    if self.in_flight >= self.args.max_pages:
                        self.stats.pages_skipped += 1
                        continue
                    task = asyncio.ensure_future(self.page())
                    tasks.add(task)
                    task.add_done_callback(tasks.discard)
                next_page += interval * burst
                if next_page < now - 5:  # fell behind (a stalled loop): do not catch up in one rush
                    next_page = now
            await asyncio.sleep(min(0.05, max(0.0, next_page - time.time())))
        # Let the pages in flight finish (each is bounded by its timeouts).
        if tasks:
            await asyncio.wait(tasks, timeout=30)
        downloader.cancel()
        try:
            await downloader
        except asyncio.CancelledError:
            pass
        await self.write_state()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab-dir", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--forced", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--dns", default="100.96.0.53")
    parser.add_argument("--zone", action="append", required=True, help="ZONE:vpn|direct:SERVER:WEIGHT")
    parser.add_argument("--vpn-peer", action="append", required=True)
    parser.add_argument("--direct-peer", action="append", required=True)
    parser.add_argument("--names-per-second", type=float, default=100)
    parser.add_argument("--names-per-page", type=int, default=6)
    parser.add_argument("--tcp-per-page", type=int, default=2)
    parser.add_argument("--udp-per-page", type=int, default=1)
    parser.add_argument("--max-pages", type=int, default=300)
    parser.add_argument("--vpn-download", default="www.foreign.example")
    parser.add_argument("--direct-download", default="shop.ru.example")
    parser.add_argument("--download-bytes", type=int, default=32 << 20)
    parser.add_argument("--download-every", type=float, default=60)
    parser.add_argument("--download-timeout", type=float, default=180)
    parser.add_argument("--seed", type=int, default=20260101)
    args = parser.parse_args()
    global router_dns
    sys.path.insert(0, args.lab_dir)
    import router_dns  # noqa: E402
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    started = time.time()
    load = Load(args)
    asyncio.run(load.run())
    usage = resource.getrusage(resource.RUSAGE_SELF)
    s = load.stats
    print(f"load: {s.names_asked} names, {s.flows_started} flows in {time.time() - started:.0f} s; "
          f"CPU {usage.ru_utime + usage.ru_stime:.0f} s ({(usage.ru_utime + usage.ru_stime) / max(1, time.time() - started) * 100:.0f} %)",
          flush=True)


if __name__ == "__main__":
    main()
