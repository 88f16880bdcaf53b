#!/usr/bin/env python3
"""The lockout probes against one node on 127.0.0.1, each while an admin
client asks for the status report four times a second and times every answer.

  slow  Slow clients that reconnect: 8 from each of 10 addresses no private
        filter covers (127.0.0.2-11), 40 from 127.0.0.1 and 40 peer handshakes
        (127.0.0.12-16), each sending one more byte of its request every
        3 seconds and connecting again at once when cut.
  push  One peer sends a PUSH packet a second naming the node's channel and
        an address of the probe's own (127.0.0.20), where a sink accepts every
        GIV connection, reads what comes and holds it open.

Every loop ends by itself: the probe runs for the given seconds, every socket
has a time-out, at most 200 clients run at once.

usage: lockout-probe.py slow|push PORT PID SECONDS
"""
import os
import re
import socket
import struct
import sys
import threading
import time

MODE, PORT, PID, SECONDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
NODE = "127.0.0.1"
stop_at = time.monotonic() + SECONDS
stats_lock = threading.Lock()


def running():
    return time.monotonic() < stop_at


def connect(source, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((NODE, PORT))
    return s


# ---- The admin client ---------------------------------------------------------

latencies = []   # seconds, of answered requests
unanswered = 0   # no whole answer within a second


def admin_client():
    global unanswered
    while running():
        begun = time.monotonic()
        ok = False
        try:
            with connect("127.0.0.1", timeout=1.0) as s:
                s.sendall(b"GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n")
                data = b""
                while time.monotonic() - begun < 1.0:
                    s.settimeout(max(0.01, 1.0 - (time.monotonic() - begun)))
                    piece = s.recv(65536)
                    if not piece:
                        ok = data.startswith(b"HTTP/1.0 200 OK")
                        break
                    data += piece
        except OSError:
            pass
        spent = time.monotonic() - begun
        with stats_lock:
            if ok and spent <= 1.0:
                latencies.append(spent)
            else:
                unanswered += 1
        time.sleep(max(0.0, 0.25 - spent))


# ---- Slow clients ---------------------------------------------------------------

cut = 0        # slow connections the node closed
slow_open = 0  # slow connections open now


def slow_client(source, request):
    global cut, slow_open
    while running():
        try:
            s = connect(source)
        except OSError:
            time.sleep(0.2)
            continue
        with stats_lock:
            slow_open += 1
        try:
            sent = 0
            while running() and sent < len(request):
                s.sendall(request[sent:sent + 1])
                sent += 1
                # A byte every 3 seconds; a close or an answer in between cuts it.
                s.settimeout(3.0)
                try:
                    if s.recv(4096) == b"":
                        break
                    break  # answered: the node took the request
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            s.close()
            with stats_lock:
                slow_open -= 1
                cut += 1 if running() else 0


def start_slow():
    request = b"GET /admin?page=index HTTP/1.0\r\nUser-Agent: slow\r\n" + b"X-Padding: " + b"x" * 200 + b"\r\n\r\n"
    handshake = b"VELMORAY CONNECT/0.1\r\nUser-Agent: Velmoray/0.119D\r\n" + b"x-velmoray-padding: " + b"y" * 200 + b"\r\n\r\n"
    clients = []
    for a in range(2, 12):
        clients += [("127.0.0.%d" % a, request)] * 8
    clients += [("127.0.0.1", request)] * 40
    for a in range(12, 17):
        clients += [("127.0.0.%d" % a, handshake)] * 8
    for source, text in clients:
        threading.Thread(target=slow_client, args=(source, text), daemon=True).start()
    return len(clients)


# ---- PUSH flood -----------------------------------------------------------------

giv_connections = 0
giv_bytes = 0
giv_open = 0
giv_most_open = 0
pushes_sent = 0


def sink(listener):
    global giv_connections
    listener.settimeout(0.5)
    while running():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        with stats_lock:
            giv_connections += 1
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def hold(conn):
    global giv_bytes, giv_open, giv_most_open
    with stats_lock:
        giv_open += 1
        giv_most_open = max(giv_most_open, giv_open)
    conn.settimeout(1.0)
    try:
        while running():
            try:
                piece = conn.recv(65536)
            except socket.timeout:
                continue
            if not piece:
                break
            with stats_lock:
                giv_bytes += len(piece)
    except OSError:
        pass
    conn.close()
    with stats_lock:
        giv_open -= 1


VERSION_STAMP = struct.pack("<I", 4509)


def packet(function, payload, ttl=7, hops=0):
    pid = os.urandom(12) + VERSION_STAMP
    return pid + bytes([function, ttl, hops]) + struct.pack("<I", len(payload)) + payload


class PacketReader:
    """Packets from a peer connection, after the bytes already read with its handshake."""

    def __init__(self, sock, held):
        self.sock, self.held = sock, held

    def take(self, n):
        while len(self.held) < n:
            piece = self.sock.recv(65536)
            if not piece:
                raise OSError("closed")
            self.held += piece
        out, self.held = self.held[:n], self.held[n:]
        return out

    def packet(self):
        head = self.take(23)
        length = struct.unpack("<I", head[19:23])[0]
        return head[:16], head[16], self.take(length)


def push_peer(sink_host, sink_port):
    global pushes_sent
    s = connect("127.0.0.30", timeout=10.0)
    s.sendall(b"VELMORAY CONNECT/0.1\r\nUser-Agent: Velmoray/0.119D\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = s.recv(4096)
        if not piece:
            sys.exit("push: the node refused the peer: %r" % answer)
        answer += piece
    s.sendall(b"GNUTELLA/0.6 200 OK\r\n\r\n")
    packets = PacketReader(s, answer.split(b"\r\n\r\n", 1)[1])
    # The node's own packets: the id of one it sent (a hit, or else a ping) names it.
    target = None
    s.settimeout(10.0)
    begun = time.monotonic()
    try:
        while time.monotonic() - begun < 10:
            pid, function, _ = packets.packet()
            if function == 0x81:
                target = pid
                break
            target = target or pid
    except OSError:
        pass
    if target is None:
        sys.exit("push: the node sent no packet")
    address = socket.inet_aton(sink_host)
    payload = target + struct.pack("<I", 1) + address + struct.pack("<H", sink_port)
    s.settimeout(1.0)
    while running():
        try:
            s.sendall(packet(0x40, payload))
            pushes_sent += 1
        except OSError:
            break
        # The node's packets are read and dropped meanwhile.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            try:
                if not s.recv(65536):
                    return
            except socket.timeout:
                pass
            except OSError:
                return
    s.close()


# ---- Samples ------------------------------------------------------------------------

def node_sample():
    try:
        status = open("/proc/%d/status" % PID).read()
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        fds = len(os.listdir("/proc/%d/fd" % PID))
        return threads, fds
    except OSError:
        return -1, -1


def main():
    started = time.monotonic()
    if MODE == "slow":
        clients = start_slow()
        print("slow clients: %d" % clients)
    elif MODE == "push":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.20", 0))
        listener.listen(128)
        threading.Thread(target=sink, args=(listener,), daemon=True).start()
        threading.Thread(target=push_peer, args=listener.getsockname(), daemon=True).start()
    else:
        sys.exit(__doc__)
    admin = threading.Thread(target=admin_client, daemon=True)
    admin.start()
    most_threads = most_fds = 0
    while running():
        time.sleep(1.0)
        threads, fds = node_sample()
        most_threads, most_fds = max(most_threads, threads), max(most_fds, fds)
    admin.join(timeout=3)
    with stats_lock:
        answered = len(latencies)
        asked = answered + unanswered
        ordered = sorted(latencies)
        p50 = ordered[len(ordered) // 2] if ordered else float("nan")
        p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else float("nan")
        worst = ordered[-1] if ordered else float("nan")
        print("probe: %s for %.0f s" % (MODE, time.monotonic() - started))
        print("admin requests: %d, answered within 1 s: %d, unanswered: %d" % (asked, answered, unanswered))
        print("admin answer time: median %.1f ms, 99th %.1f ms, longest %.1f ms" % (p50 * 1e3, p99 * 1e3, worst * 1e3))
        print("node: at most %d threads, %d descriptors" % (most_threads, most_fds))
        if MODE == "slow":
            print("slow connections cut by the node: %d, open at the end: %d" % (cut, slow_open))
        else:
            print("pushes sent: %d, GIV connections: %d, at most %d open at once, %d bytes sent to the target"
                  % (pushes_sent, giv_connections, giv_most_open, giv_bytes))


main()
