#!/usr/bin/env python3
"""Compares a capture of scripts/capture-outputs.py against captures of the
build before a change.

usage: scripts/compare-outputs.py BEFORE1 BEFORE2 [BEFORE3 ...] AFTER

AFTER must match BEFORE1 wherever all the BEFORE captures (runs of the same
build) agree, so what varies from run to run by nature (random session and
packet ids, timing) is told apart from what the change did; the more runs
before, the fewer such differences are taken for the change's. Texts are
compared line by line after masking clock values (times, ages in seconds) and
ephemeral ports; streams byte by byte, lengths included. A peer connection is
compared as its handshake lines and one line per packet (function, TTL, hops,
length, the XML it carries): what AFTER sends must have been sent in one of
the runs before, and what all of them sent AFTER must send too.
Prints each difference; exits 1 when there is one.
"""
import os
import re
import sys


def read(folder, name):
    with open(os.path.join(folder, name), 'rb') as f:
        return f.read()


def fixed_ports(folder):
    """The capture's own ports, which are kept when other ports are masked."""
    try:
        return set(read(folder, 'ports.txt').split())
    except OSError:
        return set()


def normalised(data, name, ports):
    data = re.sub(rb'time = \d+', b'time = T', data)
    data = re.sub(rb'time="\d+"', b'time="T"', data)
    data = re.sub(rb'\d+ \d\d:\d\d:\d\d', b'D T', data)
    # Ages of hits in seconds: a hit sent a moment later reads one less.
    data = re.sub(rb'(newest|update)="\d+"', rb'\1="S"', data)
    data = re.sub(rb'127\.0\.0\.1:(\d{4,5})(?!\d)',
                  lambda m: m.group(0) if m.group(1) in ports else b'127.0.0.1:EPH', data)
    if name.startswith('b-page-01'):
        # B's connection table: which slot each connection took, and its
        # running counts, depend on thread timing; the rows themselves must stay.
        rows = re.split(rb'(?=<tr )', data)
        rows = [re.sub(rb'\d+', b'N', r) for r in rows]
        data = b'\n'.join(sorted(rows))
    return data.split(b'\n')


def peer_items(data):
    """A connection through the relay as a multiset of lines: its handshake
    text, then one line per packet (function, TTL, hops, length and the XML
    its payload carries); ids and the packets' order vary from run to run."""
    items = []
    # The handshake: blocks of text lines, each ending with an empty line.
    while re.match(rb'[A-Z][A-Za-z /.0-9]*\r\n', data) and b'\r\n\r\n' in data:
        block, data = data.split(b'\r\n\r\n', 1)
        items += [re.sub(rb'x-velmoray-id: [0-9A-F]{32}', b'x-velmoray-id: ID', line) for line in block.split(b'\r\n')]
    if not items or not (items[0].startswith(b'VELMORAY CONNECT') or items[0].startswith(b'GNUTELLA')):
        return sorted(items + re.findall(rb'[\x20-\x7e]{6,}', data))
    while len(data) >= 23:
        length = int.from_bytes(data[19:23], 'little')
        payload = data[23:23 + length]
        # The XML a query or hit carries; the binary around it holds ids.
        texts = b' '.join(re.findall(rb'<[\x20-\x7e\r\n\t]*>', payload))
        # A hit's channel uptime is in seconds, read off the clock as it goes.
        texts = re.sub(rb'uptime="\d+"', b'uptime="S"', texts)
        items.append(b'packet %d ttl %d hops %d length %d %s' % (data[16], data[17], data[18], length, texts))
        data = data[23 + length:]
    if data:
        items.append(b'cut packet of %d bytes' % len(data))
    return sorted(items)


def multiset_differs(befores, z):
    """What of z no run before has, and what every run before has that z lacks."""
    from collections import Counter
    counts = [Counter(b) for b in befores]
    anywhere, everywhere = Counter(), counts[0]
    for c in counts:
        anywhere |= c
        everywhere &= c
    cz = Counter(z)
    return list((cz - anywhere).elements()), list((everywhere - cz).elements())


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    befores, after = sys.argv[1:-1], sys.argv[-1]
    ports = fixed_ports(befores[0])
    if any(fixed_ports(f) != ports for f in befores[1:] + [after]):
        sys.exit('the captures were made on different ports; capture again with the same --ports')
    differ = 0
    names = sorted(os.listdir(befores[0]))
    for name in names:
        runs = [read(f, name) for f in befores]
        x = runs[0]
        if not os.path.exists(os.path.join(after, name)):
            print('MISSING', name)
            differ += 1
            continue
        z = read(after, name)
        if name.startswith('relay-'):
            extra, missing = multiset_differs([peer_items(r) for r in runs], peer_items(z))
            for line in extra:
                print('PEER', name, 'new:', line)
            for line in missing:
                print('PEER', name, 'gone:', line)
            differ += 1 if extra or missing else 0
        elif name.endswith('.bin'):
            if len(z) != len(x) and all(len(r) == len(x) for r in runs):
                print('LENGTH', name, len(x), '->', len(z))
                differ += 1
                continue
            n = min([len(z)] + [len(r) for r in runs])
            changed = [i for i in range(n) if z[i] != x[i] and all(r[i] == x[i] for r in runs)]
            if changed:
                print('BYTES', name, 'differ at', changed[:10], '...' if len(changed) > 10 else '')
                differ += 1
        else:
            lines = [normalised(r, name, ports) for r in runs]
            nx, nz = lines[0], normalised(z, name, ports)
            if len(nz) != len(nx) and all(len(l) == len(nx) for l in lines):
                print('LINES', name, len(nx), '->', len(nz))
                differ += 1
                continue
            for i in range(min([len(nz)] + [len(l) for l in lines])):
                if nz[i] != nx[i] and all(l[i] == nx[i] for l in lines):
                    print('TEXT', name, 'line', i + 1, nx[i][:120], '->', nz[i][:120])
                    differ += 1
                    break
    print('compared', len(names), 'files,', differ, 'differ')
    return 1 if differ else 0


if __name__ == '__main__':
    sys.exit(main())
