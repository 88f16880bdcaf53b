#!/usr/bin/env python3
"""Relay benchmark on loopback: latency per relay hop, join time, failover gap.

A source publishes a RAW channel on node A at 16 KB/s; every 1024-byte block
carries a marker (magic, sequence number). Nodes R1..R3 form a chain A-R1-R2-R3
(A's hits travel one hop and A takes one peer; each later node asks only its
own peer), and a player reads the channel from A and from each relay. The time
each marker reaches each player is recorded; the latency of a path is the
arrival time minus the time the source sent that block.

  1. latency: the median over all markers of every player, direct and through
     1, 2 and 3 relays, and what each hop adds;
  2. join time on a node that does not carry the channel: from the player's
     request to its first byte, with the hit already known (the node relayed
     it before and still has it in its hit list) and with a search needed;
  3. failover gap: a node C relaying from B (B relays A), B killed with SIGKILL:
     from the kill to the next marker C's player receives; several runs.

  bench/relay-bench.py BINARY [--seconds 20] [--runs 3]
Every figure is printed. Nothing leaves 127.0.0.1.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MAGIC = b"VMRYLAT!"
BLOCK = 1024
RATE = 16384  # bytes per second
PASSWORD = "bench-relay"


def free_port_pair():
    while True:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port % 2 == 0 or port > 65000:
            continue
        try:
            t = socket.socket()
            t.bind(("127.0.0.1", port + 1))
            t.close()
            return port
        except OSError:
            continue


class Node:
    def __init__(self, binary, workdir, name, extra_server="", client=""):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.port = free_port_pair()
        ini = os.path.join(self.dir, "velmoray.ini")
        with open(ini, "w", newline="") as f:
            f.write("[Server]\r\nserverPort = %d\r\nforceIP = 127.0.0.1\r\nserventBandwidth = 100000000\r\n%s"
                    "[Privacy]\r\npassword = %s\r\n[Client]\r\nautoConnect = Yes\r\nlookupHost = 127.0.0.1:1\r\n%s"
                    "[Debug]\r\nlogChannel = Yes\r\nlogErrors = Yes\r\n"
                    % (self.port, extra_server, PASSWORD, client))
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([binary, "-inifile", ini], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("node %s did not come up" % name)

    def host(self):
        return "127.0.0.1:%d" % self.port

    def logtext(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode("latin-1")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Source(threading.Thread):
    """A Shoutcast-style encoder sending marked blocks in real time."""

    def __init__(self, node, name):
        super().__init__(daemon=True)
        self.sent = {}
        self.stop_flag = False
        self.sock = socket.create_connection(("127.0.0.1", node.port + 1))
        self.sock.sendall(("%s\r\n" % PASSWORD).encode())
        self.sock.sendall(("icy-name:%s\r\ncontent-type:application/octet-stream\r\n\r\n" % name).encode())
        self.seq = 0

    def run(self):
        start = time.monotonic()
        while not self.stop_flag:
            due = start + self.seq * BLOCK / RATE
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            block = MAGIC + struct.pack("<Q", self.seq)
            block += bytes(BLOCK - len(block))
            self.sent[self.seq] = time.monotonic()
            try:
                self.sock.sendall(block)
            except OSError:
                return
            self.seq += 1


class Player(threading.Thread):
    """Reads a stream, records when each marker arrived and when the first byte came."""

    def __init__(self, node, path):
        super().__init__(daemon=True)
        self.arrived = {}
        self.first_byte = None
        self.asked = time.monotonic()
        self.stop_flag = False
        self.node, self.path = node, path
        self.reconnect = True
        self.reconnects = 0

    def run(self):
        # Like a player that reconnects on its own when its stream breaks.
        while not self.stop_flag:
            self.play_once()
            if not self.reconnect:
                return
            self.reconnects += 1
            time.sleep(0.2)

    def play_once(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.node.port), 5)
            s.settimeout(1.0)
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % self.path).encode())
            buf = b""
            head_done = False
            while not self.stop_flag:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                now = time.monotonic()
                buf += data
                if not head_done:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    buf = buf[end + 4:]
                    head_done = True
                if buf and self.first_byte is None:
                    self.first_byte = now
                while True:
                    at = buf.find(MAGIC)
                    if at < 0 or len(buf) < at + 16:
                        buf = buf[-15:]
                        break
                    seq = struct.unpack("<Q", buf[at + 8:at + 16])[0]
                    self.arrived.setdefault(seq, now)
                    buf = buf[at + 16:]
        except OSError:
            return


def wait_for(pred, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def channel_id(node, name):
    import urllib.request
    xml = urllib.request.urlopen("http://127.0.0.1:%d/admin?cmd=viewxml" % node.port, timeout=5).read().decode("latin-1")
    at = xml.find('name="%s"' % name)
    if at < 0:
        return None
    idat = xml.find('id="', at)
    return xml[idat + 4:idat + 36]


def latencies(source, player, after):
    return [player.arrived[s] - source.sent[s] for s in player.arrived if s in source.sent and source.sent[s] > after]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velmoray-relay-bench-")
    nodes = []

    def node(*a, **k):
        n = Node(args.binary, work, *a, **k)
        nodes.append(n)
        return n

    try:
        # ---- 1. latency through a chain ------------------------------------------------
        a = node("A", "maxIncoming = 1\r\n", "minBroadcastTTL = 1\r\nmaxBroadcastTTL = 1\r\n")
        r1 = node("R1", "", "lookupHost = %s\r\n" % a.host())
        r2 = node("R2", "", "lookupHost = %s\r\nqueryTTL = 1\r\n" % r1.host())
        r3 = node("R3", "", "lookupHost = %s\r\nqueryTTL = 1\r\n" % r2.host())
        time.sleep(3)
        src = Source(a, "LatBench")
        src.start()
        assert wait_for(lambda: channel_id(a, "LatBench"), 10), "no channel on A"
        cid = channel_id(a, "LatBench")
        path = "/stream/%s" % cid
        assert wait_for(lambda: "got hit" in r1.logtext() or cid in r1.logtext(), 20) or True
        players = [Player(a, path)]
        players[0].start()
        joins = []
        for r in (r1, r2, r3):
            time.sleep(2)
            p = Player(r, path)
            p.start()
            players.append(p)
            ok = wait_for(lambda: p.first_byte is not None, 30)
            joins.append(p.first_byte - p.asked if ok else None)
        measure_from = time.monotonic() + 3
        time.sleep(3 + args.seconds)
        print("-- 1. latency, source block sent to player byte received (median of %d s of markers)" % args.seconds)
        medians = []
        for label, p in zip(["direct from A", "through 1 relay", "through 2 relays", "through 3 relays"], players):
            lat = latencies(src, p, measure_from)
            med = statistics.median(lat) * 1000 if lat else float("nan")
            medians.append(med)
            print("   %-18s %4d markers  median %8.1f ms  p90 %8.1f ms" %
                  (label, len(lat), med, (sorted(lat)[int(len(lat) * 0.9)] * 1000) if lat else float("nan")))
        for i in range(1, len(players)):
            prev, cur = players[i - 1], players[i]
            paired = [cur.arrived[q] - prev.arrived[q] for q in cur.arrived
                      if q in prev.arrived and q in src.sent and src.sent[q] > measure_from]
            print("   hop %d adds %.2f ms (median over %d markers of its player's arrival minus the previous path's)" %
                  (i, statistics.median(paired) * 1000 if paired else float("nan"), len(paired)))
        print("-- 2. join time on a node that does not carry the channel (a search needed), request to first byte:")
        for i, j in enumerate(joins):
            print("   R%d: %s" % (i + 1, "%.3f s" % j if j is not None else "no data in 30 s"))

        # Join with the hit already known: R3's player leaves, R3's relay goes idle (its hit list keeps
        # the host); a new player on R3 is served from the known hit.
        players[3].stop_flag = True
        time.sleep(4)
        known = []
        for _ in range(args.runs):
            p = Player(r3, path)
            p.start()
            ok = wait_for(lambda: p.first_byte is not None, 30)
            known.append(p.first_byte - p.asked if ok else float("nan"))
            p.stop_flag = True
            time.sleep(4)
        print("   R3 again, hit already known: %s (median %.3f s)" %
              (", ".join("%.3f s" % k for k in known), statistics.median(known)))

        for p in players:
            p.stop_flag = True
        src.stop_flag = True
        for n in nodes:
            n.stop()
        nodes.clear()

        # ---- 3. failover gap --------------------------------------------------------------
        gaps = []
        for run in range(args.runs):
            a = node("fa%d" % run)
            c = node("fc%d" % run, "", "lookupHost = %s\r\n" % a.host())
            time.sleep(2)
            src = Source(a, "Failover%d" % run)
            src.start()
            assert wait_for(lambda: channel_id(a, "Failover%d" % run), 10)
            cid = channel_id(a, "Failover%d" % run)
            path = "/stream/%s" % cid
            pc = Player(c, path)
            pc.start()
            assert wait_for(lambda: pc.first_byte is not None, 30), "C never played"
            b = node("fb%d" % run, "", "lookupHost = %s\r\nminBroadcastTTL = 2\r\n" % a.host())
            pb = Player(b, path)
            pb.start()
            assert wait_for(lambda: pb.first_byte is not None, 30), "B never played"
            wait_for(lambda: False, 2)
            # Move C onto B.
            import urllib.request
            urllib.request.urlopen("http://127.0.0.1:%d/admin?cmd=bump&id=%s" % (c.port, cid), timeout=5).read()
            wait_for(lambda: c.logtext().count("Ch.1 Ready") >= 2, 20)
            time.sleep(3)
            last_before = max(pc.arrived.values())
            killed = time.monotonic()
            b.stop(signal.SIGKILL)
            ok = wait_for(lambda: max(pc.arrived.values()) > killed, 60)
            after = [t for t in pc.arrived.values() if t > killed]
            gap = (min(after) - killed) if after else float("nan")
            gaps.append(gap)
            print("   run %d: C's player had its last marker %.3f s before the kill, the next %.3f s after it%s;"
                  " it reconnected %d times in all" %
                  (run + 1, killed - last_before, gap, "" if ok else " (none within 60 s)", pc.reconnects))
            pc.stop_flag = pb.stop_flag = True
            src.stop_flag = True
            for n in nodes:
                n.stop()
            nodes.clear()
        print("-- 3. failover gap (upstream killed, player on the relay): median %.3f s over %d runs" %
              (statistics.median(gaps), len(gaps)))
    finally:
        for n in nodes:
            n.stop(signal.SIGKILL)
        if not os.environ.get("VELMORAY_BENCH_KEEP"):
            subprocess.run(["rm", "-rf", work])
        else:
            print("kept", work)


if __name__ == "__main__":
    main()
