#!/usr/bin/env python3
"""The driver of bench/netns-churn-bench.sh, run inside its namespace network
(VM_NET, VM_DIR, VM_COUNT from scripts/netns-network.sh). Also the source and
the player it starts in the nodes' namespaces (--source, --player).

The source sends 16,000 bytes a second (128 kbit/s) in 1,000-byte blocks, each
beginning with a marker: magic, sequence number, send time. A player reads the
channel over its node's loopback, notes when each marker arrives, and
reconnects a second after its connection ends, as media players do.

Figures, as printed:
  join          request to the first full second of audio (16,000 bytes of
                new markers), per player's first request; "known" when the
                player's node listed a host for the channel when it was asked,
                "searched" otherwise.
  continuity    a player is taken to start playing at its join and to play at
                the stream rate from then on, pausing when it has nothing: the
                share of the one-second windows from its join to the end in
                which it did not run dry. Only new markers (a sequence number
                above every one it had) count as audio.
  failover gap  a pause of more than 2.5 s between new markers of a player
                whose node stayed up, after its join; "same connection" when
                the player did not have to reconnect across it.
  downstreams   the nodes relaying straight from the broadcaster, in the
                snapshots (every 3 s, each receiving node's upstream from its
                channel page), and the relays the broadcaster reports serving.
  depth         relays between a node and the broadcaster, in the snapshots.
  loops         upstream circles that do not reach the broadcaster, in the
                snapshots, with how long each was seen and how many nodes
                hung below it.
  recovery      after a partition heals: from the heal to the first marker
                sent after the heal, per player of the cut-off side.
  latency       arrival minus send time of markers, median per player, and by
                depth (hops from the broadcaster) with what each hop adds.
  cpu           CPU seconds per minute of each node's process(es) over the run.
"""
import os
import random
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

MAGIC = b"VMRYCHRN"
BLOCK = 1000
RATE = 16000
PASSWORD = "bench-pass"
BROADCASTER = 2
ROOT = 1
FAILOVER_GAP = 2.5
SNAPSHOT_EVERY = 3.0


def addr(i):
    return "198.18.0.%d" % (10 + i)


# ---- the source and the player, run in a node's namespace --------------------------------

def run_source(seconds):
    end = time.time() + seconds
    s = socket.create_connection(("127.0.0.1", 7145), 10)
    s.sendall(("%s\r\n" % PASSWORD).encode())
    s.sendall(b"icy-name:ChurnBench\r\nicy-genre:Bench\r\nicy-br:128\r\ncontent-type:application/octet-stream\r\n\r\n")
    start = time.monotonic()
    seq = 0
    while time.time() < end:
        due = start + seq * BLOCK / RATE
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        block = MAGIC + struct.pack("<Qd", seq, time.time())
        s.sendall(block + bytes(BLOCK - len(block)))
        seq += 1


def run_player(url, seconds, out_path):
    host, _, path = url[len("http://"):].partition("/")
    end = time.time() + seconds
    out = open(out_path, "w", buffering=1 << 16)
    # Ended from outside, the player still leaves what it saw.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        play(host, path, end, out)
    finally:
        out.close()


def play(host, path, end, out):
    conn = 0
    while time.time() < end:
        conn += 1
        out.write("C %.3f %d\n" % (time.time(), conn))
        try:
            s = socket.create_connection(("127.0.0.1", 7144), 5)
            s.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: churn-bench-player\r\n\r\n" % (path, host)).encode())
            buf = b""
            head = True
            while time.time() < end:
                s.settimeout(max(0.05, min(2.0, end - time.time())))
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                now = time.time()
                buf += data
                if head:
                    at = buf.find(b"\r\n\r\n")
                    if at < 0:
                        continue
                    status = buf.split(b" ", 2)[1].decode("latin-1") if b" " in buf[:at] else "?"
                    out.write("H %.3f %s\n" % (now, status))
                    buf = buf[at + 4:]
                    head = False
                while True:
                    at = buf.find(MAGIC)
                    if at < 0 or len(buf) < at + 24:
                        buf = buf[-23:]
                        break
                    seq, sent = struct.unpack("<Qd", buf[at + 8:at + 24])
                    out.write("M %.3f %d %.3f %d\n" % (now, seq, sent, conn))
                    buf = buf[at + 24:]
            s.close()
        except OSError:
            pass
        out.write("E %.3f %d\n" % (time.time(), conn))
        time.sleep(1.0)


