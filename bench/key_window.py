#!/usr/bin/env python3
"""How long the private key stands on burrow's command line, as another user sees it.

    bench/key_window.py BURROW [STARTS]      (as root; STARTS defaults to 200)

For each start, a poller running as the user nobody reads /proc/PID/cmdline of the child
over and over, from before the child execs burrow until burrow has overwritten its key
with x's; the child then is killed. Prints in how many starts the poller read the key at
all, how many of its reads showed it, and the window from exec to the scrub that the
poller saw (the time between its first read after the exec and its first scrubbed
read). burrow is given an endpoint on a loopback port where nothing answers, so no
packet leaves the host.
"""

import base64
import os
import signal
import statistics
import sys
import time

NOBODY = 65534
LIMIT = 2.0  # seconds a start may take to scrub before it counts as never scrubbed


def poll(pid, key, hidden, go_write, ready_read):
    """In the poller (as nobody): reads the child's command line until it is scrubbed."""
    fd = os.open(f"/proc/{pid}/cmdline", os.O_RDONLY)
    os.write(go_write, b"s")  # spinning: the parent may let the child exec
    reads = leaked = 0
    first_burrow = scrubbed = None
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        try:
            text = os.pread(fd, 4096, 0)
        except OSError:
            break
        now = time.monotonic()
        if key in text:
            reads += 1
            leaked += 1
            if first_burrow is None:
                first_burrow = now
        elif hidden in text:
            reads += 1
            if first_burrow is None:
                first_burrow = now
            scrubbed = now
            break
    window = (scrubbed - first_burrow) if scrubbed and first_burrow else None
    os.write(ready_read, f"{reads} {leaked} {window if window is not None else -1}\n".encode())


def one_start(burrow):
    key = base64.b64encode(os.urandom(32))
    hidden = b"x" * len(key)
    args = [burrow, "-private-key", key.decode(), "-public-key",
            base64.b64encode(os.urandom(32)).decode(), "-endpoint", "127.0.0.1:9"]
    exec_r, exec_w = os.pipe()
    go_r, go_w = os.pipe()
    result_r, result_w = os.pipe()
    child = os.fork()
    if child == 0:  # the child: waits for the word, then becomes burrow
        os.read(exec_r, 1)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execv(burrow, args)
    poller = os.fork()
    if poller == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        poll(child, key, hidden, go_w, result_w)
        os._exit(0)
    os.read(go_r, 1)
    os.write(exec_w, b"x")
    reads, leaked, window = os.read(result_r, 256).split()
    os.waitpid(poller, 0)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    for fd in (exec_r, exec_w, go_r, go_w, result_r, result_w):
        os.close(fd)
    return int(reads), int(leaked), float(window)


def main():
    burrow = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    results = [one_start(burrow) for _ in range(starts)]
    leaking = [r for r in results if r[1] > 0]
    windows = [r[2] * 1e6 for r in results if r[2] >= 0]
    never = sum(1 for r in results if r[2] < 0)
    print(f"{starts} starts: the poller read the key in {len(leaking)}, "
          f"{sum(r[1] for r in results)} of its {sum(r[0] for r in results)} reads")
    if windows:
        print(f"exec to scrub as the poller saw it: median {statistics.median(windows):.0f} us, "
              f"max {max(windows):.0f} us")
    if never:
        print(f"{never} starts were not seen scrubbed within {LIMIT} s")


if __name__ == "__main__":
    main()
