#!/usr/bin/env python3
"""Relay latency beside a direct Icecast listener, one source feeding both.

The marked source of bench/relay-bench.py (1024-byte blocks at 16 KB/s, each
with a magic and a sequence number) writes every block to node A and to an
Icecast mount at the same moment. Players read from A directly, through a
chain of 1, 2 and 3 relaying nodes (A-R1-R2-R3), and from Icecast; each
path's latency is a marker's arrival minus the time it was sent.

  bench/relay-icecast-latency.py BINARY ICECAST_PORT ICECAST_PASSWORD [--seconds 20]
Run by bench/run-relay-icecast-bench.sh, which starts a throw-away Icecast.
Nothing leaves 127.0.0.1.
"""
import argparse
import base64
import importlib.util
import os
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
spec_ = importlib.util.spec_from_file_location("relay_bench", os.path.join(here, "relay-bench.py"))
rb = importlib.util.module_from_spec(spec_)
spec_.loader.exec_module(rb)


class TeeSource(rb.Source):
    """The relay bench's source, each block also sent to an Icecast mount."""

    def __init__(self, node, name, ice_port, ice_password):
        super().__init__(node, name)
        self.ice = socket.create_connection(("127.0.0.1", ice_port))
        auth = base64.b64encode(("source:%s" % ice_password).encode()).decode()
        self.ice.sendall(("PUT /lat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Basic %s\r\n"
                          "Content-Type: application/octet-stream\r\nIce-Name: %s\r\nExpect: 100-continue\r\n\r\n"
                          % (ice_port, auth, name)).encode())
        self.ice.settimeout(5)
        answer = self.ice.recv(4096)
        if b" 100 " not in answer.split(b"\r\n", 1)[0] and b" 200 " not in answer.split(b"\r\n", 1)[0]:
            raise RuntimeError("icecast refused the source: %r" % answer[:200])

    def run(self):
        start = time.monotonic()
        while not self.stop_flag:
            due = start + self.seq * rb.BLOCK / rb.RATE
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            block = rb.MAGIC + struct.pack("<Q", self.seq)
            block += bytes(rb.BLOCK - len(block))
            self.sent[self.seq] = time.monotonic()
            try:
                self.sock.sendall(block)
                self.ice.sendall(block)
            except OSError:
                return
            self.seq += 1


class IcecastPort:
    def __init__(self, port):
        self.port = port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("ice_port", type=int)
    ap.add_argument("ice_password")
    ap.add_argument("--seconds", type=int, default=20)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velmoray-relay-ice-")
    nodes = []
    try:
        def node(*a, **k):
            n = rb.Node(args.binary, work, *a, **k)
            nodes.append(n)
            return n
        # The same chain as bench/relay-bench.py.
        a = node("A", "maxIncoming = 1\r\n", "minBroadcastTTL = 1\r\nmaxBroadcastTTL = 1\r\n")
        r1 = node("R1", "", "lookupHost = %s\r\n" % a.host())
        r2 = node("R2", "", "lookupHost = %s\r\nqueryTTL = 1\r\n" % r1.host())
        r3 = node("R3", "", "lookupHost = %s\r\nqueryTTL = 1\r\n" % r2.host())
        time.sleep(3)
        src = TeeSource(a, "LatIce", args.ice_port, args.ice_password)
        src.start()
        assert rb.wait_for(lambda: rb.channel_id(a, "LatIce"), 10), "no channel on A"
        path = "/stream/%s" % rb.channel_id(a, "LatIce")
        players = [rb.Player(IcecastPort(args.ice_port), "/lat"), rb.Player(a, path)]
        for p in players:
            p.start()
        for r in (r1, r2, r3):
            time.sleep(2)
            p = rb.Player(r, path)
            p.start()
            players.append(p)
            rb.wait_for(lambda: p.first_byte is not None, 30)
        measure_from = time.monotonic() + 3
        time.sleep(3 + args.seconds)
        print("relay latency beside Icecast: source block sent to player byte received, %d s of markers, 16 KB/s"
              % args.seconds)
        for label, p in zip(["icecast direct", "node A direct", "through 1 relay", "through 2 relays",
                             "through 3 relays"], players):
            lat = sorted(rb.latencies(src, p, measure_from))
            if lat:
                print("   %-18s %4d markers  median %8.1f ms  p90 %8.1f ms" %
                      (label, len(lat), statistics.median(lat) * 1000, lat[int(len(lat) * 0.9)] * 1000))
            else:
                print("   %-18s no markers" % label)
        src.stop_flag = True
        for p in players:
            p.stop_flag = True
            p.reconnect = False
    finally:
        for n in nodes:
            n.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
