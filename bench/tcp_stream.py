#!/usr/bin/env python3
"""One bulk TCP stream for bench/tcp_vs_linux.sh, run inside a test namespace.

send HOST PORT SECONDS: connects (retrying while the server comes up), sends as fast as it
  can for SECONDS, shuts its side down and waits for the server's FIN, so every byte counted
  has arrived; prints "bytes=N seconds=T".
sink PORT: accepts one connection, reads it to its end, then closes.
"""
import socket
import sys
import time


def send(host, port, seconds):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    give_up = time.monotonic() + 10
    while True:
        try:
            s = socket.create_connection((host, port), timeout=30)
            break
        except ConnectionRefusedError:
            if time.monotonic() > give_up:
                raise
            time.sleep(0.05)
    assert s.family == family
    chunk = memoryview(bytes(1 << 20))
    start = time.monotonic()
    end = start + seconds
    total = 0
    s.settimeout(max(30.0, seconds * 3))
    while time.monotonic() < end:
        total += s.send(chunk)
    s.shutdown(socket.SHUT_WR)
    while s.recv(1 << 16):
        pass
    elapsed = time.monotonic() - start
    print(f"bytes={total} seconds={elapsed:.3f}")


def sink(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(1)
    print("listening", flush=True)
    conn, _ = listener.accept()
    buf = bytearray(1 << 20)
    while conn.recv_into(buf):
        pass
    conn.close()


if sys.argv[1] == "send":
    send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
else:
    sink(int(sys.argv[2]))
