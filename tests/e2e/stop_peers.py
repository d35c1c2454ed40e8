#!/usr/bin/env python3
"""Peers for the stop test: a transfer in both directions at once, cut by burrow's stop.

    stop_peers.py target EVENTS PORT
        on the client's side, on 127.0.0.1:PORT: for each connection, sends and reads at
        the same time until each fails or ends.
    stop_peers.py client EVENTS HOST PORT
        on the server's side: connects to burrow's listener at HOST:PORT, and sends and
        reads at the same time; "flowing" once a first megabyte has come each way.
    stop_peers.py notify EVENTS SOCKET LOG
        the service manager's end of the notification protocol: binds the datagram socket
        SOCKET and writes each datagram, with the number of lines LOG had when it came.

Each side writes to EVENTS how its connection ended, and when: "client reset 1735000000.12";
"end" is a clean end of stream, which a cut transfer must never show. Every loop is
bounded: a transfer gives up after 60 s or 20 GB, a wait after 60 s.
"""

import select
import socket
import sys
import threading
import time

LIMIT = 60
MOST = 20 << 30
FIRST = 1 << 20
CHUNK = bytes(65536)


class Events:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, *fields):
        with self.lock, open(self.path, "a") as f:
            f.write(" ".join(str(x) for x in fields) + "\n")


def duplex(events, side, conn, on_flowing=None):
    """Sends and reads at once on one thread, until the connection fails or ends: the
    kernel reports a reset once per socket, to whichever call meets it first, so one
    thread sees it whatever the order. Writes how it ended, and when."""
    conn.setblocking(False)
    start = time.monotonic()
    sent = got = 0
    how = "gave-up"
    try:
        while sent + got < MOST and time.monotonic() - start < LIMIT:
            readable, writable, _ = select.select([conn], [conn], [], 1)
            if readable:
                n = len(conn.recv(65536))
                if n == 0:
                    how = "end"
                    break
                got += n
            if writable:
                sent += conn.send(CHUNK)
            if on_flowing and sent >= FIRST and got >= FIRST:
                on_flowing()
                on_flowing = None
    except (ConnectionResetError, BrokenPipeError):
        how = "reset"
    except OSError as e:
        how = "error-" + str(e.errno)
    events.write(side, how, time.time())
    conn.close()


def target(events, port):
    listener = socket.create_server(("127.0.0.1", port))
    events.write("ready")
    listener.settimeout(LIMIT * 3)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=duplex, args=(events, "target", conn), daemon=True).start()


def client(events, host, port):
    conn = socket.create_connection((host, port), timeout=LIMIT)
    duplex(events, "client", conn, lambda: events.write("flowing"))


def notify(events, path, log):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(LIMIT)
    events.write("ready")
    while True:
        try:
            data = sock.recv(4096)
        except socket.timeout:
            return
        with open(log) as f:
            lines = sum(1 for _ in f)
        events.write("datagram", lines, data.decode().replace("\n", "|"))


def main():
    kind, events, args = sys.argv[1], Events(sys.argv[2]), sys.argv[3:]
    if kind == "target":
        target(events, int(args[0]))
    elif kind == "client":
        client(events, args[0], int(args[1]))
    elif kind == "notify":
        notify(events, args[0], args[1])
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
