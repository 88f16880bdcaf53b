#!/usr/bin/env python3
"""Records what a build of the node shows and sends, so that a change meant to
keep behaviour can be checked byte for byte against the build before it.

usage: scripts/capture-outputs.py VELMORAY_BINARY OUTDIR [--ports BASE]

Two nodes run on loopback: A (ports BASE, BASE+1) fetches the tone fixture as
a file channel; B (BASE+10, BASE+11) joins A as a peer through a recording TCP
relay on BASE+26 and relays A's channel through it for a player. Recorded into
OUTDIR: A's admin pages, the XML, JSON and metrics reports, a player stream
with and without ICY metadata, A's relay stream ("/channel/<id>"), B's pages
after it relayed, every byte each way of each connection through the relay
(the peer connection, the relayed stream), and the settings file after a form
apply, a save, SIGHUP and SIGTERM.

Capture the build before a change twice and the build after it once, with the
same BASE (default 30144), then compare them with scripts/compare-outputs.py.
Every wait is bounded; the nodes are stopped on every way out.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

BROADCAST_ID = '0123456789ABCDEF0123456789ABCDEF'
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def settings_text(port, client_lines):
    return ('[Server]\r\nserverPort = %d\r\nforceIP = 127.0.0.1\r\nserventBandwidth = 10000000\r\n'
            'maxBitrate = 0\r\n'
            '[Client]\r\n%s'
            '[Privacy]\r\npassword = s3cret\r\n[Broadcast]\r\nbroadcastID = %s\r\n'
            '[Debug]\r\nlogDebug = Yes\r\nlogErrors = Yes\r\nlogNetwork = Yes\r\nlogChannel = Yes\r\n') % (
                port, client_lines, BROADCAST_ID)


def port_is_free(port):
    s = socket.socket()
    # As the node binds: a port in TIME_WAIT from an earlier run is free.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(('127.0.0.1', port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_port(port, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(('127.0.0.1', port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit('port %d never opened' % port)


def ask(port, path, limit=5.0, most=None, extra=''):
    """The whole answer to one GET, or its first `most` bytes."""
    s = socket.create_connection(('127.0.0.1', port), 5)
    s.sendall(('GET %s HTTP/1.0\r\n%s\r\n' % (path, extra)).encode())
    s.settimeout(limit)
    data = b''
    end = time.time() + limit
    try:
        while time.time() < end and (most is None or len(data) < most):
            b = s.recv(65536)
            if not b:
                break
            data += b
    except socket.timeout:
        pass
    s.close()
    return data if most is None else data[:most]


class RecordingRelay:
    """Accepts on its port, connects each client on to the target and keeps
    every byte each way."""

    def __init__(self, port, target):
        self.target = target
        self.connections = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(('127.0.0.1', port))
        self.listener.listen(16)
        self.listener.settimeout(0.5)
        self.running = True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            upstream = socket.create_connection(('127.0.0.1', self.target))
            record = {'up': [], 'down': []}
            self.connections.append(record)
            threading.Thread(target=pump, args=(client, upstream, record['up']), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client, record['down']), daemon=True).start()

    def close(self):
        self.running = False
        self.listener.close()


def pump(source, sink, kept):
    try:
        while True:
            b = source.recv(65536)
            if not b:
                break
            kept.append(b)
            sink.sendall(b)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('binary')
    parser.add_argument('outdir')
    parser.add_argument('--ports', type=int, default=30144, help='first of the ports used (default 30144)')
    args = parser.parse_args()

    port_a, port_b, port_relay = args.ports, args.ports + 10, args.ports + 26
    for port in (port_a, port_a + 1, port_b, port_b + 1, port_relay):
        if not port_is_free(port):
            raise SystemExit('port %d is taken; choose another --ports' % port)
    os.makedirs(args.outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix='velmoray-capture-')
    # One media path for every capture: the channel's source address shows on
    # pages and in the settings file, and its length in the byte counts.
    media_dir = os.path.join(tempfile.gettempdir(), 'velmoray-capture-media')
    os.makedirs(media_dir, exist_ok=True)
    media = os.path.join(media_dir, 'tone.mp3')
    shutil.copyfile(os.path.join(REPO, 'tests', 'fixtures', 'media', 'tone.mp3'), media)

    def save(name, data):
        with open(os.path.join(args.outdir, name), 'wb') as f:
            f.write(data)

    save('ports.txt', ('%d %d %d %d %d\n' % (port_a, port_a + 1, port_b, port_b + 1, port_relay)).encode())
    procs = []

    def start(name, text):
        folder = os.path.join(work, name)
        os.makedirs(folder)
        path = os.path.join(folder, 'velmoray.ini')
        with open(path, 'w', newline='') as f:
            f.write(text)
        p = subprocess.Popen([args.binary, '-inifile', path], stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(folder, 'stderr.log'), 'w'), stdin=subprocess.DEVNULL)
        procs.append(p)
        return path

    relay = RecordingRelay(port_relay, port_a)
    a_ini = None
    try:
        a_ini = start('a', settings_text(port_a, 'autoConnect = No\r\nlookupHost = 127.0.0.1:1\r\n'))
        wait_port(port_a)
        wait_port(port_a + 1)
        query = urllib.parse.urlencode({'url': 'file://' + media, 'name': 'Bytes Radio', 'genre': 'Test',
                                        'desc': 'Compared', 'contact': 'http://example.invalid/',
                                        'bitrate': '128', 'type': 'MP3'})
        save('a-fetch.txt', ask(port_a, '/admin?cmd=fetch&' + query))
        time.sleep(3)
        xml = ask(port_a, '/admin?cmd=viewxml')
        found = re.search(rb'<channel name="Bytes&#x20;Radio" id="([0-9A-F]{32})"', xml)
        cid = found.group(1).decode() if found else '0' * 32
        save('channel-id.txt', cid.encode())
        pages = ['/admin?page=index', '/admin?page=chans', '/admin?page=mychans', '/admin?page=connections',
                 '/admin?page=settings', '/admin?page=broadcast', '/admin?page=chaninfo&id=' + cid,
                 '/admin?page=packets', '/admin?page=logout', '/admin?page=login', '/admin?page=compact',
                 '/admin?cmd=viewxml', '/admin?cmd=viewjson', '/metrics', '/pls/' + cid + '.pls', '/nosuchpath',
                 '/admin?page=nosuch']
        for i, page in enumerate(pages):
            save('a-page-%02d.txt' % i, page.encode() + b'\n' + ask(port_a, page))
        save('a-stream.bin', ask(port_a, '/stream/' + cid + '.mp3', limit=4, most=40000))
        save('a-relay-stream.bin', ask(port_a, '/channel/' + cid, limit=4, most=40000,
                                       extra='User-Agent: Velmoray/0.119D\r\n'))
        save('a-stream-icy.bin', ask(port_a, '/stream/' + cid + '.mp3', limit=4, most=40000,
                                     extra='Icy-MetaData: 1\r\n'))

        # B joins A through the relay and plays A's channel through it.
        start('b', settings_text(port_b, 'autoConnect = Yes\r\nlookupHost = 127.0.0.1:%d\r\n' % port_relay))
        wait_port(port_b)
        time.sleep(6)
        save('b-stream.bin', ask(port_b, '/stream/%s.mp3?ip=127.0.0.1:%d' % (cid, port_relay), limit=8, most=40000))
        time.sleep(2)
        for i, page in enumerate(['/admin?cmd=viewxml', '/admin?page=connections', '/admin?page=chans']):
            save('b-page-%02d.txt' % i, page.encode() + b'\n' + ask(port_b, page))

        # A form apply (same port), then a save; the file as each leaves it.
        form = ('/admin?cmd=apply&serveractive=1&maxup=640&maxstream=12&maxlisten=8&maxin=12&maxout=3&maxtry=5'
                '&minconn=3&max_pr_time=60&max_pr_wait=120&servbw=20000&pcmsg=Hello%20there&auth=cookie'
                '&expire=never&clientactive=0&lookup=127.0.0.1%3A1&refresh=7&relaymode=1&idlekill=1&passnew='
                '&proxytype=0&djmsg=DJ%20%E3%81%82&icymeta=4096&deadhitage=300&logDebug=1&logNetwork=1'
                '&port=PORT&filt_ip0=127.0.0.1&filt_pr0=1&filt_di0=1&filt_ip1=255.255.255.255&filt_nw1=1'
                '&filt_di1=1&allowHTML1=1&allowData1=1&allowServent1=1&allowBroadcast2=1').replace(
                    'PORT', str(port_a))
        save('a-apply.txt', ask(port_a, form))
        time.sleep(1)
        save('a-ini-after-apply.txt', open(a_ini, 'rb').read())
        save('a-save.txt', ask(port_a, '/admin?cmd=save'))
        save('a-ini-after-save.txt', open(a_ini, 'rb').read())
        save('a-page-settings-after.txt', ask(port_a, '/admin?page=settings'))
        procs[0].send_signal(signal.SIGHUP)
        time.sleep(1)
        save('a-ini-after-hup.txt', open(a_ini, 'rb').read())
        save('a-xml-after.txt', ask(port_a, '/admin?cmd=viewxml'))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        relay.close()
    time.sleep(0.5)
    save('a-ini-after-term.txt', open(a_ini, 'rb').read())
    for i, record in enumerate(relay.connections):
        save('relay-%02d-up.bin' % i, b''.join(record['up']))
        save('relay-%02d-down.bin' % i, b''.join(record['down']))
    shutil.rmtree(work, ignore_errors=True)
    print('captured into', args.outdir, '- connections through the relay:', len(relay.connections))


if __name__ == '__main__':
    sys.exit(main())
