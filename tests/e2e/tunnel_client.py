#!/usr/bin/env python3
"""Clients for the forwarding tests, run on the server's side of the tunnel.

    tunnel_client.py CHECK HOST PORT [ARGS...]

Each check prints what went wrong and exits 1, or exits 0 when everything held. Every
socket operation has a time limit, so no check can hang.
"""

import hashlib
import os
import socket
import sys
import threading

from targets import greeting

LIMIT = 30  # seconds any single socket operation may take before the check fails


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def connect(host, port):
    conn = socket.create_connection((host, port), timeout=LIMIT)
    conn.settimeout(LIMIT)
    return conn


def read_to_end(conn):
    chunks = []
    while chunk := conn.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def echo_once(host, port, data):
    """Sends `data` while reading, half-closes, and returns all that came back."""
    with connect(host, port) as conn:
        errors = []

        def send():
            try:
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
            except OSError as e:
                errors.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        got = read_to_end(conn)
        sender.join()
        check(not errors, f"sending failed: {errors}")
        return got


def tcp_echo(host, port, size):
    data = os.urandom(int(size))
    got = echo_once(host, port, data)
    check(sha(got) == sha(data), f"echo of {len(data)} bytes came back as {len(got)} bytes, "
          f"sha256 {sha(got)} instead of {sha(data)}")


def tcp_many(host, port, count, size):
    """`count` connections open at once, each echoing its own data."""
    count, size = int(count), int(size)
    conns = [connect(host, port) for _ in range(count)]
    results = [None] * count

    def run(i):
        data = (f"connection {i:03d} ".encode() + os.urandom(16)) * (size // 32)
        try:
            conn = conns[i]
            sender = threading.Thread(target=lambda: (conn.sendall(data),
                                                      conn.shutdown(socket.SHUT_WR)))
            sender.start()
            got = read_to_end(conn)
            sender.join()
            results[i] = "ok" if got == data else f"{len(got)} of {len(data)} bytes, mixed up"
        except OSError as e:
            results[i] = f"error {e}"
        finally:
            conns[i].close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [f"#{i}: {r}" for i, r in enumerate(results) if r != "ok"]
    check(not bad, f"{len(bad)} of {count} connections failed: {bad[:5]}")


def tcp_refused(host, port):
    """Accepted, then closed without a byte: an end of stream or a reset, no data."""
    with connect(host, port) as conn:
        try:
            got = conn.recv(65536)
        except ConnectionResetError:
            got = b""
        check(got == b"", f"got {len(got)} bytes from a target that refused")


def tcp_drain(host, port, size):
    """The client half-closes; the target sees the end of the stream and answers."""
    data = os.urandom(int(size))
    got = echo_once(host, port, data)
    want = f"{len(data)} {sha(data)}\n".encode()
    check(got == want, f"answer {got[:100]!r}, wanted {want!r}")


def tcp_greet(host, port):
    """The target sends and closes first; the client, still open, sees the end."""
    with connect(host, port) as conn:
        got = read_to_end(conn)
        check(got == greeting(), f"got {len(got)} bytes, sha256 {sha(got)}, not the greeting")


def tcp_unreachable(host, port):
    """Nothing answers the handshake; tries for a few seconds."""
    try:
        socket.create_connection((host, port), timeout=3).close()
    except OSError:
        return
    raise Failed("a connection was accepted")


def udp_socket(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(LIMIT)
    return sock


def udp_reply(sock, host, port):
    got, sender = sock.recvfrom(65535)
    check(sender == (host, port), f"reply came from {sender}, not from {(host, port)}")
    return got


def udp_echo(host, port, size):
    data = os.urandom(int(size))
    with udp_socket(host, port) as sock:
        sock.sendto(data, (host, port))
        got = udp_reply(sock, host, port)
        check(got == data, f"{len(got)} bytes came back for {len(data)}, sha256 {sha(got)}")


def nothing_more(sock, seconds):
    sock.settimeout(seconds)
    try:
        got, sender = sock.recvfrom(65535)
    except socket.timeout:
        return
    raise Failed(f"unexpected datagram {got[:60]!r} from {sender}")


def udp_twice(host, port):
    """The target answers twice; only the first answer comes back."""
    with udp_socket(host, port) as sock:
        sock.sendto(b"twice one", (host, port))
        got = udp_reply(sock, host, port)
        check(got == b"first one", f"first reply {got!r}")
        # The target sent its second answer right after the first; had it been relayed, it
        # would come before the reply to the next datagram.
        sock.sendto(b"twice two", (host, port))
        got = udp_reply(sock, host, port)
        check(got == b"first two", f"after 'first one' came {got!r}, not 'first two'")
        nothing_more(sock, 1)


def udp_pair(host, port, rounds):
    """Two senders at once, each getting the replies to its own datagrams."""
    rounds = int(rounds)
    errors = []

    def sender(name):
        with udp_socket(host, port) as sock:
            for i in range(rounds):
                data = f"{name} {i} ".encode() + os.urandom(32)
                sock.sendto(data, (host, port))
                try:
                    got = udp_reply(sock, host, port)
                except (OSError, Failed) as e:
                    errors.append(f"{name} {i}: {e}")
                    return
                if got != data:
                    errors.append(f"{name} {i}: got {got[:20]!r}")
                    return

    threads = [threading.Thread(target=sender, args=(n,)) for n in ("left", "right")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "; ".join(errors))


def udp_silent(host, port, seconds):
    """A datagram the target never answers: nothing comes back for `seconds`."""
    with udp_socket(host, port) as sock:
        sock.sendto(b"silent please", (host, port))
        print("sent", flush=True)
        nothing_more(sock, float(seconds))


def udp_rotation(host, port):
    """Targets A, a name that does not resolve, C: datagrams go A, dropped, C, A."""
    with udp_socket(host, port) as sock:
        sock.sendto(b"rot-1", (host, port))
        check((got := udp_reply(sock, host, port)) == b"A:rot-1", f"first reply {got!r}")
        sock.sendto(b"rot-2", (host, port))
        sock.sendto(b"rot-3", (host, port))
        check((got := udp_reply(sock, host, port)) == b"C:rot-3", f"second reply {got!r}")
        sock.sendto(b"rot-4", (host, port))
        check((got := udp_reply(sock, host, port)) == b"A:rot-4", f"third reply {got!r}")
        nothing_more(sock, 1)


def udp_unreachable(host, port):
    with udp_socket(host, port) as sock:
        sock.sendto(b"anyone", (host, port))
        nothing_more(sock, 2)


CHECKS = {f.__name__.replace("_", "-"): f for f in (
    tcp_echo, tcp_many, tcp_refused, tcp_drain, tcp_greet, tcp_unreachable,
    udp_echo, udp_twice, udp_pair, udp_silent, udp_rotation, udp_unreachable)}


def main():
    name, host, port, *args = sys.argv[1:]
    try:
        CHECKS[name](host, int(port), *args)
    except (Failed, OSError) as e:
        print(f"FAIL: {name} {host}:{port} {' '.join(args)}: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
