#!/usr/bin/env python3
"""Types a token into the page's access field in headless chromium, as a
clerk would, and tells what the page then shows.
    type_token.py CHROMIUM PROFILE_DIR URL TOKEN
The browser is driven over its debugging pipe (file descriptors 3 and 4),
so that no port is opened. A wrong token is typed first, then the right one.
Prints two lines: the page's state and error after the wrong one, with the
number of items stored; then its state, #cuota's text, and whether the
address holds the token ("clean" or "LEAKED") after the right one."""
import fcntl
import json
import os
import subprocess
import sys
import time

browser, profile, url, token = sys.argv[1:5]
to_browser, theirs_in = os.pipe()
theirs_out, from_browser = os.pipe()
# Moved above 3 and 4 first, so that neither is overwritten by the other's move.
to_browser = fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10)
from_browser = fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)
# The browser reads fd 3 and writes fd 4.
child = subprocess.Popen(
    [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
     "--remote-debugging-pipe", "about:blank"],
    pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    preexec_fn=lambda: (os.dup2(to_browser, 3), os.dup2(from_browser, 4)))
os.close(to_browser)
os.close(from_browser)
pending = b""
counter = 0


def call(method, session=None, **params):
    global pending, counter
    counter += 1
    message = {"id": counter, "method": method, "params": params}
    if session:
        message["sessionId"] = session
    os.write(theirs_in, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" not in pending:
            more = os.read(theirs_out, 65536)
            if not more:
                sys.exit("the browser closed its pipe")
            pending += more
        line, pending = pending.split(b"\0", 1)
        answer = json.loads(line)
        if answer.get("id") == counter:
            if "error" in answer:
                sys.exit("%s: %s" % (method, answer["error"]))
            return answer["result"]


def value(session, expression):
    return call("Runtime.evaluate", session, expression=expression, returnByValue=True)["result"].get("value")


def until(session, expression):
    # A generous bound for a page that never gets there, not a speed goal.
    deadline = time.monotonic() + 120
    while not value(session, expression):
        if time.monotonic() > deadline:
            sys.exit("the page never reached: " + expression)
        time.sleep(0.05)


try:
    target = call("Target.createTarget", url=url)["targetId"]
    session = call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    until(session, "document.getElementById('page')?.dataset.state === 'locked'")

    def type_in(text):
        value(session, "document.getElementById('token').focus()")
        call("Input.insertText", session, text=text)
        # The click starts the quote at once: the page is busy when it returns.
        value(session, "document.getElementById('use-token').click()")
        until(session, "['answered', 'failed', 'locked'].includes(document.getElementById('page').dataset.state)")

    # A wrong token first: refused in words, and not kept.
    type_in(token + "x")
    print(value(session, "document.getElementById('page').dataset.state + ': ' + "
                         "document.getElementById('error').textContent + ' kept: ' + "
                         "(sessionStorage.length + localStorage.length)"))
    type_in(token)
    state = value(session, "document.getElementById('page').dataset.state")
    cuota = value(session, "document.getElementById('cuota').textContent")
    address = value(session, "location.href + ' ' + document.getElementById('link').href")
    print(state, cuota, "LEAKED" if token in address else "clean")
finally:
    try:
        call("Browser.close")
    except SystemExit:
        pass
    child.wait(timeout=60)