# ---- the driver -------------------------------------------------------------------------

class Net:
    def __init__(self):
        self.name = os.environ["VM_NET"]
        self.dir = os.environ["VM_DIR"]
        self.count = int(os.environ["VM_COUNT"])
        self.binary = os.environ["BENCH_BINARY"]
        self.exe = os.path.realpath(self.binary)  # the node processes are those running it
        self.restarted = {}  # node -> Popen
        self.lock = threading.Lock()

    def ns(self, i):
        return "%s-%d" % (self.name, i)

    def pids(self, i):
        try:
            out = subprocess.run(["ip", "netns", "pids", self.ns(i)], capture_output=True, text=True, timeout=5).stdout
        except subprocess.TimeoutExpired:
            return []
        found = []
        for p in out.split():
            try:
                if os.path.realpath("/proc/%s/exe" % p) == self.exe:
                    found.append(int(p))
            except OSError:
                pass
        return found

    def get(self, i, path, limit=3):
        try:
            return subprocess.run(["ip", "netns", "exec", self.ns(i), "curl", "-s", "-m", str(limit),
                                   "http://127.0.0.1:7144" + path], capture_output=True, timeout=limit + 3).stdout.decode("latin-1")
        except subprocess.TimeoutExpired:
            return ""

    def kill(self, i):
        for p in self.pids(i):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        with self.lock:
            proc = self.restarted.pop(i, None)
        if proc:
            proc.wait()

    def start(self, i):
        d = os.path.join(self.dir, "node-%d" % i)
        with open(os.path.join(d, "stderr.log"), "ab") as err:
            proc = subprocess.Popen(["ip", "netns", "exec", self.ns(i), self.binary, "-inifile", os.path.join(d, "velmoray.ini")],
                                    cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        with self.lock:
            self.restarted[i] = proc

    def cut(self, inside, on):
        members = ", ".join(addr(i) for i in inside)
        rules = ("table inet vmcut {\n"
                 " chain in { type filter hook input priority -10; policy accept; iif \"eth0\" ip saddr != { %s } drop; }\n"
                 " chain out { type filter hook output priority -10; policy accept; oif \"eth0\" ip daddr != { %s } drop; }\n"
                 "}\n" % (members, members))
        for i in inside:
            if on:
                subprocess.run(["ip", "netns", "exec", self.ns(i), "nft", "-f", "-"], input=rules.encode(), check=False)
            else:
                subprocess.run(["ip", "netns", "exec", self.ns(i), "nft", "delete", "table", "inet", "vmcut"], check=False,
                               stderr=subprocess.DEVNULL)

    def cleanup(self):
        with self.lock:
            procs = list(self.restarted.values())
            self.restarted.clear()
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def spread(values, unit=""):
    v = sorted(values)
    if not v:
        return "none"
    p90 = v[min(len(v) - 1, int(len(v) * 0.9))]
    return "median %.2f%s, p90 %.2f%s, max %.2f%s (n=%d)" % (statistics.median(v), unit, p90, unit, v[-1], unit, len(v))


def parse_window(text):
    m = re.match(r"^(\d+)-(\d+)@(\d+)\+(\d+)$", text)
    if not m:
        sys.exit("BENCH_CUT must look like 3-8@30+60")
    return list(range(int(m.group(1)), int(m.group(2)) + 1)), float(m.group(3)), float(m.group(4))


def upstream_of(net, i, cid):
    """The node i receives the channel from now; None unless it is receiving
    (the page keeps naming the last host chosen after the stream has gone)."""
    page = net.get(i, "/admin?page=chaninfo&id=%s&relay=1" % cid)
    if "<td>Status</td><td>RECEIVE</td>" not in page:
        return None
    m = re.search(r"VELMORAY:<br>198\.18\.0\.(\d+):7144", page)
    return int(m.group(1)) - 10 if m else None


def main():
    net = Net()
    n = net.count
    here = os.path.dirname(os.path.abspath(__file__))
    seconds = float(os.environ.get("BENCH_SECONDS", "120"))
    wave_gap = float(os.environ.get("BENCH_WAVE_GAP", "40"))
    churn = float(os.environ.get("BENCH_CHURN", "0"))
    restart_after = float(os.environ.get("BENCH_RESTART", "20"))
    kill_spec = os.environ.get("BENCH_KILL", "")
    cut_spec = os.environ.get("BENCH_CUT", "")
    delay_spec = os.environ.get("BENCH_DELAY", "")
    work = os.path.join(net.dir, "bench")
    os.makedirs(work, exist_ok=True)
    procs = []

    try:
        # Formation: every node has a peer connection, at most 60 s.
        t = time.time()
        lonely = []
        for _ in range(60):
            lonely = [i for i in range(1, n + 1)
                      if int((re.search(r'<connections total="(\d+)"', net.get(i, "/admin?cmd=viewxml")) or [0, 0])[1]) == 0]
            if not lonely:
                break
            time.sleep(1)
        print("formation: %d nodes without a peer connection after %.0f s" % (len(lonely), time.time() - t))

        total = seconds + 30
        procs.append(subprocess.Popen(["ip", "netns", "exec", net.ns(BROADCASTER), sys.executable, __file__, "--source", str(total)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(work, "source.log"), "w")))
        cid = None
        for _ in range(100):
            xml = net.get(BROADCASTER, "/admin?cmd=viewxml")
            m = re.search(r'<channel [^>]*name="ChurnBench"[^>]*', xml)
            if m:
                cid = re.search(r' id="([0-9A-Fa-f]{32})"', m.group(0)).group(1)
                break
            time.sleep(0.1)
        if not cid:
            print("channel: the broadcaster never listed ChurnBench")
            return 1
        print("channel: node %d broadcasts ChurnBench, id %s" % (BROADCASTER, cid))
        time.sleep(2)

        t0 = time.time()
        players = list(range(3, n + 1))
        waves = {i: (0 if i % 2 else 1) for i in players}
        known = {}
        asked = {}
        down = {}  # node -> list of (from, to) times it was down
        events = []  # (time, text)
        cut = parse_window(cut_spec) if cut_spec else None
        kill_at = None
        if kill_spec:
            node, at = kill_spec.split("@")
            kill_at = (int(node), float(at))

        def start_player(i):
            xml = net.get(i, "/admin?cmd=viewxml")
            m = re.search(r'<channels_found.*?</channels_found>', xml, re.S)
            found = m.group(0) if m else ""
            at = found.find(cid)
            hosts = re.search(r'<hits [^>]*hosts="(\d+)"', found[at:]) if at >= 0 else None
            known[i] = bool(hosts and int(hosts.group(1)) > 0)
            asked[i] = time.time()
            p = subprocess.Popen(["ip", "netns", "exec", net.ns(i), sys.executable, __file__, "--player",
                                  "http://127.0.0.1:7144/stream/%s" % cid, str(t0 + seconds - time.time()),
                                  os.path.join(work, "player-%d" % i)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)

        # Snapshots of who relays from whom, and CPU ticks per process.
        snapshots = []
        bcast_relays = []
        ticks = {}  # pid -> (node, first, last)
        stop = threading.Event()

        def ticks_of(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                return None

        def snapshot_loop():
            while not stop.is_set():
                at = time.time()
                ups = {}
                threads = []

                def one(i):
                    ups[i] = upstream_of(net, i, cid)
                for i in players:
                    th = threading.Thread(target=one, args=(i,))
                    th.start()
                    threads.append(th)
                for th in threads:
                    th.join()
                snapshots.append((at, ups))
                xml = net.get(BROADCASTER, "/admin?cmd=viewxml")
                m = re.search(r'name="ChurnBench".*?<relay listeners="\d+" relays="(\d+)"', xml, re.S)
                if m:
                    bcast_relays.append(int(m.group(1)))
                for i in range(1, n + 1):
                    for pid in net.pids(i):
                        v = ticks_of(pid)
                        if v is None:
                            continue
                        node, first, _ = ticks.get(pid, (i, v, v))
                        ticks[pid] = (node, first, v)
                stop.wait(max(0.0, SNAPSHOT_EVERY - (time.time() - at)))

        snap = threading.Thread(target=snapshot_loop, daemon=True)
        snap.start()

        # The schedule: waves, churn, a named kill, a partition; bounded by the run's end.
        schedule = []
        for i in players:
            schedule.append((waves[i] * wave_gap + 0.1 * players.index(i), "play", i))
        if churn > 0:
            every = 60.0 / (churn * len(players))
            at = wave_gap + 15
            while at < seconds - 5:
                schedule.append((at, "churn", None))
                at += every
        if kill_at:
            schedule.append((kill_at[1], "kill", kill_at[0]))
        if cut:
            schedule.append((cut[1], "cut", None))
            schedule.append((cut[1] + cut[2], "heal", None))
        schedule.sort(key=lambda e: e[0])
        restarts = []
        rng = random.Random(int(os.environ.get("BENCH_SEED", "19")))
        heal_time = None
        while time.time() < t0 + seconds:
            now = time.time() - t0
            due = [e for e in schedule if e[0] <= now]
            schedule = [e for e in schedule if e[0] > now]
            for at, what, who in due:
                if what == "play":
                    threading.Thread(target=start_player, args=(who,), daemon=True).start()
                elif what in ("churn", "kill"):
                    if what == "churn":
                        alive = [i for i in players if i not in [r[1] for r in restarts]]
                        if not alive:
                            continue
                        who = rng.choice(alive)
                    net.kill(who)
                    down.setdefault(who, []).append([time.time(), None])
                    events.append((time.time(), "killed node %d" % who))
                    restarts.append((time.time() + restart_after, who))
                elif what == "cut":
                    net.cut(cut[0], True)
                    events.append((time.time(), "cut off nodes %d-%d" % (cut[0][0], cut[0][-1])))
                elif what == "heal":
                    net.cut(cut[0], False)
                    heal_time = time.time()
                    events.append((heal_time, "healed"))
            for r in [r for r in restarts if r[0] <= time.time()]:
                restarts.remove(r)
                net.start(r[1])
                down[r[1]][-1][1] = time.time()
                events.append((time.time(), "restarted node %d" % r[1]))
            time.sleep(0.1)
        end = time.time()
        stop.set()
        snap.join(10)
        for p in procs[1:]:
            try:
                p.wait(5)  # players end on their own at the end time
            except subprocess.TimeoutExpired:
                pass
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if cut and heal_time is None:
            net.cut(cut[0], False)

        report(net, work, players, waves, known, asked, down, events, snapshots, bcast_relays, ticks, t0, end,
               cut, heal_time, delay_spec)
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        if cut_spec:
            net.cut(parse_window(cut_spec)[0], False)
        net.cleanup()


def link_rtt(net):
    """Median ping round trip (ms) between nodes 3 and 4, or None without ping."""
    try:
        out = subprocess.run(["ip", "netns", "exec", net.ns(3), "ping", "-c", "10", "-i", "0.2", "-q", addr(4)],
                             capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"= [\d.]+/([\d.]+)/", out)
    return float(m.group(1)) if m else None


def read_player(path):
    conns, markers, heads = [], [], []
    try:
        with open(path) as f:
            for line in f:
                part = line.split()
                if not part:
                    continue
                if part[0] == "C":
                    conns.append(float(part[1]))
                elif part[0] == "H":
                    heads.append((float(part[1]), part[2]))
                elif part[0] == "M" and len(part) == 5:
                    markers.append((float(part[1]), int(part[2]), float(part[3]), int(part[4])))
    except OSError:
        pass
    return conns, heads, markers


def fresh(markers):
    """The markers that carried new audio: a sequence number above every earlier one."""
    out, best = [], -1
    for m in markers:
        if m[1] > best:
            out.append(m)
            best = m[1]
    return out


def continuity(new, join, end):
    """Share of one-second windows from join to end in which playback did not run dry."""
    if join is None or end - join < 2:
        return None
    step = 0.05
    need = RATE * step
    buffered = 0.0
    k = 0
    windows, dry = 0, set()
    t = join
    arrivals = [(m[0], BLOCK) for m in new]
    while k < len(arrivals) and arrivals[k][0] <= join:
        buffered += arrivals[k][1]
        k += 1
    buffered -= RATE  # the first second is what made it join
    buffered = max(buffered, 0.0)
    while t + step <= end:
        t += step
        while k < len(arrivals) and arrivals[k][0] <= t:
            buffered += arrivals[k][1]
            k += 1
        if buffered >= need:
            buffered -= need
        else:
            dry.add(int((t - join) // 1))
            buffered = 0.0
    windows = int((end - join) // 1)
    return 1.0 - len([w for w in dry if w < windows]) / windows if windows else None


def report(net, work, players, waves, known, asked, down, events, snapshots, bcast_relays, ticks, t0, end,
           cut, heal_time, delay_spec):
    stayed = [i for i in players if i not in down]
    joins = {}
    cont = {}
    gaps = []
    lat_by_player = {}
    for i in players:
        conns, heads, markers = read_player(os.path.join(work, "player-%d" % i))
        new = fresh(markers)
        join = None
        if i in asked and len(new) >= RATE // BLOCK:
            join = new[RATE // BLOCK - 1][0]
            joins[i] = join - asked[i]
        cont[i] = continuity(new, join, end)
        if join is not None and i in stayed:
            for a, b in zip(new, new[1:]):
                if a[0] >= join and b[0] - a[0] > FAILOVER_GAP:
                    gaps.append((b[0] - a[0], a[3] == b[3], i, a[0] - t0))
        lat = [m[0] - m[2] for m in new if join is not None and m[0] > join + 5]
        if lat:
            lat_by_player[i] = statistics.median(lat)

    print("events: " + ("; ".join("%.0f s %s" % (t - t0, e) for t, e in events) if events else "none"))
    for w in (0, 1):
        ws = [i for i in players if waves[i] == w]
        ok30 = [i for i in ws if i in joins and joins[i] <= 30]
        ok10 = [i for i in ws if i in joins and joins[i] <= 10]
        print("wave %d (%d players): %d played within 10 s, %d within 30 s; never: %s" %
              (w + 1, len(ws), len(ok10), len(ok30), " ".join(str(i) for i in ws if i not in joins) or "none"))
    ok30 = [i for i in players if i in joins and joins[i] <= 30]
    print("players within 30 s: %d of %d; within 10 s: %d" %
          (len(ok30), len(players), len([i for i in players if i in joins and joins[i] <= 10])))
    print("join, hit known (s): " + spread([joins[i] for i in joins if known.get(i)]))
    print("join, searched (s): " + spread([joins[i] for i in joins if not known.get(i)]))
    c_all = [cont[i] for i in players if cont[i] is not None]
    c_up = [cont[i] for i in stayed if cont[i] is not None]
    print("continuity, all players: %s" % (("median %.3f, min %.3f (n=%d)" % (statistics.median(c_all), min(c_all), len(c_all))) if c_all else "none"))
    print("continuity, players whose node stayed up: %s" %
          (("median %.3f, min %.3f (n=%d)" % (statistics.median(c_up), min(c_up), len(c_up))) if c_up else "none"))
    worst = sorted((cont[i], i) for i in players if cont[i] is not None)[:5]
    print("  lowest (continuity@node, k = node killed): " +
          " ".join("%.3f@%d%s" % (v, i, "k" if i in down else "") for v, i in worst))
    print("failover gaps over %.1f s, players whose node stayed up: %s; on the same connection %d of %d" %
          (FAILOVER_GAP, spread([g[0] for g in gaps], " s"), len([g for g in gaps if g[1]]), len(gaps)))
    if gaps:
        print("  gaps (s@node@time): " + " ".join("%.1f@%d@%.0f%s" % (g[0], g[2], g[3], "" if g[1] else "r") for g in sorted(gaps, key=lambda g: g[3])))

    # The tree, from the snapshots.
    direct_max, depth_max, depths_last = 0, 0, []
    loops = {}  # frozenset -> [first, last, most below]
    for at, ups in snapshots:
        direct = [i for i, u in ups.items() if u == BROADCASTER]
        direct_max = max(direct_max, len(direct))
        depths = []
        for i, u in ups.items():
            seen, at_node, d = [], i, 0
            while at_node is not None and at_node != BROADCASTER and at_node not in seen and d <= len(ups) + 1:
                seen.append(at_node)
                at_node = ups.get(at_node)
                d += 1
            if at_node == BROADCASTER:
                depths.append(d)
            elif at_node in seen:
                ring = frozenset(seen[seen.index(at_node):])
                e = loops.setdefault(ring, [at, at, 0])
                e[1] = at
        for ring, e in loops.items():
            if e[1] == at:
                below = 0
                for i in ups:
                    x, k = i, 0
                    while x is not None and x not in ring and k <= len(ups):
                        x, k = ups.get(x), k + 1
                    below += 1 if (x in ring and i not in ring) else 0
                e[2] = max(e[2], below)
        if depths:
            depth_max = max(depth_max, max(depths))
            depths_last = depths
    print("broadcaster's direct downstreams: at most %d in the snapshots; relays it reported: %s" %
          (direct_max, ("max %d, last %d" % (max(bcast_relays), bcast_relays[-1])) if bcast_relays else "none"))
    print("tree depth: at most %d in the snapshots; last snapshot %s" %
          (depth_max, ("median %d, max %d" % (statistics.median(depths_last), max(depths_last))) if depths_last else "none"))
    if loops:
        longest = max(e[1] - e[0] + SNAPSHOT_EVERY for e in loops.values())
        print("relay loops: %d seen, the longest seen for about %.0f s; %s" % (
            len(loops), longest,
            "; ".join("%s for ~%.0f s, %d below" % ("->".join(str(x) for x in sorted(r)), e[1] - e[0] + SNAPSHOT_EVERY, e[2])
                      for r, e in sorted(loops.items(), key=lambda kv: kv[1][0]))))
    else:
        print("relay loops: none seen in %d snapshots" % len(snapshots))

    if cut and heal_time:
        rec = {}
        for i in cut[0]:
            if i not in players or i in down:
                continue
            _, _, markers = read_player(os.path.join(work, "player-%d" % i))
            after = [m[0] for m in markers if m[2] >= heal_time]
            rec[i] = (min(after) - heal_time) if after else None
        got = [v for v in rec.values() if v is not None]
        print("cut-off side after the heal: %d of %d players had fresh data, %d within 30 s; %s" %
              (len(got), len(rec), len([v for v in got if v <= 30]), spread(got, " s")))
        print("  per player: " + " ".join("%d:%s" % (i, ("%.1f" % v) if v is not None else "-") for i, v in sorted(rec.items())))

    if lat_by_player:
        print("latency, send to arrival, per-player medians (ms): " + spread([v * 1000 for v in lat_by_player.values()]))
        last = snapshots[-1][1] if snapshots else {}
        by_depth = {}
        for i, v in lat_by_player.items():
            seen, x, d = [], i, 0
            while x is not None and x != BROADCASTER and x not in seen:
                seen.append(x)
                x, d = last.get(x), d + 1
            if x == BROADCASTER:
                by_depth.setdefault(d, []).append(v * 1000)
        rows = sorted((d, statistics.median(v), len(v)) for d, v in by_depth.items())
        print("latency by depth in the last snapshot (ms): " + ", ".join("%d hop%s %.0f (n=%d)" % (d, "" if d == 1 else "s", m, c) for d, m, c in rows))
        if len(rows) > 1:
            adds = [(rows[k][1] - rows[k - 1][1]) / (rows[k][0] - rows[k - 1][0]) for k in range(1, len(rows))]
            own = ""
            if delay_spec:
                # One hop is one node to another: half the round trip of a ping between two nodes.
                rtt = link_rtt(net)
                if rtt is not None:
                    own = "; the link's own delay per hop (ping RTT/2 between two nodes) %.1f ms, so %.1f ms beyond it" % (
                        rtt / 2, statistics.median(adds) - rtt / 2)
            print("latency added per hop (ms): %s, median %.1f%s" % (" ".join("%.1f" % a for a in adds), statistics.median(adds), own))

    per_node = {}
    for pid, (node, first, last) in ticks.items():
        per_node[node] = per_node.get(node, 0) + (last - first)
    hz = os.sysconf("SC_CLK_TCK")
    minutes = (end - t0) / 60
    cpu = {i: per_node.get(i, 0) / hz / minutes for i in range(1, net.count + 1)}
    print("CPU s per minute per node: %s; root %.2f, broadcaster %.2f" %
          (spread(list(cpu.values())), cpu[ROOT], cpu[BROADCASTER]))
    print("  busiest: " + " ".join("%d:%.2f" % (i, v) for i, v in sorted(cpu.items(), key=lambda kv: -kv[1])[:5]))
    try:
        with open(os.path.join(net.dir, "node-1", "stderr.log"), "rb") as f:
            root_log = f.read().decode("latin-1")
        print('root: "Out of servents" %d times' % root_log.count("Out of servents"))
    except OSError:
        pass
    loopers = 0
    for i in players:
        try:
            with open(os.path.join(net.dir, "node-%d" % i, "stderr.log"), "rb") as f:
                text = f.read().decode("latin-1")
            loopers += text.count("Unable to sync")
        except OSError:
            pass
    print('players\' nodes: "Unable to sync" %d times in all' % loopers)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--source":
        run_source(float(sys.argv[2]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--player":
        run_player(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(main())
