"""Loads a page in headless Chromium and prints its DOM once the page's load event has fired.

The load event comes after every script of the page ran or failed (a module script refused by its
integrity check included), so what is printed does not depend on how fast the machine is. The
browser is driven over its DevTools pipe (file descriptors 3 and 4, messages ended by NUL) and
killed when the page is printed or the deadline passes.

usage: chromium_dom.py URL PROFILE_DIR [SECONDS]
"""
import json
import os
import signal
import subprocess
import sys

url, profile = sys.argv[1], sys.argv[2]
deadline = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0

to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()


def pipes_as_3_and_4():
    # Moved out of the way first: the pipes themselves may have been given 3 or 4.
    reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
    os.dup2(reading, 3, inheritable=True)
    os.dup2(writing, 4, inheritable=True)


browser = subprocess.Popen(
    ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
     "--disable-background-networking", "--disable-component-update", "--disable-sync",
     "--disable-dev-shm-usage", "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
    pass_fds=(3, 4), preexec_fn=pipes_as_3_and_4, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(to_browser_r)
os.close(from_browser_w)
out = os.fdopen(to_browser_w, "wb", buffering=0)
inp = os.fdopen(from_browser_r, "rb", buffering=0)
pending = b""
next_id = 0


def send(method, params, session=None):
    global next_id
    next_id += 1
    message = {"id": next_id, "method": method, "params": params}
    if session:
        message["sessionId"] = session
    out.write(json.dumps(message).encode() + b"\0")
    return next_id


def reply(message_id):
    global pending
    while True:
        while b"\0" in pending:
            raw, pending = pending.split(b"\0", 1)
            message = json.loads(raw)
            if message.get("id") == message_id:
                if "error" in message:
                    raise SystemExit("chromium: " + json.dumps(message["error"]))
                return message["result"]
        chunk = inp.read(65536)
        if not chunk:
            raise SystemExit("chromium closed its pipe")
        pending += chunk


def stop(signum=None, frame=None):
    browser.kill()
    browser.wait()
    sys.exit(1 if signum else 0)


signal.signal(signal.SIGALRM, stop)
signal.alarm(int(deadline))
target = reply(send("Target.createTarget", {"url": "about:blank"}))["targetId"]
session = reply(send("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
reply(send("Page.enable", {}, session))
reply(send("Page.navigate", {"url": url}, session))
# Resolves on the load event of the page navigated to, then hands back its DOM.
expression = """new Promise(done => {
  const ready = () => location.href !== 'about:blank' && document.readyState === 'complete';
  const check = () => ready() ? done(document.documentElement.outerHTML) : setTimeout(check, 50);
  check();
})"""
result = reply(send("Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True}, session))
sys.stdout.write(result["result"]["value"])
sys.stdout.flush()
stop()
