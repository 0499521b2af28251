#!/usr/bin/env python3
"""Authoritative DNS for the soak's ever-new names, over UDP and TCP.

  soak_dns.py ADDRESS PORT LAB_DIR ZONE=NETWORK [ZONE=NETWORK ...]

A name n<K>.<ZONE> gets one A record: the address number K modulo the size
of NETWORK (TTL 300), so every name is new and its address rotates through
the zone's servers, as a content delivery network's do. AAAA and other types
of a name in a zone: an empty answer. Names outside the zones: REFUSED. The
lab's dnsmasq instances forward the zones here (--server=/ZONE/ADDRESS#PORT).
LAB_DIR is tests/lab, for router_dns's name decoding. "READY" once listening.
"""
import asyncio
import ipaddress
import re
import struct
import sys

sys.path.insert(0, sys.argv[3])
import router_dns  # noqa: E402

NAME = re.compile(r"^n(\d+)\.(.+)$")


class Zones:
    def __init__(self, zone_networks):
        self.zones = {}
        for entry in zone_networks:
            zone, text = entry.split("=", 1)
            network = ipaddress.ip_network(text)
            self.zones[zone.lower().rstrip(".")] = list(network.hosts()) or [network.network_address]

    def answer(self, query):
        """The response to one query message, or None for something unreadable."""
        if len(query) < 12:
            return None
        qid, flags, qdcount = struct.unpack_from("!HHH", query, 0)
        if flags & 0x8000 or qdcount != 1:
            return struct.pack("!HHHHHH", qid, 0x8001, 0, 0, 0, 0)  # FORMERR
        try:
            name, offset = router_dns.decode_name(query, 12)
            qtype, qclass = struct.unpack_from("!HH", query, offset)
        except (IndexError, ValueError, struct.error):
            return struct.pack("!HHHHHH", qid, 0x8001, 0, 0, 0, 0)
        question = query[12:offset + 4]
        name = name.lower().rstrip(".")
        match = NAME.match(name)
        pool = self.zones.get(match.group(2)) if match else None
        if pool is None:
            return struct.pack("!HHHHHH", qid, 0x8005 | (flags & 0x0100), 1, 0, 0, 0) + question  # REFUSED
        records = b""
        count = 0
        if qtype == 1 and qclass == 1:
            address = pool[int(match.group(1)) % len(pool)]
            if address.version == 4:
                records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + address.packed
                count = 1
        # Authoritative answer, recursion available: what a resolver passes on.
        header = struct.pack("!HHHHHH", qid, 0x8480 | (flags & 0x0100), 1, count, 0, 0)
        return header + question + records


class UDPServer(asyncio.DatagramProtocol):
    def __init__(self, zones):
        self.zones = zones

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        reply = self.zones.answer(data)
        if reply is not None:
            self.transport.sendto(reply, addr)


async def tcp_client(zones, reader, writer):
    try:
        while True:
            (length,) = struct.unpack("!H", await reader.readexactly(2))
            reply = zones.answer(await reader.readexactly(length))
            if reply is None:
                break
            writer.write(struct.pack("!H", len(reply)) + reply)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main(address, port, zone_networks):
    zones = Zones(zone_networks)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: UDPServer(zones), local_addr=(address, port))
    server = await asyncio.start_server(lambda r, w: tcp_client(zones, r, w), address, port, reuse_address=True)
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[4:]))
    except KeyboardInterrupt:
        pass
