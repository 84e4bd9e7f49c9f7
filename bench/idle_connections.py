#!/usr/bin/env python3
"""Resident memory of vemra-api per idle keep-alive connection.

Opens COUNT connections to the server on loopback; each sends one request (a path with no route,
answered 404) and reads the whole reply, so the server has really served it, then stays open and
idle. The server's VmRSS from /proc/<pid>/status before and after gives the cost per connection.

  bench/idle_connections.py                      starts build/vemra-api itself in a temporary directory
  bench/idle_connections.py --build DIR          the same with DIR/vemra-api
  bench/idle_connections.py --port P --pid PID   measures a server that is already running (bench/run)

Prints one line of text, or with --json one JSON object.
"""
import argparse
import json
import os
import resource
import socket
import struct
import sys
import time

from own_server import own_server, status_field

REQUEST = b"GET /bench/idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def raise_descriptor_limit(needed):
    """Raises this process's soft limit (and the hard one when allowed) to at least `needed`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            sys.exit(f"idle_connections: {needed} descriptors needed, the hard limit is {hard} "
                     f"(raise it with ulimit -Hn or run as root)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def read_reply(sock):
    """Reads one whole reply with a Content-Length body; gives its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the server closed the connection before replying")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the server closed the connection inside a reply")
        body += chunk
    return int(head.split(b" ", 2)[1])


def measure(port, pid, count, batch=200):
    raise_descriptor_limit(count + 256)
    probe = socket.create_connection(("127.0.0.1", port))
    probe.sendall(REQUEST)
    read_reply(probe)
    probe.close()
    time.sleep(0.5)
    before = status_field(pid, "VmRSS")
    threads_before = status_field(pid, "Threads")

    held = []
    started = time.monotonic()
    try:
        while len(held) < count:
            group = []
            for _ in range(min(batch, count - len(held))):
                sock = socket.create_connection(("127.0.0.1", port))
                sock.sendall(REQUEST)
                group.append(sock)
            for sock in group:
                read_reply(sock)
            held.extend(group)
        opened_in = time.monotonic() - started
        time.sleep(1.0)
        after = status_field(pid, "VmRSS")
        threads_after = status_field(pid, "Threads")
        # Every connection must still be open and idle: none may have been closed by the server.
        for sock in held:
            sock.setblocking(False)
            try:
                if sock.recv(1) == b"":
                    raise ConnectionError("the server closed an idle connection")
            except BlockingIOError:
                pass
    finally:
        # Reset instead of a normal close, so 10,000 client ports do not sit in TIME_WAIT.
        linger = struct.pack("ii", 1, 0)
        for sock in held:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                sock.close()
            except OSError:
                pass
    return {
        "connections": count,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_connection": (after - before) / count,
        "threads_before": threads_before,
        "threads_after": threads_after,
        "open_seconds": opened_in,
    }


def run_own_server(build, count):
    raise_descriptor_limit(count + 256)  # the server inherits the raised limit
    with own_server(build, "idle_connections") as (port, pid):
        return measure(port, pid, count)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10000, help="connections to hold (10000)")
    parser.add_argument("--port", type=int, help="port of a running vemra-api")
    parser.add_argument("--pid", type=int, help="pid of that running vemra-api")
    parser.add_argument("--build", default=os.environ.get("BUILD", "build"),
                        help="build directory holding vemra-api, when this program starts it (build)")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON object")
    args = parser.parse_args()
    if (args.port is None) != (args.pid is None):
        parser.error("--port and --pid go together")
    if args.port is not None:
        result = measure(args.port, args.pid, args.count)
    else:
        result = run_own_server(args.build, args.count)
    if args.json:
        print(json.dumps(result))
    else:
        print(f"{result['connections']} idle keep-alive connections: resident memory "
              f"{result['rss_before_kib']} KiB -> {result['rss_after_kib']} KiB, "
              f"{result['kib_per_connection']:.2f} KiB per connection "
              f"(server threads {result['threads_before']} -> {result['threads_after']})")


if __name__ == "__main__":
    main()
