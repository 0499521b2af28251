#!/usr/bin/env python3
"""A small DNS client for the router lab: queries are packed by hand so the
lab controls every byte (EDNS OPT or none, any type), answers are decoded
into plain dictionaries.

  router_dns.py SERVER NAME TYPE [--tcp] [--edns SIZE] [--timeout S]
                [--count N] [--flags F] [--tcp-length L]

prints the decoded answer as one JSON object (or {"error": ...}).
TYPE is A, AAAA, CNAME, HTTPS, SVCB or a number.
  --count N       (TCP) N queries one after another on one connection; the
                  last answer is printed with "exchanged" and "ids_match"
  --flags F       header flags of the query (default 0x0100, recursion desired)
  --tcp-length L  sends only a length prefix L and the first L bytes of the
                  query, then prints {"closed": true} if the server hung up
"""
import ipaddress
import json
import random
import socket
import struct
import sys

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28, "OPT": 41,
         "SVCB": 64, "HTTPS": 65}
TYPE_NAMES = {v: k for k, v in TYPES.items()}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            raw = label.encode("ascii")
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def build_query(name, qtype, qid=None, edns=None, flags=0x0100):
    """Query bytes; `edns` is the requestor's payload size of an OPT record, or None for no OPT."""
    qid = random.randrange(65536) if qid is None else qid
    header = struct.pack("!HHHHHH", qid, flags, 1, 0, 0, 1 if edns is not None else 0)
    question = encode_name(name) + struct.pack("!HH", qtype, 1)
    opt = b""
    if edns is not None:
        opt = b"\0" + struct.pack("!HHIH", 41, edns, 0, 0)
    return header + question + opt


def decode_name(message, offset):
    labels = []
    jumped = False
    end = offset
    for _ in range(128):  # bounds a compression loop
        length = message[offset]
        if length & 0xC0 == 0xC0:
            pointer = ((length & 0x3F) << 8) | message[offset + 1]
            if not jumped:
                end = offset + 2
            jumped = True
            offset = pointer
            continue
        if length == 0:
            if not jumped:
                end = offset + 1
            return ".".join(labels), end
        labels.append(message[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    raise ValueError("name compression loop")


def decode_record(message, offset):
    name, offset = decode_name(message, offset)
    rtype, rclass, ttl, length = struct.unpack_from("!HHIH", message, offset)
    offset += 10
    rdata = message[offset:offset + length]
    if len(rdata) != length:
        raise ValueError("record data cut short")
    record = {"name": name, "type": TYPE_NAMES.get(rtype, rtype), "class": rclass, "ttl": ttl}
    if rtype == 1 and length == 4:
        record["data"] = str(ipaddress.IPv4Address(rdata))
    elif rtype == 28 and length == 16:
        record["data"] = str(ipaddress.IPv6Address(rdata))
    elif rtype in (5, 2, 12):
        record["data"] = decode_name(message, offset)[0]
    else:
        record["data"] = rdata.hex()
    return record, offset + length


def parse_response(message):
    qid, flags, qd, an, ns, ar = struct.unpack_from("!HHHHHH", message, 0)
    offset = 12
    questions = []
    for _ in range(qd):
        name, offset = decode_name(message, offset)
        qtype, qclass = struct.unpack_from("!HH", message, offset)
        offset += 4
        questions.append({"name": name, "type": TYPE_NAMES.get(qtype, qtype), "class": qclass})
    sections = []
    for count in (an, ns, ar):
        records = []
        for _ in range(count):
            record, offset = decode_record(message, offset)
            records.append(record)
        sections.append(records)
    return {
        "id": qid,
        "qr": bool(flags & 0x8000),
        "aa": bool(flags & 0x0400),
        "tc": bool(flags & 0x0200),
        "rd": bool(flags & 0x0100),
        "ra": bool(flags & 0x0080),
        "ad": bool(flags & 0x0020),
        "rcode": flags & 0x000F,
        "questions": questions,
        "answers": sections[0],
        "authority": sections[1],
        "additional": sections[2],
        "size": len(message),
    }


def exchange_udp(server, query, timeout=5.0, port=53):
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query, (server, port))
        while True:
            data, _ = s.recvfrom(65535)
            if data[:2] == query[:2]:
                return data


def recv_exact(s, count):
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def exchange_tcp(server, queries, timeout=5.0, port=53):
    """Sends several queries over one connection, one after another; returns the answers."""
    answers = []
    with socket.create_connection((server, port), timeout=timeout) as s:
        for query in queries:
            s.sendall(struct.pack("!H", len(query)) + query)
            (length,) = struct.unpack("!H", recv_exact(s, 2))
            answers.append(recv_exact(s, length))
    return answers


def query(server, name, qtype, tcp=False, edns=None, timeout=5.0, count=1, flags=0x0100):
    qtype = TYPES.get(str(qtype).upper(), qtype)
    messages = [build_query(name, int(qtype), edns=edns, flags=flags) for _ in range(count)]
    if tcp:
        answers = exchange_tcp(server, messages, timeout)
    else:
        answers = [exchange_udp(server, m, timeout) for m in messages]
    result = parse_response(answers[-1])
    result["exchanged"] = len(answers)
    result["ids_match"] = all(a[:2] == m[:2] for a, m in zip(answers, messages))
    return result


def short_tcp(server, name, length, timeout=5.0):
    """Sends a length prefix and that many bytes of a query; reports whether the server hung up."""
    message = build_query(name, 1)[:length].ljust(length, b"\0")
    with socket.create_connection((server, 53), timeout=timeout) as s:
        s.sendall(struct.pack("!H", length) + message)
        try:
            return {"closed": s.recv(2) == b""}
        except ConnectionResetError:
            return {"closed": True}


def main(argv):
    args = list(argv)
    options = {"--edns": None, "--timeout": "5", "--count": "1", "--flags": "0x0100", "--tcp-length": None}
    tcp = "--tcp" in args
    if tcp:
        args.remove("--tcp")
    for option in options:
        if option in args:
            i = args.index(option)
            options[option] = args[i + 1]
            del args[i:i + 2]
    server, name, qtype = args
    timeout = float(options["--timeout"])
    try:
        if options["--tcp-length"] is not None:
            result = short_tcp(server, name, int(options["--tcp-length"]), timeout)
        else:
            edns = int(options["--edns"]) if options["--edns"] is not None else None
            result = query(server, name, qtype, tcp=tcp, edns=edns, timeout=timeout, count=int(options["--count"]),
                           flags=int(options["--flags"], 0))
    except (OSError, ValueError, struct.error, IndexError) as e:
        result = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(result))
    return 0 if "error" not in result else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
