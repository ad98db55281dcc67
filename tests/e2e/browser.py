"""A real browser for the end-to-end tests: Debian's Chromium, headless, with a
fresh profile, driven over its DevTools protocol (python3-websockets is the
protocol's client). WsProbe opens the page ws_page.html beside this file on a
ws:// or wss:// address and reads what the page's WebSocket saw; the test
drives the page's sends through it. Everything is bounded in time."""
import base64
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

import websockets

from wsclient import LoopThread

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_page.html")

# Headless, no sandbox (the tests run as root), and nothing that reaches out
# to the network on its own.
CHROMIUM_ARGS = (
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
    "--remote-debugging-port=0",
)
DEVTOOLS_LINE = re.compile(rb"DevTools listening on (ws://\S+)")
# What Runtime.evaluate says while its page is being replaced by a load.
NAVIGATING = re.compile(r"Inspected target navigated or closed|Cannot find context|"
                        r"Execution context was destroyed")


def spki_hash(cert_pem_path):
    """The base64 SHA-256 of the public key (the DER SubjectPublicKeyInfo) of
    the first certificate in the PEM file, for Chromium's
    --ignore-certificate-errors-spki-list=<hash>, with which it trusts that
    certificate for its run."""
    key = subprocess.run(["openssl", "x509", "-in", cert_pem_path, "-pubkey", "-noout"],
                         check=True, capture_output=True, timeout=10).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         check=True, capture_output=True, timeout=10).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class BrowserError(Exception):
    pass


