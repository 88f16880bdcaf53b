#!/usr/bin/env python3
"""The churn soak's clients: players of every kind joining and leaving, short
encoders, admin requests and one long-lived player against one node on
127.0.0.1, with samples of the node's memory, threads, descriptors and slots
every 10 seconds. Every loop ends by itself: the churn runs for the given
minutes, every socket has a time-out, at most 40 clients run at once.

usage: soak.py PORT PID PASSWORD MINUTES
"""
import random
import re
import socket
import sys
import threading
import time

PORT, PID, PASSWORD, MINUTES = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
HOST = "127.0.0.1"
slots = threading.BoundedSemaphore(40)
counts = {}
counts_lock = threading.Lock()


def count(kind):
    with counts_lock:
        counts[kind] = counts.get(kind, 0) + 1


def ask(request, limit=5.0, read_for=None):
    """Sends request and reads the answer until the node closes, limit passes,
    or read_for seconds of streaming passed; gives the bytes read."""
    got = 0
    try:
        with socket.create_connection((HOST, PORT), timeout=limit) as s:
            s.sendall(request.encode())
            end = time.monotonic() + (read_for if read_for is not None else limit)
            while time.monotonic() < end:
                data = s.recv(65536)
                if not data:
                    break
                got += len(data)
    except OSError:
        pass
    return got


def xml_report():
    try:
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(b"GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n")
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        return b"".join(chunks).decode("latin-1")
    except OSError:
        return ""


def steady_channel_id():
    for _ in range(100):
        m = re.search(r'<channel name="Steady" id="([0-9A-F]{32})"', xml_report())
        if m:
            return m.group(1)
        time.sleep(0.2)
    sys.exit("soak: the steady channel did not appear")


def sample():
    status = open(f"/proc/{PID}/status").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    import os
    fds = len(os.listdir(f"/proc/{PID}/fd"))
    m = re.search(r'<connections total="(\d+)" streams="(\d+)"', xml_report())
    connected, streams = (int(m.group(1)), int(m.group(2))) if m else (-1, -1)
    return rss, threads, fds, connected, streams


def encoder(n):
    # A Shoutcast-style source that sends a little and hangs up.
    try:
        with socket.create_connection((HOST, PORT + 1), timeout=5) as s:
            s.sendall(f"{PASSWORD}\r\n".encode())
            s.recv(256)
            s.sendall(f"icy-name:Churn {n % 5}\r\nicy-br:64\r\n\r\n".encode())
            for _ in range(random.randint(1, 20)):
                s.sendall(bytes([0xFF, 0xFB, 0x90, 0x00]) + bytes(413))
                time.sleep(0.05)
    except OSError:
        pass


def churn_client(channel_id, n):
    kind = random.choice(["raw", "icy", "relay", "pls", "missing", "admin", "admin", "vanish", "encoder"])
    count(kind)
    if kind == "raw":
        ask(f"GET /stream/{channel_id}.mp3 HTTP/1.0\r\n\r\n", read_for=random.uniform(0.5, 4))
    elif kind == "icy":
        ask(f"GET /stream/{channel_id}.mp3 HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", read_for=random.uniform(0.5, 4))
    elif kind == "relay":
        ask(f"GET /channel/{channel_id} HTTP/1.0\r\n\r\n", read_for=random.uniform(0.5, 3))
    elif kind == "pls":
        ask(f"GET /pls/{channel_id}.pls HTTP/1.0\r\n\r\n")
    elif kind == "missing":
        # An identifier nobody carries: answered after the network search, so only a peek.
        ask(f"GET /stream/{random.getrandbits(128):032X}.mp3 HTTP/1.0\r\n\r\n", limit=1, read_for=0.5)
    elif kind == "admin":
        page = random.choice(["page=index", "page=chans", "page=mychans", "page=connections", "cmd=viewxml"])
        ask(f"GET /admin?{page} HTTP/1.0\r\n\r\n")
    elif kind == "vanish":
        try:
            socket.create_connection((HOST, PORT), timeout=2).close()
        except OSError:
            pass
    else:
        encoder(n)


def run_guarded(fn, *args):
    try:
        fn(*args)
    finally:
        slots.release()


def long_player(channel_id, seconds, result):
    start = time.monotonic()
    got = ask(f"GET /stream/{channel_id}.mp3 HTTP/1.0\r\n\r\n", limit=15, read_for=seconds)
    result.append((got, time.monotonic() - start))


def main():
    channel_id = steady_channel_id()
    duration = MINUTES * 60
    baseline = sample()
    print("   time    rss_kB threads  fds  conns streams", flush=True)
    print(f"  start  {baseline[0]:8d} {baseline[1]:7d} {baseline[2]:4d} {baseline[3]:6d} {baseline[4]:7d}", flush=True)
    listened = []
    long_thread = threading.Thread(target=long_player, args=(channel_id, duration, listened), daemon=True)
    long_thread.start()

    end = time.monotonic() + duration
    next_sample = time.monotonic() + 10
    n = 0
    peak = list(baseline)
    while time.monotonic() < end:
        if slots.acquire(timeout=1):
            n += 1
            threading.Thread(target=run_guarded, args=(churn_client, channel_id, n), daemon=True).start()
        time.sleep(random.uniform(0.02, 0.2))
        if time.monotonic() >= next_sample:
            s = sample()
            peak = [max(a, b) for a, b in zip(peak, s)]
            print(f"{int(time.monotonic() - (end - duration)):6d}s {s[0]:8d} {s[1]:7d} {s[2]:4d} {s[3]:6d} {s[4]:7d}", flush=True)
            next_sample += 10
    for _ in range(40):
        slots.acquire(timeout=30)
    long_thread.join(timeout=30)
    time.sleep(15)  # senders notice their players left
    after = sample()
    print(f"  after  {after[0]:8d} {after[1]:7d} {after[2]:4d} {after[3]:6d} {after[4]:7d}  (15 s after the churn)")
    print(f"clients: {n} " + " ".join(f"{k}={v}" for k, v in sorted(counts.items())))
    print(f"peak: rss_kB={peak[0]} threads={peak[1]} fds={peak[2]} conns={peak[3]} streams={peak[4]}")
    print(f"drift from start: rss_kB={after[0] - baseline[0]:+d} threads={after[1] - baseline[1]:+d} "
          f"fds={after[2] - baseline[2]:+d} conns={after[3] - baseline[3]:+d} streams={after[4] - baseline[4]:+d}")
    if listened:
        got, took = listened[0]
        print(f"long player: {got} bytes in {took:.0f} s = {got / max(took, 1):.0f} B/s (the source sends 16000 B/s)")


main()
