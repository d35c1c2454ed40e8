#!/usr/bin/env python3
"""Local target servers for the forwarding tests, all on 127.0.0.1, one thread each.

    targets.py EVENTS KIND:PORT[:NAME]...

Kinds:
  tcp-echo   sends back every byte; at the end of the stream ends its own side too
  tcp-drain  reads to the end of the stream, then answers "<bytes> <sha256>\\n" and closes
  tcp-greet  sends greeting() at once, then closes, without reading
  tcp-count  accepts and closes (a target that must never be dialled)
  udp-echo   answers each datagram with itself; one that begins "twice " is answered
             twice ("first ..." then "second ..."), one that begins "silent " never
  udp-tag    answers each datagram with NAME ":" datagram

Every accepted connection and every datagram is written to EVENTS as one line
("tcp PORT accept", "tcp PORT end BYTES SHA256", "udp PORT LENGTH TEXT", TEXT being the
datagram when it is short printable ASCII, else "-"); "ready" once all are listening.
"""

import hashlib
import socket
import sys
import threading


def greeting():
    """What tcp-greet sends: 256 KiB that a reader can check."""
    return bytes(range(256)) * 1024


class Events:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1)
        self._lock = threading.Lock()

    def write(self, *fields):
        with self._lock:
            self._file.write(" ".join(str(f) for f in fields) + "\n")


def read_to_end(conn, on_bytes=None):
    digest, total = hashlib.sha256(), 0
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return total, digest.hexdigest()
        digest.update(chunk)
        total += len(chunk)
        if on_bytes:
            on_bytes(chunk)


def serve_tcp_connection(kind, port, conn, events):
    with conn:
        events.write("tcp", port, "accept")
        if kind == "tcp-echo":
            total, sha = read_to_end(conn, conn.sendall)
            conn.shutdown(socket.SHUT_WR)
        elif kind == "tcp-drain":
            total, sha = read_to_end(conn)
            conn.sendall(f"{total} {sha}\n".encode())
        elif kind == "tcp-greet":
            conn.sendall(greeting())
            return
        else:
            return
        events.write("tcp", port, "end", total, sha)


def serve_tcp(kind, port, events, ready):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(512)
    ready.release()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp_connection, args=(kind, port, conn, events),
                         daemon=True).start()


def printable(data):
    if 0 < len(data) <= 64 and all(32 <= b < 127 for b in data):
        return data.decode()
    return "-"


def serve_udp(kind, port, name, events, ready):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    ready.release()
    while True:
        data, sender = sock.recvfrom(65535)
        events.write("udp", port, len(data), printable(data))
        if kind == "udp-tag":
            sock.sendto(name.encode() + b":" + data, sender)
        elif data.startswith(b"twice "):
            sock.sendto(b"first " + data[6:], sender)
            sock.sendto(b"second " + data[6:], sender)
        elif not data.startswith(b"silent "):
            sock.sendto(data, sender)


def main():
    events = Events(sys.argv[1])
    entries = sys.argv[2:]
    ready = threading.Semaphore(0)
    for entry in entries:
        kind, port, *name = entry.split(":")
        serve = serve_tcp if kind.startswith("tcp-") else serve_udp
        args = (kind, int(port), events, ready) if serve is serve_tcp else \
            (kind, int(port), name[0] if name else "", events, ready)
        threading.Thread(target=serve, args=args, daemon=True).start()
    for _ in entries:
        if not ready.acquire(timeout=10):
            sys.exit("a target did not start listening")
    events.write("ready")
    threading.Event().wait()


if __name__ == "__main__":
    main()
