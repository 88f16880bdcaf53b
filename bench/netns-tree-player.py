#!/usr/bin/env python3
"""One player of bench/netns-relay-tree-bench.sh: reads URL for SECONDS and
prints "first_byte_s total_bytes tail_bytes_per_s status": seconds from the
request to the first body byte, all body bytes, and the rate over the last
third of the run (after the start-up burst of the node's buffered packets)."""
import socket
import sys
import time

url, seconds = sys.argv[1], float(sys.argv[2])
host, _, path = url[len("http://"):].partition("/")
addr, _, port = host.partition(":")
asked = time.monotonic()
end = asked + seconds
tail_from = end - seconds / 3
first, total, tail, status = None, 0, 0, "none"
try:
    s = socket.create_connection((addr, int(port or 80)), timeout=seconds)
    s.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: tree-bench-player\r\n\r\n" % (path, host)).encode())
    head = b""
    while b"\r\n\r\n" not in head and time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    status = head.split(b"\r\n", 1)[0].split(b" ")[1].decode() if b" " in head else "none"
    body = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
    if body:
        first, total = time.monotonic() - asked, len(body)
    while time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        now = time.monotonic()
        if first is None:
            first = now - asked
        total += len(chunk)
        if now >= tail_from:
            tail += len(chunk)
except OSError:
    pass
print("%s %d %.0f %s" % ("%.2f" % first if first is not None else "-", total, tail / (seconds / 3), status))
