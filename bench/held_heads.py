#!/usr/bin/env python3
"""Resident memory of vemra-api per connection that holds a head of about 1 MiB.

Opens COUNT connections to the server on loopback; each sends one `POST /api/register` whose head
is about 1 MiB (just under the head limit of 1 MiB + 4 KiB) and announces a body with
`Expect: 100-continue`, then sends no body. The server's interim `100 Continue` shows that it has
read the whole head and that the handler is waiting for the body, so every connection holds its
head from then on. The server's VmRSS from /proc/<pid>/status before and after gives the cost per
connection, and VmHWM how high it went meanwhile. Two shapes of head, each on a fresh server:

  tiny   262,000 fields "a:" of 4 bytes each, line end included
  large  four fields of 256 KiB each

  bench/held_heads.py                            starts build/vemra-api itself, once per shape
  bench/held_heads.py --build DIR                the same with DIR/vemra-api
  bench/held_heads.py --port P --pid PID         measures a server that is already running, one shape

Prints one line of text per shape, or with --json one JSON object per line.
"""
import argparse
import json
import os
import socket
import struct
import time

from own_server import own_server, status_field

HEAD_LIMIT = 1048576 + 4096
TINY_FIELDS = 262000
LARGE_FIELD_BYTES = 256 * 1024
LARGE_FIELDS = 4
START = (b"POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         b"Content-Length: 64\r\nExpect: 100-continue\r\n")
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def head_of(shape):
    if shape == "tiny":
        fields = b"a:\r\n" * TINY_FIELDS
    else:
        line = b"X-Large: " + b"l" * (LARGE_FIELD_BYTES - 11) + b"\r\n"
        fields = line * LARGE_FIELDS
    head = START + fields + b"\r\n"
    assert len(head) <= HEAD_LIMIT, len(head)
    return head


def await_continue(sock):
    """Reads the interim reply; anything else means the head was not taken."""
    data = b""
    while len(data) < len(CONTINUE):
        chunk = sock.recv(len(CONTINUE) - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection instead of waiting for the body")
        data += chunk
    if data != CONTINUE:
        raise ConnectionError(f"the server answered {data[:40]!r} instead of 100 Continue")


def measure(port, pid, count, shape):
    head = head_of(shape)
    time.sleep(0.5)
    before = status_field(pid, "VmRSS")
    high_before = status_field(pid, "VmHWM")
    held = []
    started = time.monotonic()
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(head)
            held.append(sock)
        for sock in held:
            await_continue(sock)
        sent_in = time.monotonic() - started
        time.sleep(1.0)
        after = status_field(pid, "VmRSS")
        high_after = status_field(pid, "VmHWM")
    finally:
        # Reset instead of a normal close: the server would otherwise go on waiting for the bodies.
        linger = struct.pack("ii", 1, 0)
        for sock in held:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                sock.close()
            except OSError:
                pass
    return {
        "shape": shape,
        "connections": count,
        "head_bytes": len(head),
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_connection": (after - before) / count,
        "high_water_before_kib": high_before,
        "high_water_after_kib": high_after,
        "seconds": sent_in,
    }


def run_own_server(build, count, shape):
    with own_server(build, "held_heads") as (port, pid):
        return measure(port, pid, count, shape)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=50, help="connections holding a head (50)")
    parser.add_argument("--shape", choices=["tiny", "large", "both"], default="both",
                        help="fields of the head (both, each on a fresh server)")
    parser.add_argument("--port", type=int, help="port of a running vemra-api")
    parser.add_argument("--pid", type=int, help="pid of that running vemra-api")
    parser.add_argument("--build", default=os.environ.get("BUILD", "build"),
                        help="build directory holding vemra-api, when this program starts it (build)")
    parser.add_argument("--json", action="store_true", help="print each result as one JSON object")
    args = parser.parse_args()
    if (args.port is None) != (args.pid is None):
        parser.error("--port and --pid go together")
    if args.port is not None and args.shape == "both":
        parser.error("a running server measures one shape: --shape tiny or --shape large")
    shapes = ["tiny", "large"] if args.shape == "both" else [args.shape]
    for shape in shapes:
        if args.port is not None:
            result = measure(args.port, args.pid, args.count, shape)
        else:
            result = run_own_server(args.build, args.count, shape)
        if args.json:
            print(json.dumps(result), flush=True)
            continue
        print(f"{result['connections']} connections holding a {result['head_bytes'] / 1024:.0f} KiB head of "
              f"{shape} fields: resident memory {result['rss_before_kib']} KiB -> {result['rss_after_kib']} KiB, "
              f"{result['kib_per_connection']:.0f} KiB per connection "
              f"({result['kib_per_connection'] * 1024 / result['head_bytes']:.2f}x the head; high water "
              f"{result['high_water_before_kib']} KiB -> {result['high_water_after_kib']} KiB)", flush=True)


if __name__ == "__main__":
    main()
