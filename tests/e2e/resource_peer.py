#!/usr/bin/env python3
"""Both ends of the resource tests: a target on the host's loopback, and clients that
reach it through the tunnel. One asyncio loop each, so ten thousand connections cost a
few megabytes here, not ten thousand threads.

    resource_peer.py target EVENTS TCP_PORT UDP_PORT
    resource_peer.py CHECK HOST PORT [ARGS...]

The TCP target answers the first line "hi" of a connection with "ok", resets the
connection on a line "reset", sends N seeded bytes on a line "send N", and echoes
everything after a line "echo". When its peer ends or resets the connection it writes
"gone MONOTONIC_TIME eof|reset" to EVENTS. The UDP target echoes datagrams that begin
with "echo" and ignores all others. "ready" goes to EVENTS once both listen.

Clients print "figure NAME VALUE UNIT" lines for the shell to collect and exit 1 with a
message when something did not hold. Every wait is bounded.
"""

import asyncio
import hashlib
import os
import random
import resource
import socket
import struct
import sys
import time

LIMIT = 30  # seconds any single wait may take before a check fails


class Failed(Exception):
    pass


def seeded(size):
    return random.Random(size).randbytes(size)


def reset(writer):
    """Closes with a reset (SO_LINGER 0), as a peer that gives up on a connection does."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


# --- the target -------------------------------------------------------------------------


class Events:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1)

    def write(self, *fields):
        self._file.write(" ".join(str(f) for f in fields) + "\n")


async def serve_tcp(reader, writer, events):
    try:
        while line := await reader.readline():
            if line == b"hi\n":
                writer.write(b"ok\n")
            elif line == b"reset\n":
                reset(writer)
                return
            elif line.startswith(b"send "):
                writer.write(seeded(int(line.split()[1])))
                await writer.drain()
                writer.close()
                return
            elif line == b"echo\n":
                while chunk := await reader.read(65536):
                    writer.write(chunk)
                    await writer.drain()
                break
        events.write("gone", time.monotonic(), "eof")
    except ConnectionResetError:
        events.write("gone", time.monotonic(), "reset")
    writer.close()


class UdpTarget(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if data.startswith(b"echo"):
            self.transport.sendto(data, addr)


async def target(events_path, tcp_port, udp_port):
    events = Events(events_path)
    server = await asyncio.start_server(
        lambda r, w: serve_tcp(r, w, events), "127.0.0.1", int(tcp_port), backlog=4096
    )
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(UdpTarget, local_addr=("127.0.0.1", int(udp_port)))
    events.write("ready")
    async with server:
        await server.serve_forever()


# --- clients ----------------------------------------------------------------------------


async def bounded(awaitable, what):
    try:
        return await asyncio.wait_for(awaitable, LIMIT)
    except asyncio.TimeoutError:
        raise Failed(f"{what}: nothing within {LIMIT} s") from None


async def open_relayed(host, port):
    """A connection whose relay reaches the target: the target has answered "hi"."""
    reader, writer = await bounded(asyncio.open_connection(host, port), "connect")
    writer.write(b"hi\n")
    if await bounded(reader.readline(), "the target's answer") != b"ok\n":
        raise Failed("the target did not answer through the relay")
    return reader, writer


async def open_many(host, port, count, at_once=256):
    """`count` relayed connections, at most `at_once` being opened at a time."""
    gate = asyncio.Semaphore(at_once)

    async def one():
        async with gate:
            return await open_relayed(host, port)

    return await asyncio.gather(*(one() for _ in range(count)))


async def wait_ended(reader):
    """Waits until the connection ends; returns how: "eof" or "reset"."""
    try:
        while await bounded(reader.read(65536), "the end of the connection"):
            pass
        return "eof"
    except ConnectionResetError:
        return "reset"


async def client_resets(host, port, count):
    """Resets `count` relayed connections at once; the shell compares the time printed
    with the times the target saw them go."""
    conns = await open_many(host, port, int(count))
    print("reset_at", time.monotonic(), flush=True)
    for _, writer in conns:
        reset(writer)


async def early_resets(host, port, count):
    """Resets `count` connections as soon as their handshake is done, while the relay is
    still dialling the target."""
    for _ in range(int(count)):
        _, writer = await bounded(asyncio.open_connection(host, port), "connect")
        reset(writer)
    print("reset", count, flush=True)


async def target_resets(host, port, count):
    """Asks the target to reset each connection; each must end here, and soon."""
    conns = await open_many(host, port, int(count))
    asked = time.monotonic()
    for _, writer in conns:
        writer.write(b"reset\n")
    ends = await asyncio.gather(*(wait_ended(reader) for reader, _ in conns))
    print("figure target_reset_seen_after", round(time.monotonic() - asked, 3), "s")
    print("ended", " ".join(sorted(set(ends))), flush=True)


async def hold(host, port, count, close_flag):
    """Holds `count` relayed connections until the file `close_flag` appears, then
    closes them all and waits for each to end."""
    conns = await open_many(host, port, int(count))
    print("held", len(conns), flush=True)
    for _ in range(LIMIT * 20):
        try:
            open(close_flag).close()
            break
        except FileNotFoundError:
            await asyncio.sleep(0.05)
    else:
        raise Failed("never told to close")
    for _, writer in conns:
        writer.write_eof()
    await asyncio.gather(*(wait_ended(reader) for reader, _ in conns))
    for _, writer in conns:
        writer.close()
    print("closed", flush=True)


class Process:
    """Memory figures of a process on this host, from /proc: the resident size, and the
    peak since the last reset (writing 5 to clear_refs restarts the peak from now)."""

    def __init__(self, pid):
        self.pid = int(pid)

    def _status_kib(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise Failed(f"no {field} for process {self.pid}")

    def rss_kib(self):
        return self._status_kib("VmRSS")

    def peak_kib(self):
        return self._status_kib("VmHWM")

    def reset_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))


async def echoed(reader, writer, data):
    """Sends `data` on a connection to the echo target and reads it back."""
    writer.write(data)
    got = await bounded(reader.readexactly(len(data)), "the echo")
    if got != data:
        raise Failed("the echo came back altered")


async def trickle(host, port, stop):
    """Opens, echoes through and closes one relayed connection after another, a few a
    second, until `stop` is set: the relay lets go of a connection at least that often."""
    while not stop.is_set():
        reader, writer = await open_relayed(host, port)
        writer.write(b"echo\n")
        await echoed(reader, writer, b"trickle")
        writer.write_eof()
        await wait_ended(reader)
        writer.close()
        try:
            await asyncio.wait_for(stop.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


async def churn(host, port, pid, rounds, count):
    """Rounds of `count` relayed connections (opened, one echo each, all held at once,
    then closed), while one more connection stays open throughout and a trickle of short
    ones comes and goes, so the relay never has a quiet moment. After each round, once the
    relay holds no more descriptors than before it, prints its resident size and its peak
    during the round."""
    burrow = Process(pid)
    lasting = await open_relayed(host, port)
    lasting[1].write(b"echo\n")
    await echoed(*lasting, b"before the rounds")
    fds_before = burrow.fds() + 1  # the trickle's connection, when it is caught open
    stop = asyncio.Event()
    trickling = asyncio.create_task(trickle(host, port, stop))
    payload = seeded(1024)
    for n in range(1, int(rounds) + 1):
        burrow.reset_peak()
        conns = await open_many(host, port, int(count))
        for _, writer in conns:
            writer.write(b"echo\n")
        await asyncio.gather(*(echoed(r, w, payload) for r, w in conns))
        await echoed(*lasting, b"during round %d" % n)
        for _, writer in conns:
            writer.write_eof()
        await asyncio.gather(*(wait_ended(reader) for reader, _ in conns))
        for _, writer in conns:
            writer.close()
        for _ in range(LIMIT * 100):
            if burrow.fds() <= fds_before:
                break
            await asyncio.sleep(0.01)
        else:
            raise Failed(f"round {n}: the relay holds {burrow.fds()} descriptors, not {fds_before}")
        print(f"figure round_{n}_peak {burrow.peak_kib()} KiB")
        print(f"figure round_{n}_rss {burrow.rss_kib()} KiB", flush=True)
    stop.set()
    await bounded(trickling, "the trickle's end")
    await echoed(*lasting, b"after the rounds")
    lasting[1].close()


async def download(host, port, size):
    """Receives `size` seeded bytes; reports the longest pause and when it ended."""
    size = int(size)
    reader, writer = await open_relayed(host, port)
    writer.write(f"send {size}\n".encode())
    got = bytearray()
    last = time.monotonic()
    longest, resumed = 0.0, last
    progress_said = False
    while chunk := await asyncio.wait_for(reader.read(1 << 20), 120):
        now = time.monotonic()
        if now - last > longest:
            longest, resumed = now - last, now
        last = now
        got += chunk
        if not progress_said and len(got) >= size // 8:
            print("progress", flush=True)
            progress_said = True
    writer.close()
    if hashlib.sha256(got).digest() != hashlib.sha256(seeded(size)).digest():
        raise Failed(f"{len(got)} bytes arrived, not the {size} sent, or not those bytes")
    print("figure longest_pause", round(longest, 3), "s")
    print("resumed_at", resumed, flush=True)


async def echo(host, port, size):
    """Sends `size` seeded bytes through the echo target while reading them back."""
    size = int(size)
    data = seeded(size)
    reader, writer = await open_relayed(host, port)
    writer.write(b"echo\n")

    async def send():
        for i in range(0, size, 1 << 16):
            writer.write(data[i : i + (1 << 16)])
            await writer.drain()
        writer.write_eof()

    sender = asyncio.create_task(send())
    got = bytearray()
    progress_said = False
    while chunk := await asyncio.wait_for(reader.read(1 << 20), 120):
        got += chunk
        if not progress_said and len(got) >= size // 8:
            print("progress", flush=True)
            progress_said = True
    await sender
    writer.close()
    if bytes(got) != data:
        raise Failed(f"{len(got)} bytes came back, not the {size} sent, or not those bytes")
    print("echoed", size, flush=True)


async def udp_flood(host, port, count):
    """Sends `count` datagrams that the target never answers, in paced batches so the
    tunnel's receive queue is not overrun."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(int(count)):
        sock.sendto(b"silent %d" % i, (host, int(port)))
        if i % 200 == 199:
            await asyncio.sleep(0.02)
    print("flooded", count, flush=True)


async def udp_echo(host, port, rounds):
    """`rounds` echo datagrams, one at a time; each must be answered (three tries)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    for i in range(int(rounds)):
        data = b"echo %d" % i
        for _ in range(3):
            sock.sendto(data, (host, int(port)))
            try:
                if sock.recv(65536) == data:
                    break
            except socket.timeout:
                continue
        else:
            raise Failed(f"echo datagram {i} was never answered")
    print("answered", rounds, flush=True)


CHECKS = {
    "client-resets": client_resets,
    "early-resets": early_resets,
    "target-resets": target_resets,
    "hold": hold,
    "churn": churn,
    "download": download,
    "echo": echo,
    "udp-flood": udp_flood,
    "udp-echo": udp_echo,
}


def main():
    # Ten thousand connections need as many descriptors; root may raise its own limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, 65536)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    name, *args = sys.argv[1:]
    try:
        asyncio.run(target(*args) if name == "target" else CHECKS[name](*args))
    except Failed as e:
        print(f"FAIL {name}: {e}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
