#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a person at a terminal would:
waits for texts on the screen and types answers or keys.

    pty_run.py [--timeout S] [--step WAIT_FOR=>SEND ...] -- COMMAND...

Each step waits until WAIT_FOR has appeared in the output since the previous
step (a regular expression; empty: no wait), then writes SEND to the terminal
(Python escapes: "\\n", "\\x03" for Ctrl-C; empty: nothing). After the last
step the command gets the rest of the timeout to end. Prints one JSON line:
{"rc": exit code or null when it had to be killed, "output": all output,
"waited": the step it got stuck at or null}.
"""
import argparse
import codecs
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--step", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    steps = []
    for step in args.step:
        wait_for, _, send = step.partition("=>")
        steps.append((re.compile(wait_for) if wait_for else None, codecs.decode(send, "unicode_escape").encode("latin-1")))

    master, slave = pty.openpty()
    # The child's own session with the terminal as its controlling one, so
    # Ctrl-C typed there reaches it as SIGINT.
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             preexec_fn=lambda: __import__("fcntl").ioctl(0, __import__("termios").TIOCSCTTY, 0))
    os.close(slave)
    deadline = time.monotonic() + args.timeout
    output = b""
    seen_from = 0
    waited = None

    def read_some(limit):
        nonlocal output
        ready, _, _ = select.select([master], [], [], max(0.0, limit))
        if not ready:
            return True
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: every holder of the terminal's other side is gone
            return False
        if not chunk:
            return False
        output += chunk
        return True

    def shown(pattern):
        return pattern.search(output[seen_from:].decode("utf-8", "replace"))

    open_ = True
    for index, (pattern, send) in enumerate(steps):
        while pattern and not shown(pattern):
            if not open_ or time.monotonic() > deadline:
                waited = index
                break
            open_ = read_some(deadline - time.monotonic())
        if waited is not None:
            break
        seen_from = len(output)
        if send:
            os.write(master, send)
    while open_ and child.poll() is None and time.monotonic() < deadline:
        open_ = read_some(min(0.2, deadline - time.monotonic()))
    try:
        rc = child.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        rc = None
    while open_ and read_some(0.05):
        pass
    os.close(master)
    print(json.dumps({"rc": rc, "output": output.decode("utf-8", "replace"), "waited": waited}, ensure_ascii=False))


if __name__ == "__main__":
    sys.exit(main())
