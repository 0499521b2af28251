#!/usr/bin/env python3
"""Times one connection or one handover, from the client namespace.

connect: runs the connect command and notes, in milliseconds from its start,
  accepted  the command returned (the service took the start)
  settings  our routing table has a route (the tunnel's settings applied)
  handshake the server saw a handshake (wg show ... latest-handshakes)
  byte      the first UDP echo came back through the tunnel
handover: sends a UDP echo every 5 ms through the tunnel, runs the command
  that takes the link away, and notes the longest wait between two answers.
Prints one JSON line.
"""
import argparse
import json
import socket
import subprocess
import sys
import time


def now_ms(start):
    return round((time.monotonic() - start) * 1000, 1)


def echo_once(target, timeout):
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(b"ping", (target, 7))
        data, _ = s.recvfrom(64)
        return data == b"ping"
    except OSError:
        return False
    finally:
        s.close()


def handshake_seen(server_ns, iface):
    out = subprocess.run(["ip", "netns", "exec", server_ns, "wg", "show", iface, "latest-handshakes"],
                         capture_output=True, text=True).stdout.split()
    return len(out) >= 2 and out[1] != "0"


def routes_in(table):
    out = subprocess.run(["ip", "route", "show", "table", str(table)], capture_output=True, text=True).stdout
    return bool(out.strip())


def connect(args):
    start = time.monotonic()
    marks = {}
    command = subprocess.Popen(args.command, stdout=subprocess.DEVNULL)
    deadline = start + args.timeout
    while time.monotonic() < deadline and len(marks) < 4:
        if "accepted" not in marks and command.poll() is not None:
            marks["accepted"] = now_ms(start)
        if "settings" not in marks and routes_in(args.table):
            marks["settings"] = now_ms(start)
        if "handshake" not in marks and handshake_seen(args.server_ns, args.server_iface):
            marks["handshake"] = now_ms(start)
        if "byte" not in marks and "settings" in marks and echo_once(args.target, 0.01):
            marks["byte"] = now_ms(start)
        time.sleep(0.002)
    command.wait()
    marks["rc"] = command.returncode
    return marks


def handover(args):
    start = time.monotonic()
    answers = []
    change = None
    deadline = start + args.timeout
    while time.monotonic() < deadline:
        if echo_once(args.target, 0.005):
            answers.append(time.monotonic())
        if change is None and time.monotonic() - start > 0.5:
            change = time.monotonic()
            subprocess.run(args.command, stdout=subprocess.DEVNULL)
        if change is not None and answers and answers[-1] > change and time.monotonic() - change > 1.0 and \
                time.monotonic() - answers[-1] < 0.1:
            break
        time.sleep(0.005)
    after = [t for t in answers if t > change] if change else []
    before = [t for t in answers if change and t <= change]
    gap = None
    if after:
        gap = round((after[0] - (before[-1] if before else change)) * 1000, 1)
    return {"gap": gap, "answers": len(answers)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["connect", "handover"])
    p.add_argument("--target", required=True)
    p.add_argument("--table", default="31350")
    p.add_argument("--server-ns", default="")
    p.add_argument("--server-iface", default="")
    p.add_argument("--timeout", type=float, default=20)
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args = p.parse_args(argv[:split])
    args.command = argv[split + 1:]
    print(json.dumps(connect(args) if args.mode == "connect" else handover(args)))


if __name__ == "__main__":
    main()
