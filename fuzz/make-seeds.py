#!/usr/bin/env python3
# Writes the small seed inputs of every fuzz target into fuzz/seeds/<target>/.
# Media seeds are cut from the committed fixtures; each seed stays well under 20 KB.
import os
import struct

root = os.path.dirname(os.path.abspath(__file__))
media = os.path.join(root, '..', 'tests', 'fixtures', 'media')


def fixture(name, limit=None):
    with open(os.path.join(media, name), 'rb') as f:
        data = f.read()
    return data[:limit] if limit else data


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    assert len(data) < 20000, (target, name, len(data))
    folder = os.path.join(root, 'seeds', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def crlf(*lines):
    return ''.join(line + '\r\n' for line in lines)


# ---- fuzz_http: requests and answers as they arrive on a connection
seed('fuzz_http', 'request.txt', crlf('HTTP/1.0 200 OK', 'Server: Velmoray/0.119D', 'Content-Length:   1234',
                                      'Authorization: Basic dXNlcjpzZWNyZXQ=', '',
                                      'GET /admin?page=chan&id=AB&flag HTTP/1.0', 'Cookie: id=ABC', ''))
seed('fuzz_http', 'icy.txt', crlf('ICY 200 OK', 'icy-name:Two Words', 'icy-metaint:8192', 'content-type:audio/mpeg', ''))
# A header block past its line limit: refused with 431, which the harness once let escape.
seed('fuzz_http', 'too-many-headers.txt', crlf('HTTP/1.0 200 OK', *['X-Filler: %d' % i for i in range(101)], ''))

# ---- fuzz_fixedstring: the first byte picks the conversion (from = b % 9, to = b / 9 % 9)
seed('fuzz_fixedstring', 'url.txt', bytes([2 + 9 * 0]) + b'http%3A%2F%2Fc.example%2F%20Two+Words')
seed('fuzz_fixedstring', 'xml.txt', bytes([0 + 9 * 3]) + b'<a href="x">&amp; &lt;b&gt; &#65;</a>')
seed('fuzz_fixedstring', 'base64.txt', bytes([4 + 9 * 0]) + b'dXNlcjpzZWNyZXQ=')
seed('fuzz_fixedstring', 'sjis.txt', bytes([0 + 9 * 5]) + '日本語のタイトル'.encode('utf-8'))

# ---- fuzz_xml
seed('fuzz_xml', 'channel.xml', '<?xml version="1.0" encoding="shift_jis" ?>\r\n'
     '<channel name="Test" id="0123456789ABCDEF0123456789ABCDEF" bitrate="128" type="MP3" genre="Rock" '
     'desc="A &amp; B" url="http://c.example/" comment="hi" age="10" skips="0" bcflags="0">'
     '<track title="Song" artist="Band" album="Album" genre="Rock" contact="http://c.example/"/>'
     '</channel>\r\n')


# ---- fuzz_readers: the first byte picks the reader (low four bits), log lines (bit 4) and the ICY interval (top two bits: 0, 1, 16, 8192)
def chan_packet(kind, body):
    return kind + struct.pack('<H', len(body)) + b'\0\0' + body


info = (b'<?xml ?><channel name="Relayed" bitrate="128" type="MP3">'
        b'<track title="Song" artist="Band"/></channel>\0')
seed('fuzz_readers', 'velmoray.bin', b'\x00' + b'VMRY' + chan_packet(b'HEAD', b'header bytes') +
     chan_packet(b'META', info) + chan_packet(b'SYNC', struct.pack('<i', 1)) +
     chan_packet(b'DATA', fixture('tone.mp3', 600)) + chan_packet(b'SYNC', struct.pack('<i', 2)) +
     chan_packet(b'DATA', b'\xff\xfb' * 50))


def mms_chunk(kind, payload, sequence=0):
    return struct.pack('<HHIHH', kind, len(payload) + 8, sequence, 0x1111, 0x2222) + payload


wma = fixture('tone.wma')
header_size = struct.unpack_from('<Q', wma, 16)[0]
data_start = header_size + 50  # the data object's own header
packet = 3200 if len(wma) > data_start + 3200 else len(wma) - data_start
seed('fuzz_readers', 'mms.bin', b'\x01' + mms_chunk(0x4824, wma[:header_size]) +
     mms_chunk(0x4424, wma[data_start:data_start + packet], 1) +
     mms_chunk(0x4424, wma[data_start + packet:data_start + 2 * packet], 2))
seed('fuzz_readers', 'mp3.bin', b'\x02' + fixture('tone.mp3', 4000))


def icy_blocks(stream, interval, title):
    out = b''
    meta = b"StreamTitle='" + title + b"';"
    meta += b'\0' * (-len(meta) % 16)
    for i in range(0, len(stream), interval):
        out += stream[i:i + interval] + bytes([len(meta) // 16]) + meta
    return out


seed('fuzz_readers', 'mp3-icy16.bin', b'\x82' + icy_blocks(fixture('tone.mp3', 256), 16, b'Band - Song'))
seed('fuzz_readers', 'ogg.bin', b'\x13' + fixture('tone.ogg', 8000))
seed('fuzz_readers', 'mov.bin', b'\x04' + fixture('tone.mov'))
seed('fuzz_readers', 'mpg.bin', b'\x05' + fixture('tone.mpg', 8000))
seed('fuzz_readers', 'raw.bin', b'\x07' + fixture('tone.mp3', 2000))

# ---- fuzz_settings: a settings file as the node writes it
seed('fuzz_settings', 'velmoray.ini', crlf(
    '', '[Server]', 'serverPort = 7145', 'autoServe = Yes', 'icyMetaInterval = 8192', 'forceIP = 192.0.2.7',
    'maxBitrate = 0', 'maxStreams = 4', 'password = secret', 'authType = cookie', 'cookiesExpire = session',
    'htmlPath = html/en', 'relayBroadcast = 30', 'networkID = 00000000000000000000000000000000',
    '', '[Client]', 'refreshHTML = 5', 'autoConnect = Yes', 'deadHitAge = 600', 'autoQuery = 0',
    'lookupHost = 192.0.2.1',
    '', '[Privacy]', 'password = secret', 'maxUptime = 0',
    '', '[Proxy]', 'proxyType = 1', 'proxyHost = 192.0.2.2', 'proxyPort = 8080', 'proxyAuthenticate = No',
    '', '[Filter]', 'ip = 192.168.*.*', 'private = Yes', 'ban = No', 'network = Yes', 'direct = Yes', '[End]',
    '', '[Filter]', 'ip = 203.0.113.9', 'private = No', 'ban = Yes', 'network = No', 'direct = No', '[End]',
    '', '[Notify]', 'Velmoray = Yes', 'Broadcasters = Yes', 'TrackInfo = No', '[End]',
    '', '[Server1]', 'allowHTML = Yes', 'allowBroadcast = Yes', 'allowNetwork = Yes', 'allowDirect = Yes', '[End]',
    '', '[Broadcast]', 'broadcastMsgInterval = 10', 'broadcastMsg = hello', 'icyMetaInterval = 8192',
    '', '[Debug]', 'logDebug = No', 'logErrors = Yes', 'pauseLog = No', 'idleSleepTime = 10',
    '', '[RelayChannel]', 'name = Test', 'genre = Rock', 'sourceURL = http://192.0.2.3:8000/live',
    'sourceProtocol = HTTP', 'contentType = MP3', 'bitrate = 128', 'contactURL = http://c.example/',
    'id = 0123456789ABCDEF0123456789ABCDEF', 'stayConnected = Yes', '[End]',
    '', '[RelayChannel]', 'name = Relay', 'sourceProtocol = VELMORAY', 'contentType = OGG', 'bitrate = 96',
    'id = FEDCBA9876543210FEDCBA9876543210', 'stayConnected = Yes', '[End]',
    '', '[Host]', 'address = 192.0.2.4:7144', 'type = Servent', 'time = 1000000', '[End]',
    '', '[HostCache]', '192.0.2.5:7144', '192.0.2.6', '[End]'))

# ---- fuzz_admin: queries as the admin pages send them
seed('fuzz_admin', 'settings-form.txt',
     'cmd=apply&serveractive=1&port=7145&icymeta=8192&passnew=pw&root=0&forceip=&djmsg=Hello%20there'
     '&pcmsg=&max_pr_time=30&max_pr_wait=10&maxup=0&maxstream=4&maxlisten=0&maxin=8&maxout=2&maxtry=2'
     '&minconn=1&servbw=0&filt_ip0=192.168.*.*&filt_pr0=1&filt_nw0=1&filt_di0=1&filt_ip1=203.0.113.9'
     '&filt_bn1=1&filt_ip2=&clientactive=1&idlekill=1&relaymode=1&lookup=192.0.2.1&deadhitage=600'
     '&refresh=5&auth=cookie&expire=never&proxytype=2&proxyhost=192.0.2.2&proxyport=1080&proxylogin=u'
     '&proxypass=p&proxyauthenticate=1&logErrors=1&logChannel=1&allowHTML1=1&allowData1=1'
     '&allowBroadcast1=1&allowServent1=1&allowHTML2=1')
seed('fuzz_admin', 'command.txt', 'cmd=bump&id=0123456789ABCDEF0123456789ABCDEF&c1=on&c3=on&page=chan')

# ---- fuzz_playlist: the first byte picks PLS (0), M3U (1) or ASX (2)
seed('fuzz_playlist', 'list.pls', b'\x00' + crlf('[playlist]', 'numberofentries=2', 'File1=http://192.0.2.3:8000/a',
                                                 'Title1=One', 'File2=http://192.0.2.3:8000/b', 'Version=2').encode())
seed('fuzz_playlist', 'list.m3u', b'\x01' + crlf('#EXTM3U', '#EXTINF:-1,One', 'http://192.0.2.3:8000/a',
                                                 'mms://192.0.2.3/b').encode())
seed('fuzz_playlist', 'list.asx', b'\x02' + b'<ASX version="3.0"><TITLE>List</TITLE>'
     b'<ENTRY><TITLE>One</TITLE><REF href="mms://192.0.2.3/a"/></ENTRY>'
     b'<ENTRY><REF HREF="http://192.0.2.3:8000/b"/></ENTRY></ASX>')

# ---- fuzz_source_headers: first byte bit 0 clear an encoder's headers, set a fetched URL's answer; bit 1 log lines
seed('fuzz_source_headers', 'encoder-icy.txt', '\x00' + crlf(
    'icy-name:Two Words', 'icy-genre:Rock', 'icy-url:http://c.example/', 'icy-br:128', 'icy-pub:1',
    'content-type:audio/mpeg', 'Authorization: Basic dXNlcjpzZWNyZXQ=', ''))
seed('fuzz_source_headers', 'encoder-ice.txt', '\x00' + crlf(
    'ice-name: Two Words', 'ice-genre: Rock', 'ice-bitrate: 96', 'ice-password: secret',
    'content-type: application/ogg', 'x-audiocast-name: Cast', 'x-audiocast-bitrate: 64', ''))
# Found by this target: an encoder's header block past its line limit (431) escaped the harness.
seed('fuzz_source_headers', 'encoder-too-many-headers.txt', '\x00' + crlf(
    'icy-name:many headers', *['icy-br:128'] * 101, ''))
seed('fuzz_source_headers', 'url-mp3.bin', b'\x03' + crlf(
    'ICY 200 OK', 'icy-name:Two Words', 'icy-br:128', 'icy-metaint:16', 'content-type:audio/mpeg', '').encode() +
    icy_blocks(fixture('tone.mp3', 256), 16, b'Band - Song'))
seed('fuzz_source_headers', 'url-pls.bin', b'\x01' + crlf(
    'HTTP/1.0 200 OK', 'Content-Type: audio/x-scpls', '', '[playlist]', 'File1=http://192.0.2.3:8000/a').encode())
seed('fuzz_source_headers', 'url-redirect.bin', b'\x01' + crlf(
    'HTTP/1.1 302 Found', 'Location: http://192.0.2.3:8000/elsewhere', '').encode())
# Found by this target: served playlist entries naming local paths ("." spun for ever on the directory).
seed('fuzz_source_headers', 'url-pls-local.bin', b'\x01' + crlf(
    'HTTP/1.0 200 OK', 'Content-Type: audio/x-scpls', '', '[playlist]', 'File1=file://', 'File2=.',
    'File3=/etc/hostname', 'File4=http://192.0.2.3:8000/a').encode())
seed('fuzz_source_headers', 'url-redirect-local.bin', b'\x01' + crlf(
    'HTTP/1.1 302 Found', 'Location: file:///etc/hostname', '').encode())
seed('fuzz_source_headers', 'url-ogg.bin', b'\x01' + crlf(
    'HTTP/1.0 200 OK', 'Content-Type: application/ogg', 'ice-name: Ogg', '').encode() + fixture('tone.ogg', 6000))

# ---- fuzz_packet: first byte the node's state (bit 0 firewalled, bit 1 flow control, bits 2-3 both set: log
# lines, top four bits the first reading peer), then packets as they travel
def net_packet(function, payload=b'', ttl=5, hops=1, serial=1):
    packet_id = struct.pack('<I', serial) + b'\x5a' * 8 + struct.pack('<I', 4509)
    return packet_id + bytes([function, ttl, hops]) + struct.pack('<I', len(payload)) + payload


def hit_payload(records, unsolicited=1, flags=0x28, servent_id=b'\x00' * 16):
    body = bytes([len(records)]) + struct.pack('<H', 7144) + bytes([203, 0, 113, 9]) + struct.pack('<I', unsolicited)
    for index, xml in records:
        body += struct.pack('<IHH', index, 128, 3) + b'\x00' + xml + b'\x00'
    private = b'<?xml ?>\n<servent agent="Velmoray/0.119D" preview="300"/>\x00'
    return body + b'YRMV' + bytes([2, 0x2D, flags, len(private)]) + private + servent_id


fuzz_channel = b'<?xml ?>\n<channel name="Far Away" id="0102030405060708090A0B0C0D0E0F10" bitrate="64" ' \
               b'type="MP3" uptime="60" skips="1"><track title="Song" artist="Band"/></channel>'
query_xml = b'<?xml ?>\n<channel name="Fuzz Radio" genre="test"/>'
seed('fuzz_packet', 'ping-pong.bin', b'\x00' + net_packet(0x00, ttl=7) +
     net_packet(0x01, struct.pack('<H', 7144) + bytes([203, 0, 113, 5]) + struct.pack('<II', 2, 1000), serial=1))
seed('fuzz_packet', 'query-text.bin', b'\x10' + net_packet(0x80, b'\x00\x00' + b'00112233445566778899AABBCCDDEEFF\x00'))
seed('fuzz_packet', 'query-xml.bin', b'\x20' + net_packet(0x80, b'\x00\x00\x00' + query_xml, serial=2))
seed('fuzz_packet', 'hit-announce.bin', b'\x0c' + net_packet(0x81, hit_payload([(1, fuzz_channel)]), serial=3))
# A query on one peer, then the hit answering it routed from the next.
seed('fuzz_packet', 'hit-routed.bin', b'\x02' + net_packet(0x80, b'\x00\x00far\x00', serial=4) +
     net_packet(0x81, hit_payload([(1, fuzz_channel), (2, fuzz_channel)], 0, 0x01,
                                  struct.pack('<I', 4) + b'\x5a' * 8 + struct.pack('<I', 4509)), serial=5))
seed('fuzz_packet', 'push.bin', b'\x00' + net_packet(0x40, b'\x11' * 16 + struct.pack('<I', 1) +
                                                      bytes([198, 51, 100, 4]) + struct.pack('<H', 7144), serial=6))
seed('fuzz_packet', 'oversized.bin', b'\x01' + net_packet(0x80, b'q' * 2001, serial=7) + net_packet(0x00, serial=8))
seed('fuzz_packet', 'hit-malformed.bin', b'\x00' + net_packet(0x81, hit_payload([(1, b'<?xml ?></channel>')]), serial=9))
