#!/usr/bin/env python3
"""The small-message load of bench/e2e_bench.sh: an echo target, and clients that measure
connection rates, UDP round trips and the echo round trip. The rate clients fork
processes, so that Python is not the limit of what they measure.

    e2e_load.py target PORT                   TCP and UDP echo on every address, PORT both
    e2e_load.py connect-rate HOST PORT SECONDS PROCESSES
    e2e_load.py udp-rate HOST PORT SECONDS PROCESSES
    e2e_load.py echo-rtt HOST PORT COUNT

connect-rate: connect, one byte each way, close, as often as it can; prints
"per_second N failures F". udp-rate: one datagram out, its echo back; the same line.
echo-rtt: one connection, one byte sent and echoed COUNT times; prints "median_us M
p99_us P". Every wait is bounded; every client ends by itself.
"""

import asyncio
import os
import socket
import statistics
import sys
import time

TIMEOUT = 2.0  # seconds one exchange may take before it counts as failed


class Echo(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)

    def eof_received(self):
        self.transport.close()


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


async def serve(port):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Echo, "0.0.0.0", port, reuse_port=True, backlog=4096)
    await loop.create_datagram_endpoint(UdpEcho, local_addr=("0.0.0.0", port), reuse_port=True)
    async with server:
        await server.serve_forever()


def target(port):
    # One process per core that is likely free, each with its own listening sockets.
    for _ in range(max(1, min(4, os.cpu_count() // 2)) - 1):
        if os.fork() == 0:
            break
    asyncio.run(serve(int(port)))


def tcp_exchange(host, port):
    with socket.create_connection((host, port), timeout=TIMEOUT) as s:
        s.sendall(b"x")
        return s.recv(1) == b"x"


def udp_exchanges(host, port, until):
    done = failed = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        s.connect((host, port))
        while time.monotonic() < until:
            s.send(b"x")
            try:
                ok = s.recv(16) == b"x"
            except OSError:
                ok = False
            done, failed = done + ok, failed + (not ok)
    return done, failed


def tcp_exchanges(host, port, until):
    done = failed = 0
    while time.monotonic() < until:
        try:
            ok = tcp_exchange(host, port)
        except OSError:
            ok = False
        done, failed = done + ok, failed + (not ok)
    return done, failed


def in_processes(count, work):
    """Runs work() in `count` processes at once; returns the sums of their two results."""
    pipes = []
    for _ in range(count):
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            os.write(w, ("%d %d" % work()).encode())
            os._exit(0)
        os.close(w)
        pipes.append(r)
    done = failed = 0
    for r in pipes:
        d, f = map(int, os.read(r, 64).split())
        os.close(r)
        done, failed = done + d, failed + f
    for _ in pipes:
        os.wait()
    return done, failed


def rate(kind, host, port, seconds, processes):
    port, seconds = int(port), float(seconds)
    exchanges = tcp_exchanges if kind == "tcp" else udp_exchanges
    start = time.monotonic()
    done, failed = in_processes(int(processes), lambda: exchanges(host, port, start + seconds))
    print("per_second %d failures %d" % (done / (time.monotonic() - start), failed))


def echo_rtt(host, port, count):
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        samples = []
        for _ in range(int(count)):
            t = time.perf_counter_ns()
            s.sendall(b"x")
            if s.recv(1) != b"x":
                sys.exit("echo-rtt: the echo did not come back")
            samples.append((time.perf_counter_ns() - t) / 1000)
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print("median_us %.0f p99_us %.0f" % (statistics.median(samples), p99))


def main():
    name, *args = sys.argv[1:]
    if name == "target":
        target(*args)
    elif name == "connect-rate":
        rate("tcp", *args)
    elif name == "udp-rate":
        rate("udp", *args)
    elif name == "echo-rtt":
        echo_rtt(*args)
    else:
        sys.exit(f"unknown command {name}")


if __name__ == "__main__":
    main()