class Browser:
    """A headless Chromium process with its own profile and a DevTools
    connection. Use as a context manager; close() ends the process group.
    extra_args are added to the command line (for a certificate to trust:
    "--ignore-certificate-errors-spki-list=" + spki_hash(pem))."""

    def __init__(self, extra_args=(), timeout=30.0):
        if not os.access(CHROMIUM, os.X_OK):
            raise BrowserError("no browser at %s (Debian's package chromium)" % CHROMIUM)
        self.profile = tempfile.mkdtemp(prefix="serbridge-chromium-")
        self.proc = subprocess.Popen(
            [CHROMIUM, *CHROMIUM_ARGS, "--user-data-dir=" + self.profile, *extra_args,
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        self.stderr = bytearray()
        self._ids = itertools.count(1)
        self._pending = {}
        self._events = []  # (session id, method, params)
        self._events_lock = threading.Lock()
        self._runner = LoopThread()
        self._conn = None
        try:
            url = self._devtools_url(timeout)
            self._call(self._connect(url), timeout)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _devtools_url(self, timeout):
        """Reads Chromium's stderr until it names its DevTools address; a
        thread keeps reading it afterwards so that Chromium never blocks."""
        found = threading.Event()
        url = []

        def pump():
            for line in self.proc.stderr:
                self.stderr += line
                m = DEVTOOLS_LINE.search(line)
                if m and not url:
                    url.append(m.group(1).decode())
                    found.set()
            found.set()

        threading.Thread(target=pump, daemon=True).start()
        if not found.wait(timeout) or not url:
            raise BrowserError("Chromium named no DevTools address:\n" +
                               self.stderr.decode(errors="replace"))
        return url[0]

    def _call(self, coro, timeout):
        return self._runner.call(coro, timeout)

    async def _connect(self, url):
        self._conn = await websockets.connect(url, max_size=None, ping_interval=None)
        self._reader = self._runner.loop.create_task(self._read())

    async def _read(self):
        try:
            async for text in self._conn:
                msg = json.loads(text)
                if "id" in msg:
                    fut = self._pending.pop(msg["id"], None)
                    if fut and not fut.done():
                        fut.set_result(msg)
                else:
                    with self._events_lock:
                        self._events.append((msg.get("sessionId"), msg["method"], msg["params"]))
        except websockets.ConnectionClosed:
            pass
        finally:
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(BrowserError("DevTools connection closed"))

    async def _send(self, method, params, session):
        msg_id = next(self._ids)
        fut = self._runner.loop.create_future()
        self._pending[msg_id] = fut
        msg = {"id": msg_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self._conn.send(json.dumps(msg))
        return await fut

    def command(self, method, params=None, session=None, timeout=10.0):
        """Sends one DevTools command (to the browser, or to the page of
        session) and returns its result; raises BrowserError on an error."""
        reply = self._call(self._send(method, params or {}, session), timeout)
        if "error" in reply:
            raise BrowserError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def events(self, session):
        with self._events_lock:
            return [(m, p) for s, m, p in self._events if s == session]

    def open(self, url, timeout=10.0):
        """A new tab that loads url, with its console and errors recorded
        from before the load."""
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.command("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
            self.command(domain, session=session)
        self.command("Page.navigate", {"url": url}, session=session, timeout=timeout)
        return page

    def close(self):
        if self._conn is not None:
            try:
                self._call(self._conn.close(), 5)
            except Exception:
                pass
            self._conn = None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(5)
        self._runner.stop()
        self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab of a Browser."""

    def __init__(self, browser, session):
        self.browser, self.session = browser, session

    def evaluate(self, expression, timeout=10.0):
        """The value of a JavaScript expression in the page (awaited when it
        is a promise); raises BrowserError when it throws."""
        result = self.browser.command("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": True,
        }, session=self.session, timeout=timeout)
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_until(self, expression, timeout=10.0):
        """Polls the expression until it is truthy; its last value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except BrowserError as e:
                # A page that is loading has no context to evaluate in yet.
                if not NAVIGATING.search(str(e)):
                    raise
                value = None
            if value or time.monotonic() >= deadline:
                return value
            time.sleep(0.05)

    def console(self):
        """The page's console messages, thrown exceptions and log entries
        (such as the browser's own WebSocket errors) as (level, text)."""
        lines = []
        for method, p in self.browser.events(self.session):
            if method == "Runtime.consoleAPICalled":
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in p["args"])
                lines.append((p["type"], text))
            elif method == "Runtime.exceptionThrown":
                d = p["exceptionDetails"]
                lines.append(("error", d.get("exception", {}).get("description") or d["text"]))
            elif method == "Log.entryAdded":
                lines.append((p["entry"]["level"], p["entry"]["text"]))
        return lines

    def errors(self):
        return [text for level, text in self.console() if level in ("error", "assert")]


def built_message(kind, size, material):
    """The bytes of the message that ws_page.html's sendBuilt makes: text,
    "<k>" and the pool (material) for k = 0, 1, ... until at least size
    UTF-8 bytes; binary, size bytes of the block (material) over and over,
    repetition k beginning with k as 4 bytes, most significant first."""
    if kind == "text":
        pool, parts, count, k = material.encode(), [], 0, 0
        while count < size:
            head = b"<%d>" % k
            parts += [head, pool]
            count += len(head) + len(pool)
            k += 1
        return b"".join(parts)
    block, parts = material, []
    for k, at in enumerate(range(0, size, len(block))):
        parts.append(struct.pack("!I", k) + block[4:] if at + 4 <= size else block)
    return b"".join(parts)[:size]


class WsProbe:
    """The page ws_page.html in a tab of browser, connected to ws_url (ws://
    or wss://). It records every message its WebSocket receives and sends
    what the test asks; failure() says whether the browser reported an
    error or a closed connection."""

    def __init__(self, browser, ws_url, page_url=None):
        """page_url: where the page is loaded from (an http:// address that
        serves ws_page.html, for a page of a web origin); a file by default."""
        url = (page_url or "file://" + PAGE) + "?" + urllib.parse.urlencode({"url": ws_url})
        self.page = browser.open(url)

    def state(self):
        return self.page.evaluate("JSON.stringify(window.probe ? probe.summary() : null)")

    def failure(self):
        """None while the connection is open and nothing went wrong, else a
        text telling what the page and the browser reported."""
        summary = json.loads(self.state() or "null")
        errors = self.page.errors()
        if summary and summary["state"] == "open" and not summary["errors"] and not errors:
            return None
        return "page: %s\nconsole: %s" % (summary, self.page.console())

    def wait_open(self, timeout=10.0):
        """True once the WebSocket is open; False on a failure or time-out."""
        state = self.page.wait_until(
            "window.probe && probe.state !== 'connecting' && probe.state", timeout)
        return state == "open" and self.failure() is None

    def messages(self, start=0):
        """The messages received from index start on, as (kind, bytes) with
        kind "text" or "binary"; text comes as its UTF-8 bytes."""
        got = self.page.evaluate("probe.take(%d)" % start, timeout=30)
        return [(kind, base64.b64decode(data)) for kind, data in got]

    def wait_bytes(self, count, timeout=10.0):
        """Waits until the page has received at least count payload bytes in
        all; their number."""
        return self.page.wait_until("probe.bytes >= %d && probe.bytes" % count, timeout) or \
            self.page.evaluate("probe.bytes")

    def send_text(self, text):
        """Sends text as one text message."""
        self.page.evaluate("probe.send('text', %s)" % json.dumps(
            base64.b64encode(text.encode()).decode()))

    def send_binary(self, data):
        """Sends data as one binary message."""
        self.page.evaluate("probe.send('binary', %s)" % json.dumps(
            base64.b64encode(data).decode()))

    def send_built(self, kind, size, material):
        """Sends one message that the page builds from material (see
        sendBuilt in ws_page.html; built_message() here makes the same
        bytes); the number of its bytes."""
        if kind == "binary":
            material = base64.b64encode(material).decode()
        return self.page.evaluate("probe.sendBuilt(%s, %d, %s)" % (
            json.dumps(kind), size, json.dumps(material)), timeout=30)

    def close(self, timeout=5.0):
        """Closes the WebSocket from the page with code 1000; the close
        event's record, or None when none came in time."""
        self.page.evaluate("probe.socket.close(1000, 'done')")
        self.page.wait_until("probe.closed", timeout)
        return self.page.evaluate("probe.closed")
