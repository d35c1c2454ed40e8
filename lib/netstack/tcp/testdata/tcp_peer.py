#!/usr/bin/env python3
"""The kernel's side of the TCP tests against our stack: clients that send random bytes and
read what comes back, and print the length and SHA-256 of both directions.

Each connection sends its bytes at once (or, with --after-eof, only once the far side has
ended its stream), then shuts its sending side down, and reads until the far side's FIN.
With --echo every connection checks that what came back is what it sent. With --reset-after
a connection aborts (RST) once it has received that many bytes; a connection the far side
resets reports "reset by peer".
"""
import argparse
import hashlib
import os
import resource
import selectors
import socket
import struct
import sys
import time


class Connection:
    def __init__(self, index, data, after_eof):
        self.index = index
        self.data = memoryview(data)
        self.sent = 0
        self.sent_sha = hashlib.sha256(data).hexdigest()
        self.after_eof = after_eof
        self.connected = False
        self.shut = False
        self.eof = False
        self.received = 0
        self.received_hash = hashlib.sha256()
        self.reset = False  # this side aborted, or the far side reset the connection
        self.sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
        self.sock.setblocking(False)
        self.sock.connect_ex((args.host, args.port))

    def done(self):
        return self.reset or (self.shut and self.eof)

    def wants(self):
        reading = not self.eof and time.monotonic() >= reads_start
        events = selectors.EVENT_READ if reading else 0
        if not self.connected or self.may_send():
            events |= selectors.EVENT_WRITE
        return events

    def may_send(self):
        return not self.shut and (self.eof or not self.after_eof)

    def on_event(self, mask):
        if not self.connected:
            err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                raise OSError(err, f"connection {self.index}: connect: {os.strerror(err)}")
            if not mask & selectors.EVENT_WRITE:
                return
            self.connected = True
        try:
            if mask & selectors.EVENT_READ and not self.eof:
                self.read()
            if self.may_send() and not self.reset:
                self.write()
        except (ConnectionResetError, BrokenPipeError):
            print(f"connection {self.index}: reset by peer")
            self.reset = True

    def read(self):
        for _ in range(64):
            try:
                chunk = self.sock.recv(1 << 20)
            except BlockingIOError:
                return
            if not chunk:
                self.eof = True
                return
            self.received += len(chunk)
            self.received_hash.update(chunk)
            if args.reset_after and self.received >= args.reset_after:
                # Closing with a zero linger time sends RST instead of FIN.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                print(f"connection {self.index}: reset sent")
                self.reset = True
                return

    def write(self):
        while self.sent < len(self.data):
            try:
                n = self.sock.send(self.data[self.sent:self.sent + (1 << 20)])
            except BlockingIOError:
                return
            self.sent += n
        self.sock.shutdown(socket.SHUT_WR)
        self.shut = True


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = [Connection(i, os.urandom(args.send), args.after_eof) for i in range(args.connections)]
    selector = selectors.DefaultSelector()
    for c in conns:
        selector.register(c.sock, c.wants(), c)
    deadline = time.monotonic() + args.timeout
    held = args.hold_reads > 0
    idle = set()  # connections waiting for reads_start with nothing else to do
    pending = len(conns)
    while pending and time.monotonic() < deadline:
        if held and time.monotonic() >= reads_start:
            held = False
            for c in conns:
                if c in idle:
                    selector.register(c.sock, c.wants(), c)
                elif not c.done():
                    selector.modify(c.sock, c.wants(), c)
            idle.clear()
        for key, mask in selector.select(timeout=0.1):
            c = key.data
            c.on_event(mask)
            if c.done():
                selector.unregister(c.sock)
                c.sock.close()
                pending -= 1
            elif c.wants():
                selector.modify(c.sock, c.wants(), c)
            else:
                selector.unregister(c.sock)
                idle.add(c)
    if pending:
        stuck = [c for c in conns if not c.done()][:5]
        for c in stuck:
            print(f"stuck {c.index}: connected={c.connected} sent={c.sent}/{len(c.data)} "
                  f"shut={c.shut} received={c.received} eof={c.eof}")
        print(f"timeout: {pending} of {len(conns)} connections unfinished")
        return 2
    if args.echo:
        bad = [c for c in conns if c.received_hash.hexdigest() != c.sent_sha]
        for c in bad[:5]:
            print(f"mismatch {c.index}: sent {c.sent} received {c.received}")
        print(f"echoed {len(conns) - len(bad)} of {len(conns)}")
        return 1 if bad else 0
    for c in conns:
        print(f"sent={c.sent} sent_sha={c.sent_sha} "
              f"received={c.received} received_sha={c.received_hash.hexdigest()}")
    return 0


parser = argparse.ArgumentParser()
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("--send", type=int, default=0, help="bytes each connection sends")
parser.add_argument("--connections", type=int, default=1)
parser.add_argument("--after-eof", action="store_true", help="send once the far side's FIN came")
parser.add_argument("--echo", action="store_true", help="expect every connection's bytes back")
parser.add_argument("--timeout", type=float, default=60)
parser.add_argument("--reset-after", type=int, default=0, help="abort after this many bytes")
parser.add_argument("--hold-reads", type=float, default=0, help="read nothing for this long")
args = parser.parse_args()
reads_start = time.monotonic() + args.hold_reads
sys.exit(main())
