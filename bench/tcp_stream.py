#!/usr/bin/env python3
"""One bulk TCP stream for bench/tcp_vs_linux.sh, run inside a test namespace.

send HOST PORT SECONDS: connects (retrying while the server comes up), sends as fast as it
  can for SECONDS, shuts its side down and waits for the server's FIN, so every byte counted
  has arrived; prints "bytes=N seconds=T".
recv HOST PORT: connects, reads to the end; prints "bytes=N seconds=T" from connect to FIN.
sink PORT: accepts one connection, reads it to its end, then closes.
source PORT SECONDS: accepts one connection, sends on it for SECONDS, then closes.
Env TCP_CC: the congestion control of the sockets (default: the namespace's).
"""
import os
import socket
import sys
import time


def with_cc(s):
    if cc := os.environ.get("TCP_CC"):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
    return s


def connect(host, port):
    give_up = time.monotonic() + 10
    while True:
        try:
            s = with_cc(socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET))
            s.settimeout(60)
            s.connect((host, port))
            return s
        except ConnectionRefusedError:
            if time.monotonic() > give_up:
                raise
            time.sleep(0.05)


def send(host, port, seconds):
    s = connect(host, port)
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


def recv(host, port):
    s = connect(host, port)
    start = time.monotonic()
    buf = bytearray(1 << 20)
    total = 0
    while n := s.recv_into(buf):
        total += n
    elapsed = time.monotonic() - start
    print(f"bytes={total} seconds={elapsed:.3f}")


def accept_one(port):
    listener = with_cc(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(1)
    conn, _ = listener.accept()
    return conn


def source(port, seconds):
    conn = accept_one(port)
    chunk = memoryview(bytes(1 << 20))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.send(chunk)
    conn.close()


def sink(port):
    conn = accept_one(port)
    buf = bytearray(1 << 20)
    while conn.recv_into(buf):
        pass
    conn.close()


mode = sys.argv[1]
if mode == "send":
    send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
elif mode == "recv":
    recv(sys.argv[2], int(sys.argv[3]))
elif mode == "source":
    source(int(sys.argv[2]), float(sys.argv[3]))
else:
    sink(int(sys.argv[2]))  # a SECONDS argument is ignored
