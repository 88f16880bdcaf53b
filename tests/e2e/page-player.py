#!/usr/bin/env python3
"""Plays the first audio element of an admin page in headless Chromium and
reports, as one JSON object on standard output, what a listener would see:
how many players the page holds, where the first one plays from, its playing
time a second after starting and again past the page's refresh interval,
whether that was still the same document (the refresh waited), and whether
the page refreshed once the player was paused.

Chromium is driven through its DevTools protocol on a pipe (fds 3 and 4), so
nothing but Python's standard library is needed. Every wait is bounded.

Usage: page-player.py CHROMIUM URL REFRESH_SECONDS PROFILE_DIR
"""
import json
import os
import select
import subprocess
import sys
import time

chromium, url, refresh, profile = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()
args = [chromium, '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
        '--remote-debugging-pipe', '--user-data-dir=' + profile, 'about:blank']
if os.geteuid() == 0:
    args.insert(1, '--no-sandbox')  # Chromium's sandbox refuses to run as root
# The protocol pipe is fds 3 (commands in) and 4 (answers out) of the browser.
shell = 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser_r, from_browser_w)
browser = subprocess.Popen(['sh', '-c', shell] + args, pass_fds=(to_browser_r, from_browser_w),
                           stdout=subprocess.DEVNULL, stderr=open(profile + '.log', 'w'), start_new_session=True)
os.close(to_browser_r)
os.close(from_browser_w)

pending = b''
next_id = 0


def fail(why):
    print(json.dumps({'error': why}))
    sys.exit(1)


def receive(deadline):
    global pending
    while b'\0' not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([from_browser_r], [], [], left)[0]:
            fail('no answer from the browser')
        chunk = os.read(from_browser_r, 65536)
        if not chunk:
            fail('the browser went away')
        pending += chunk
    message, pending = pending.split(b'\0', 1)
    return json.loads(message)


def call(method, params=None, session=None, limit=60, tolerant=False):
    global next_id
    next_id += 1
    message = {'id': next_id, 'method': method, 'params': params or {}}
    if session:
        message['sessionId'] = session
    os.write(to_browser_w, json.dumps(message).encode() + b'\0')
    deadline = time.monotonic() + limit
    while True:
        answer = receive(deadline)
        if answer.get('id') == next_id:
            if 'error' in answer:
                if tolerant:
                    return None
                fail('%s: %s' % (method, answer['error']))
            return answer.get('result', {})


# tolerant: a page between two documents (reloading) answers nothing, not a failure.
def evaluate(session, expression, tolerant=False):
    result = call('Runtime.evaluate', {'expression': expression, 'awaitPromise': True, 'returnByValue': True},
                  session, tolerant=tolerant)
    if result is None or ('exceptionDetails' in result and tolerant):
        return None
    if 'exceptionDetails' in result:
        fail('%s: %s' % (expression, result['exceptionDetails']))
    return result['result'].get('value')


def wait_until(session, expression, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if evaluate(session, expression, tolerant=True):
            return True
        time.sleep(0.2)
    return False


try:
    target = call('Target.createTarget', {'url': 'about:blank'})['targetId']
    session = call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    call('Page.navigate', {'url': url}, session)
    if not wait_until(session, "document.readyState == 'complete' && location.href != 'about:blank'", 30):
        fail('the page did not load')
    report = {'players': evaluate(session, "document.getElementsByTagName('audio').length")}
    if not report['players']:
        print(json.dumps(report))
        sys.exit(0)
    report['src'] = evaluate(session, "document.getElementsByTagName('audio')[0].src")
    # A mark on this document: a reload makes a new one without it.
    evaluate(session, "window.playerMark = 1; document.getElementsByTagName('audio')[0].play().then(() => 'ok')")
    wait_until(session, "document.getElementsByTagName('audio')[0].currentTime > 0", 30)
    time.sleep(1)
    report['first'] = evaluate(session, "document.getElementsByTagName('audio')[0].currentTime")
    time.sleep(refresh + 3)
    report['sameDocument'] = evaluate(session, "window.playerMark === 1")
    report['later'] = evaluate(session, "document.getElementsByTagName('audio')[0].currentTime")
    # Paused, the page refreshes again within its interval (and a second).
    evaluate(session, "document.getElementsByTagName('audio')[0].pause()")
    report['refreshedWhenPaused'] = wait_until(session, "window.playerMark === undefined", refresh + 5)
    print(json.dumps(report))
finally:
    try:
        os.killpg(browser.pid, 9)
    except OSError:
        pass
    browser.wait()
