#!/usr/bin/python3
"""End-to-end tests of the console page (-C): the real bridge binary listens
on 127.0.0.1 with a pseudo-terminal as its serial port and answers a plain
HTTP GET or HEAD with the page (404 for other paths, errors for broken
requests) beside RAW and WebSocket clients on the same port. The page runs
in Debian's headless Chromium, driven through the DevTools protocol: typing
reaches the pty, UTF-8 and colours from the pty reach the terminal's
buffer, the download holds what came, the page comes back after the bridge
restarts, and the same works over https://. The console protocol's control
messages are checked with python3-websockets too. Other clients' streams
stay exact throughout."""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import BRIDGE, Bridge, free_port, pattern, recv_exactly, sees_end, wait_until  # noqa: E402
from browser import Browser, spki_hash  # noqa: E402
from test_server import Collector, describe_mismatch  # noqa: E402
from test_websocket import INVALID_LINE, REQUEST_TIMEOUT, WsTest  # noqa: E402
from wsclient import WsClient  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The page as the build assembled it, beside the binary.
BUILT_PAGE = os.path.join(os.path.dirname(os.path.abspath(BRIDGE)), "page", "console.html")
PROTOCOL = "serbridge.console"
SYN = r"\r:: SYN from 127\.0\.0\.1:%d  :: server_(\d\d)\.working  active \d\d/\d\d  so (\d+)  "
# Without the line settings connected, the bridge says why on each change.
NOT_SETTABLE = "line settings cannot be changed by this bridge"
# A client that never reads its answer is let go when no byte of it has
# left for this long.
STALL = 5.0
# The status a console session gets first: the pty's settings, settable.
STATUS = {"type": "status", "tty": True, "settings": "115200 8N1", "baud": 115200,
          "framing": "8N1", "settable": True, "dtr": True, "rts": True}


def built_page():
    with open(BUILT_PAGE, "rb") as f:
        return f.read()


def http_exchange(port, request, timeout=10.0):
    """Sends request on a new connection and reads until the bridge closes
    it: (status line, headers by lower-case name, body, whole bytes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        for piece in request if isinstance(request, list) else [request]:
            s.sendall(piece)
            time.sleep(0.05)
        data = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(1 << 20)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return split_response(bytes(data))


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    return lines[0], headers, body, data


def inline_script_hashes(html):
    return {"'sha256-%s'" % base64.b64encode(hashlib.sha256(m).digest()).decode()
            for m in re.findall(rb"<script>(.*?)</script>", html, re.S)}


class PageTest(WsTest):
    """WsTest with the page's own helpers."""

    def page_url(self, scheme="http"):
        return "%s://127.0.0.1:%d/" % (scheme, self.port)

    def wait_line(self, port, what, timeout=5.0):
        """Waits until the SYN line of the client on port ends with what
        (and a WebSocket session's Origin); returns its task id."""
        line = re.compile(SYN % port + re.escape(what) + r"(?:  Origin: [^\n]*|  no Origin)?\n")
        self.assertTrue(wait_until(lambda: line.search(self.bridge.out), timeout),
                        "no %r line for port %d:\n%s" % (what, port, self.bridge.out))
        return line.search(self.bridge.out).group(1)

    def console_client(self, **kw):
        """A python3-websockets client that asks for the console protocol;
        its first message, the status, is checked and taken."""
        c = WsClient(self.page_url("ws"), subprotocols=[PROTOCOL], **kw)
        self.addCleanup(c.close)
        self.assertEqual(c.ws.subprotocol, PROTOCOL)
        c.task = self.wait_line(c.local_port, "WS console")
        self.assertTrue(wait_until(lambda: c.messages, 5), "no status")
        kind, payload = c.messages.pop(0)
        self.assertEqual((kind, json.loads(payload)), ("text", STATUS))
        return c

    def assert_headers(self, headers, content_type, length):
        self.assertEqual(headers["content-type"], content_type)
        self.assertEqual(headers["content-length"], str(length))
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(headers["x-frame-options"], "DENY")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers["connection"], "close")

    def assert_page(self, response, head=False):
        status, headers, body, _ = response
        page = built_page()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assert_headers(headers, "text/html; charset=utf-8", len(page))
        self.assertTrue(body == (b"" if head else page), "body: %d bytes" % len(body))
        csp = dict(d.strip().split(" ", 1) for d in headers["content-security-policy"].split(";"))
        self.assertEqual(set(csp["script-src"].split()), inline_script_hashes(page))
        self.assertEqual(csp["connect-src"], "'self'")
        self.assertEqual(csp["default-src"], "'none'")
        self.assertEqual(csp["frame-ancestors"], "'none'")


class PageOverHttp(PageTest):

    def test_page_head_and_other_paths_beside_raw_and_websocket_streams(self):
        self.start("-C")
        self.assertIn("RAW WS HTTP  max connections", self.bridge.out)
        raw, _ = self.raw_client()
        ws = self.ws_client()
        stream = pattern(3 << 20, seed=80)
        raw_reader = Collector(raw, size=len(stream), timeout=120)
        feeder = self.feed(stream, 120)

        requests = (
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET / 200", False),
            (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HEAD / 200", True),
            (b"GET /?reload=1 HTTP/1.0\r\n\r\n", "GET /?reload=1 200", False),
            ([b"GE", b"T / HT", b"TP/1.1\r\nHo", b"st: x\r\n", b"\r\n"], "GET / 200", False),
        )
        for request, line, head in requests:
            with self.subTest(line):
                fins = len(self.fins())
                response = http_exchange(self.port, request)
                self.assert_page(response, head)
                self.assertTrue(wait_until(lambda: len(self.fins()) > fins, 5), self.bridge.out)
                self.assertTrue(self.bridge.wait_for("  HTTP " + line + "\n", 5), self.bridge.out)

        for path in (b"/index.html", b"/favicon.ico", b"//"):
            with self.subTest(path):
                status, headers, body, _ = http_exchange(
                    self.port, b"GET " + path + b" HTTP/1.1\r\nHost: h\r\n\r\n")
                self.assertEqual(status, "HTTP/1.1 404 Not Found")
                self.assert_headers(headers, "text/plain; charset=utf-8", len(body))
                self.assertEqual(body, b"404 Not Found\n")
                self.assertEqual(headers["content-security-policy"],
                                 "default-src 'none'; frame-ancestors 'none'")
                said = "  HTTP GET %s 404\n" % path.decode()
                self.assertTrue(self.bridge.wait_for(said, 5), self.bridge.out)

        self.assertTrue(feeder.finish(120))
        got = raw_reader.result(60)
        self.assertTrue(got == stream, "RAW: " + describe_mismatch(got, stream))
        self.assertTrue(ws.wait_bytes(len(stream), 60))
        got = ws.received()
        self.assertTrue(got == stream, "WS: " + describe_mismatch(got, stream))
        self.assertTrue(self.pty_silent(0.2), "a request reached the pty")
        self.assertFalse(raw_reader.eof or ws.closed)

    def test_broken_and_unfinished_requests_end_only_their_own_connection(self):
        self.start("-C", "-L", "4096")
        raw, _ = self.raw_client()
        answers = (
            ("no Host", b"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", "GET / 400"),
            ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported",
             "GET / 505"),
            ("a blank in the target", b"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request",
             "GET /a b 400"),
            ("a header line without a colon", b"GET / HTTP/1.1\r\nHost: h\r\nbroken\r\n\r\n",
             "400 Bad Request", "GET / 400"),
            ("a head larger than the buffer",
             b"GET / HTTP/1.1\r\nHost: h\r\n" + b"X-Long: " + b"x" * 5000 + b"\r\n\r\n",
             "431 Request Header Fields Too Large", "GET / 431"),
        )
        for name, request, status, line in answers:
            with self.subTest(name):
                got_status, headers, body, _ = http_exchange(self.port, request)
                self.assertEqual(got_status, "HTTP/1.1 " + status)
                self.assertEqual(body, status.encode() + b"\n")
                self.assertTrue(self.bridge.wait_for("  HTTP %s\n" % line, 5), self.bridge.out)

        with self.subTest("a request that never completes"):
            sent = time.monotonic()
            status, _, body, _ = http_exchange(self.port, b"GET / HTTP/1.1\r\nHost: h\r\n")
            took = time.monotonic() - sent
            self.assertEqual(status, "HTTP/1.1 408 Request Timeout")
            self.assertGreater(took, REQUEST_TIMEOUT - 0.2)
            self.assertLess(took, REQUEST_TIMEOUT + 2.0)

        with self.subTest("no HTTP after GET: a plain session as ever"):
            # Every answered connection has ended first: a session that ends
            # after this one's SYN line would keep its kind off that line.
            answered = len(answers) + 1
            self.assertTrue(wait_until(lambda: len(self.fins()) >= answered, 5), self.bridge.out)
            lines = self.bridge.count(INVALID_LINE)
            s = self.client()
            s.sendall(b"GET \x00\x01 garbage \x80\r\n\r\n")
            self.assertTrue(wait_until(lambda: self.bridge.count(INVALID_LINE) > lines, 5))
            self.wait_kind(s.getsockname()[1], "RAW", after=INVALID_LINE)
            s.sendall(b"data after")
            self.assert_pty_gets(b"data after")
            self.assertEqual(recv_exactly(raw, len(b"data after"), 5), b"data after")

        data = pattern(100000, seed=81)
        self.put(data)
        self.assertEqual(recv_exactly(raw, len(data), 10), data)
        self.assertIsNone(self.bridge.proc.poll())

    def test_a_request_after_a_silent_start_is_answered_and_nothing_else_is(self):
        # A browser's spare connection: silent through detection, then the
        # browser's next request on it.
        self.start("-C")
        raw, _ = self.raw_client()
        spare = self.client()
        task = self.wait_kind(spare.getsockname()[1], "RAW")
        spare.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = bytearray()
        while True:
            chunk = spare.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        self.assert_page(split_response(bytes(data)))
        line = ":: server_%s  silent at first, then HTTP GET / 200\n" % task
        self.assertTrue(self.bridge.wait_for(line, 5), self.bridge.out)
        self.assertTrue(self.wait_fin(task, 5), self.bridge.out)

        # Data first, or no HTTP request line: data as ever.
        cases = (
            ("silent, then no HTTP", None, b"GET status\r\n"),
            ("data first, then a request", b"hello ", b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"),
        )
        for name, first, then in cases:
            with self.subTest(name):
                s = self.client()
                if first:
                    s.sendall(first)
                self.wait_kind(s.getsockname()[1], "RAW")
                if first:
                    self.assert_pty_gets(first)
                    self.assertEqual(recv_exactly(raw, len(first), 5), first)
                s.sendall(then)
                self.assert_pty_gets(then)
                self.assertEqual(recv_exactly(raw, len(then), 5), then)
                out = pattern(5000, seed=83)
                self.put(out)
                self.assertEqual(recv_exactly(s, len(out), 5), out)
                self.assertEqual(recv_exactly(raw, len(out), 5), out)
        self.assertEqual(self.bridge.count("silent at first"), 1)

    def test_a_client_that_never_reads_the_page_holds_up_no_one(self):
        self.start("-C")
        raw, _ = self.raw_client()
        # A page client with a tiny receive window that reads nothing: the
        # page waits in its queue, which the serial reader must not wait for.
        # Its small segments keep the kernel's send buffer for it small,
        # which loopback's large ones would grow past the page's size.
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        slow.connect(("127.0.0.1", self.port))
        self.addCleanup(slow.close)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        task = self.wait_line(slow.getsockname()[1], "HTTP GET / 200")
        stream = pattern(8 << 20, seed=82)
        started = time.monotonic()
        raw_reader = Collector(raw, size=len(stream), timeout=60)
        self.feed(stream, 60)
        got = raw_reader.result(60)
        took = time.monotonic() - started
        self.assertTrue(got == stream, "RAW: " + describe_mismatch(got, stream))
        self.assertLess(took, STALL, "the RAW client waited for the page's reader")
        line = ("\n!! send(%s)  answer not taken within 30000 ms, or no byte of it for 5000 ms: "
                "session ended" % int(task))
        self.assertTrue(self.bridge.wait_for(line, STALL + 5), self.bridge.out)
        self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
        self.assertTrue(sees_end(slow, 5))


class ConsoleProtocol(PageTest):

    def test_control_messages_are_answered_and_never_reach_anyone(self):
        # -a: plain WebSocket clients get text; the console gets binary.
        self.start("-a", "-C")
        raw, _ = self.raw_client()
        plain = self.ws_client()
        console = self.console_client()
        raw_reader = Collector(raw, size=1 << 30, timeout=120)

        def console_data():
            return b"".join(p for k, p in console.messages if k == "binary")

        text = "grüße \u2713 \x1b[31mred\x1b[0m\r\n".encode()
        self.put(text)
        self.assertTrue(wait_until(lambda: console_data() == text, 10), console.messages)
        self.assertTrue(wait_until(lambda: plain.received() == text, 10))
        self.assertEqual({k for k, _ in plain.messages}, {"text"})
        self.assertEqual({k for k, _ in console.messages}, {"binary"})

        # The console's binary messages are data like any client's.
        console.send(b"keys\r")
        self.assert_pty_gets(b"keys\r")
        self.assertTrue(wait_until(lambda: plain.received() == text + b"keys\r", 10))
        self.assertTrue(wait_until(lambda: bytes(raw_reader.data) == text + b"keys\r", 10))

        SET_9600 = dict(STATUS, settings="9600 8N1", baud=9600)
        answers = (
            ('{"type":"status"}', STATUS, None),
            (['{"type":', '"status"}'], STATUS, None),  # a fragmented text message
            ('{"type":"line","baud":9600}', SET_9600,
             ":: server_%s  console line settings applied: 9600"),
            ('{"type":"line","break":250,"dtr":false}', dict(SET_9600, dtr=False),
             ":: server_%s  console line settings applied: dtr=0 break=250ms"),
            ('{"type":"line","baud":1}',
             {"type": "error", "error": "baud must be a whole number from 50 to 16000000"},
             "!! server_%s  console control message refused: baud must be a whole number "
             "from 50 to 16000000"),
            ("ls -l\r", {"type": "error", "error": "not a JSON object of names with strings, "
                         "whole numbers, true or false, each name once"}, None),
            ('{"type":"status","pad":"%s"}' % ("x" * 300),
             {"type": "error", "error": "a control message is longer than 256 bytes"},
             "!! server_%s  console control message refused: a control message is longer "
             "than 256 bytes"),
        )
        for message, answer, line in answers:
            with self.subTest(str(message)[:40]):
                count = len(console.messages)
                console.send(message)
                self.assertTrue(wait_until(lambda: len(console.messages) > count, 5))
                kind, payload = console.messages[count]
                self.assertEqual((kind, json.loads(payload)), ("text", answer))
                if line:
                    said = "\n" + line % console.task + "\n"
                    self.assertTrue(self.bridge.wait_for(said, 5), self.bridge.out)

        # A text message from a client without the console protocol is data.
        plain.send('{"type":"status"}')
        self.assert_pty_gets(b'{"type":"status"}')
        self.assertTrue(wait_until(lambda: console_data() == text + b'{"type":"status"}', 10))
        self.assertTrue(self.pty_silent(0.3), "a control message reached the pty")
        want = text + b"keys\r" + b'{"type":"status"}'
        got = bytes(raw_reader.data)
        self.assertTrue(got == want, "RAW: " + describe_mismatch(got, want))
        self.assertFalse(console.closed or plain.closed or raw_reader.eof)

    def test_a_pipe_has_no_line_settings_to_change(self):
        d = tempfile.mkdtemp(prefix="serbridge-page-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "pipe.sock")
        self.port = free_port()
        self.bridge = Bridge("-lp", self.port, "-s", "127.0.0.1", "-I", path, "-C")
        self.addCleanup(self.bridge.proc.stderr.close)
        self.addCleanup(self.bridge.proc.stdout.close)
        self.addCleanup(self.bridge.stop)
        self.assertTrue(wait_until(lambda: os.path.exists(path)), self.bridge.out)
        pipe = socket.socket(socket.AF_UNIX)
        self.addCleanup(pipe.close)
        pipe.connect(path)
        self.assertTrue(self.bridge.wait_for(":: waiting for client connection...", 5))
        c = WsClient(self.page_url("ws"), subprotocols=[PROTOCOL])
        self.addCleanup(c.close)
        task = self.wait_line(c.local_port, "WS console")
        self.assertTrue(wait_until(lambda: c.messages, 5), "no status")
        kind, payload = c.messages.pop(0)
        status = json.loads(payload)
        self.assertEqual((status["tty"], status["settable"]), (False, False), payload)
        c.send('{"type":"line","baud":9600}')
        self.assertTrue(wait_until(lambda: c.messages, 5), "no answer")
        self.assertEqual(json.loads(c.messages[0][1]), {"type": "error", "error": NOT_SETTABLE})
        said = "!! server_%s  console line settings not applied (9600): %s\n" % (task, NOT_SETTABLE)
        self.assertTrue(self.bridge.wait_for(said, 5), self.bridge.out)

    def test_without_the_page_the_protocol_is_only_a_name(self):
        self.start("-w")
        c = WsClient(self.page_url("ws"), subprotocols=[PROTOCOL])
        self.addCleanup(c.close)
        self.assertEqual(c.ws.subprotocol, PROTOCOL)  # echoed as ever
        self.wait_line(c.local_port, "WS")
        c.send('{"type":"status"}')
        self.assert_pty_gets(b'{"type":"status"}')
        self.put(b"as text")
        self.assertEqual(c.read_exactly(7, 5), b"as text")
        self.assertEqual(c.messages, [("text", b"as text")])
        status, headers, _, _ = http_exchange(self.port, b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 3)
        # No page: a HEAD is an HTTP request the port does not serve, and
        # none of it reaches the device.
        self.assertEqual(status, "HTTP/1.1 405 Method Not Allowed")
        self.assertEqual(headers["allow"], "GET")
        self.assertTrue(self.pty_silent(0.3), "a request reached the pty")


class BuildChecks(unittest.TestCase):
    """The build's own check of the terminal library (page/web/embed.mjs),
    run on a copy of what npm installed into the build folder."""

    def setUp(self):
        self.node = shutil.which("node") or shutil.which("nodejs")
        installed = os.path.join(os.path.dirname(BUILT_PAGE), "node_modules")
        if not self.node or not os.path.isdir(installed):
            self.skipTest("no Node.js, or no build folder with the installed library")
        self.work = tempfile.mkdtemp(prefix="serbridge-embed-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.modules = os.path.join(self.work, "node_modules")
        shutil.copytree(installed, self.modules, symlinks=True)

    def embed(self):
        out = os.path.join(self.work, "out")
        r = subprocess.run([self.node, os.path.join(ROOT, "page", "web", "embed.mjs"),
                            os.path.join(ROOT, "page", "web"), self.modules, out],
                           capture_output=True, text=True, timeout=60)
        return r, out

    def test_the_pinned_library_makes_the_built_page(self):
        r, out = self.embed()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "console.html"), "rb") as f:
            self.assertEqual(f.read(), built_page())

    def test_a_changed_file_a_version_or_a_missing_package_fails_the_build(self):
        xterm = os.path.join(self.modules, "@xterm", "xterm")
        script = os.path.join(xterm, "lib", "xterm.js")
        with open(script, "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(b"!" if first != b"!" else b"?")
        r, _ = self.embed()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^console page: @xterm/xterm/lib/xterm\.js has SHA-256 "
                         r"[0-9a-f]{64}, but page/web/vendor\.sha256 records [0-9a-f]{64}: the "
                         r"installed package is not the one this page was made with\n$")

        with open(os.path.join(xterm, "package.json")) as f:
            meta = json.load(f)
        meta["version"] = "6.0.1"
        with open(os.path.join(xterm, "package.json"), "w") as f:
            json.dump(meta, f)
        r, _ = self.embed()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "console page: @xterm/xterm 6.0.1 is installed, but 6.0.0 "
                                   "is pinned\n")

        shutil.rmtree(xterm)
        r, _ = self.embed()
        self.assertEqual(r.returncode, 1)
        self.assertIn("@xterm/xterm (npm ci installed no such package) cannot be read", r.stderr)


# ---- in the browser ----------------------------------------------------------

BOOT_LOG = ("\x1b[2J\x1b[H"
            "U-Boot 2024.01 (Jan 08 2024 - 10:12:31 +0000)\r\n\r\n"
            "DRAM:  512 MiB\r\n"
            "Starting kernel ...\r\n\r\n"
            "[    0.000000] Booting Linux on physical CPU 0x0\r\n"
            "[    0.412233] serial8250: ttyS0 at MMIO 0x1c28000 (irq = 33) is a 16550A\r\n"
            "[    2.108771] EXT4-fs (mmcblk0p2): mounted filesystem with ordered data mode\r\n"
            "[\x1b[32m  OK  \x1b[0m] Started \x1b[1mNetwork Time Synchronization\x1b[0m.\r\n"
            "[\x1b[32m  OK  \x1b[0m] Reached target \x1b[1mNetwork\x1b[0m.\r\n"
            "[\x1b[1;31mFAILED\x1b[0m] Failed to start \x1b[1mModem Manager\x1b[0m.\r\n"
            "[\x1b[32m  OK  \x1b[0m] Started \x1b[1mSerial Getty on ttyS0\x1b[0m.\r\n\r\n"
            "Debian GNU/Linux 12 device ttyS0\r\n\r\n"
            "device login: ").encode()

JS_LINES = """(() => {
  const b = serialConsole.term.buffer.active, out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out;
})()"""
JS_CELL = """(() => {
  const c = serialConsole.term.buffer.active.getLine(%d).getCell(%d);
  return {chars: c.getChars(), fg: c.getFgColor(), palette: c.isFgPalette(), bold: !!c.isBold()};
})()"""


class ConsolePage:
    """The console page in a tab of browser, at url."""

    def __init__(self, test, browser, url):
        self.test, self.browser = test, browser
        self.page = browser.open(url, timeout=30)
        self.session = self.page.session

    def wait_open(self, connections=1, timeout=20.0):
        ok = self.page.wait_until(
            "window.serialConsole && serialConsole.state === 'open' && "
            "serialConsole.connections >= %d && serialConsole.status !== null" % connections,
            timeout)
        self.test.assertTrue(ok, "page: %s\nconsole: %s" % (self.state(), self.page.console()))

    def state(self):
        return self.page.evaluate(
            "window.serialConsole ? {state: serialConsole.state, text: "
            "document.getElementById('state').textContent, status: serialConsole.status, "
            "connections: serialConsole.connections} : null")

    def type(self, text):
        self.page.evaluate("serialConsole.term.focus()")
        self.browser.command("Input.insertText", {"text": text}, session=self.session)

    def enter(self):
        self.page.evaluate("serialConsole.term.focus()")
        for kind in ("rawKeyDown", "char", "keyUp"):
            self.browser.command("Input.dispatchKeyEvent", {
                "type": kind, "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13,
                "text": "\r" if kind == "char" else ""}, session=self.session)

    def choose_eol(self, value):
        self.page.evaluate("(() => { const s = document.getElementById('eol'); s.value = %s; "
                           "s.dispatchEvent(new Event('change')); })()" % json.dumps(value))

    def lines(self):
        return self.page.evaluate(JS_LINES)

    def wait_text(self, text, timeout=10.0):
        ok = wait_until(lambda: any(text in line for line in self.lines()), timeout)
        self.test.assertTrue(ok, "%r not in the terminal: %s" % (text, self.lines()))

    def cell(self, y, x):
        return self.page.evaluate(JS_CELL % (y, x))

    def received(self):
        return self.page.evaluate("serialConsole.received")

    def click(self, element_id):
        self.page.evaluate("document.getElementById(%s).click()" % json.dumps(element_id))

    def screenshot(self, path):
        self.browser.command("Emulation.setDeviceMetricsOverride", {
            "width": 960, "height": 420, "deviceScaleFactor": 1, "mobile": False},
            session=self.session)
        self.page.evaluate("new Promise(r => setTimeout(() => { dispatchEvent(new Event('resize'));"
                           " setTimeout(r, 300); }, 100))")
        shot = self.browser.command("Page.captureScreenshot", {"format": "png"},
                                    session=self.session, timeout=30)
        data = base64.b64decode(shot["data"])
        with open(path, "wb") as f:
            f.write(data)
        return data

    def errors(self):
        return self.page.errors()


class PageInChromium(PageTest):
    DETECT_MS = 5000

    def open_page(self, browser, scheme="http"):
        page = ConsolePage(self, browser, self.page_url(scheme))
        page.wait_open()
        return page

    def test_typing_colours_and_the_download_beside_other_clients(self):
        self.start("-C")
        raw, _ = self.raw_client()
        plain = self.ws_client()
        raw_reader = Collector(raw, size=1 << 30, timeout=120)
        downloads = tempfile.mkdtemp(prefix="serbridge-download-")
        self.addCleanup(shutil.rmtree, downloads, True)
        with Browser() as browser:
            page = self.open_page(browser)
            self.assertEqual(page.state()["status"], STATUS)
            self.assertEqual(page.state()["text"], "connected")
            self.assertFalse(page.page.evaluate("document.getElementById('settings').disabled"))
            self.assertEqual(page.page.evaluate("document.getElementById('line').textContent"),
                             "line: 115200 8N1")

            # Keystrokes, Enter as CR, LF or CR LF.
            sent = bytearray()
            for eol, wire in (("cr", b"\r"), ("lf", b"\n"), ("crlf", b"\r\n")):
                page.choose_eol(eol)
                page.type("hello é")
                page.enter()
                want = "hello é".encode() + wire
                self.assert_pty_gets(want)
                sent += want

            # UTF-8, colours and cursor movement from the device.
            screen = ("\x1b[2J\x1b[H\x1b[31mred\x1b[0m \x1b[1;32mgrün ✓ 漢字\x1b[0m\r\n"
                      "plain line\r\n\x1b[4;10Hmoved here\r\n").encode()
            self.put(screen)
            page.wait_text("moved here")
            lines = page.lines()
            top = len(lines) - page.page.evaluate("serialConsole.term.rows")
            self.assertEqual(lines[top], "red grün ✓ 漢字")
            self.assertEqual(lines[top + 1], "plain line")
            self.assertEqual(lines[top + 3], " " * 9 + "moved here")
            self.assertEqual(page.cell(top, 0), {"chars": "r", "fg": 1, "palette": True,
                                                 "bold": False})
            self.assertEqual(page.cell(top, 4), {"chars": "g", "fg": 2, "palette": True,
                                                 "bold": True})
            self.assertEqual(page.received(), len(screen))

            # The download holds what came, byte for byte.
            browser.command("Browser.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": downloads})
            page.click("download")
            saved = lambda: [f for f in os.listdir(downloads) if not f.endswith(".crdownload")]
            self.assertTrue(wait_until(saved, 10), os.listdir(downloads))
            path = os.path.join(downloads, saved()[0])
            self.assertRegex(saved()[0], r"^serial-.*\.log$")
            self.assertTrue(wait_until(lambda: os.path.getsize(path) == len(screen), 5))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), screen)

            # A device's console as people see it, for the picture.
            self.put(BOOT_LOG)
            page.wait_text("device login:")
            shot = os.environ.get("SERBRIDGE_SCREENSHOT") or os.path.join(downloads, "page.png")
            self.assertEqual(page.screenshot(shot)[:8], b"\x89PNG\r\n\x1a\n")
            screen += BOOT_LOG
            self.assertEqual(page.errors(), [])

        want = bytes(sent) + screen
        self.assertTrue(wait_until(lambda: len(raw_reader.data) >= len(want), 10))
        got = bytes(raw_reader.data)
        self.assertTrue(got == want, "RAW: " + describe_mismatch(got, want))
        got = plain.received()
        self.assertTrue(got == want, "WS: " + describe_mismatch(got, want))
        self.assertFalse(raw_reader.eof or plain.closed)

    def test_the_page_comes_back_after_the_bridge_restarts(self):
        self.start("-C")
        with Browser() as browser:
            page = self.open_page(browser)
            self.put(b"before\r\n")
            page.wait_text("before")
            self.bridge.stop()
            self.assertTrue(wait_until(lambda: page.state()["state"] == "closed", 10))
            self.assertRegex(page.state()["text"], r"^disconnected: trying again in \d+ s$")
            self.assertEqual(page.page.evaluate("document.getElementById('settings').disabled"),
                             True)
            # The same port and device, a new process.
            self.bridge = Bridge("-lp", self.port, "-s", "127.0.0.1", "-f", self.pty.path, "-C")
            self.addCleanup(self.bridge.proc.stderr.close)
            self.addCleanup(self.bridge.proc.stdout.close)
            self.addCleanup(self.bridge.stop)
            self.assertTrue(self.bridge.wait_for(":: waiting for client connection", 5))
            page.wait_open(connections=2, timeout=30)
            self.put(b"after\r\n")
            page.wait_text("after")
            page.type("again")
            page.enter()
            self.assert_pty_gets(b"again\r")
            # A reload within the browser's spare-connection time: the
            # request on a connection it opened ahead of need is answered,
            # never passed to the device.
            page.page.evaluate("location.reload()")
            page.wait_open(connections=1, timeout=30)
            self.assertTrue(self.pty_silent(0.5), "a request reached the pty")
            # Attempts while the bridge was away are refused, and said so.
            refused = re.compile(r"^WebSocket connection to 'ws://127\.0\.0\.1:\d+/' failed: ")
            self.assertEqual([e for e in page.errors() if not refused.match(e)], [])

    def test_over_https_with_the_test_certificate(self):
        work = tempfile.mkdtemp(prefix="serbridge-page-tls-")
        self.addCleanup(shutil.rmtree, work, True)
        pem = os.path.join(work, "serbridge.pem")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-cert.sh"), "-o", pem],
                       check=True, capture_output=True, timeout=60)
        self.start("-C", cwd=work)
        self.assertIn("RAW TLS WS WSS HTTP HTTPS  max connections", self.bridge.out)
        with Browser(extra_args=["--ignore-certificate-errors-spki-list=" + spki_hash(pem)]) \
                as browser:
            page = self.open_page(browser, "https")
            self.assertEqual(page.page.evaluate("location.protocol"), "https:")
            page.type("secure")
            page.enter()
            self.assert_pty_gets(b"secure\r")
            self.put("über TLS \x1b[33mgelb\x1b[0m\r\n".encode())
            page.wait_text("über TLS gelb")
            self.assertEqual(page.errors(), [])

    def test_with_an_origin_list_the_page_itself_connects(self):
        self.start("-C", "-G", "https://panel.example")
        own = self.page_url().rstrip("/")
        with Browser() as browser:
            page = self.open_page(browser)
            self.assertEqual(page.state()["status"], STATUS)
        # On its SYN line, or on a line of its own when the browser's spare
        # connections came and went meanwhile.
        self.assertTrue(self.bridge.wait_for("WS console  Origin: %s\n" % own, 5), self.bridge.out)
        # The origin is the address reached, never a name from the request:
        # a name anyone can point here (DNS rebinding) is refused unlisted.
        for origin, allowed in ((own, True), ("https://panel.example", True),
                                (own.replace("127.0.0.1", "localhost"), False),
                                (own.replace("http:", "https:"), False),
                                ("http://127.0.0.1:%d" % (self.port + 1), False)):
            with self.subTest(origin=origin):
                if allowed:
                    WsClient(self.page_url("ws"), origin=origin).close()
                    continue
                with self.assertRaises(websockets.InvalidStatusCode) as caught:
                    WsClient(self.page_url("ws"), origin=origin).close()
                self.assertEqual(caught.exception.status_code, 403)
                self.assertTrue(self.bridge.wait_for(
                    "WebSocket upgrade refused: Origin: %s  so " % origin, 5), self.bridge.out)

    # ---- line settings from the page ----

    def settable_page(self, browser):
        page = self.open_page(browser)
        ok = page.page.wait_until("serialConsole.status && serialConsole.status.settable", 5)
        self.assertTrue(ok, page.state())
        return page

    def test_dtr_and_rts_boxes_follow_what_another_session_set(self):
        self.start("-C")
        with Browser() as browser:
            page = self.settable_page(browser)
            other = self.console_client()
            boxes = "[document.getElementById('dtr').checked, " \
                    "document.getElementById('rts').checked]"
            self.assertEqual(page.page.evaluate(boxes), [True, True])
            for dtr, rts in ((False, False), (True, False), (True, True)):
                with self.subTest(dtr=dtr, rts=rts):
                    other.send(json.dumps({"type": "line", "dtr": dtr, "rts": rts}))
                    shown = "JSON.stringify(%s) === '%s'" % (
                        boxes, json.dumps([dtr, rts]).replace(" ", ""))
                    self.assertTrue(page.page.wait_until(shown, 10), page.page.evaluate(boxes))

    def test_baud_rate_and_framing_from_the_page_reach_the_pty(self):
        self.start("-C")
        with Browser() as browser:
            page = self.settable_page(browser)

            def choose(baud, data, parity, stop):
                page.page.evaluate("""(() => {
                  const set = (id, v) => { document.getElementById(id).value = v; };
                  set('baud', '%s'); set('data', '%s'); set('parity', '%s'); set('stop', '%s');
                })()""" % (baud, data, parity, stop))
                page.click("apply")
            # A pseudo-terminal keeps the rate and the stop bits.
            choose(9600, 8, "N", 2)
            self.assertTrue(page.page.wait_until(
                "serialConsole.status.settings === '9600 8N2'", 10), page.state())
            attrs = termios.tcgetattr(self.pty.slave)
            self.assertEqual(attrs[5], termios.B9600)  # the output speed
            self.assertTrue(attrs[2] & termios.CSTOPB)
            self.assertTrue(self.bridge.wait_for(
                "  console line settings applied: 9600 8N2\n", 5), self.bridge.out)
            self.assertEqual(page.page.evaluate("document.getElementById('line').textContent"),
                             "line: 9600 8N2")
            # It keeps 8 data bits whatever is asked (refusing 7, or keeping
            # 8, by kernel): the page is told why, and the line stays as it was.
            choose(9600, 7, "N", 2)
            self.assertTrue(page.page.wait_until("serialConsole.lastError !== ''", 10),
                            page.state())
            why = page.page.evaluate("serialConsole.lastError")
            self.assertIn(why, ("Invalid argument", "Operation not supported"))
            self.assertTrue(self.bridge.wait_for(
                "console line settings not applied (9600 7N2): " + why, 5), self.bridge.out)
            self.assertEqual(termios.tcgetattr(self.pty.slave)[2] & termios.CSIZE, termios.CS8)

    def test_a_break_and_the_modem_lines_from_the_page(self):
        # A pseudo-terminal takes a break without a trace, so the bridge's
        # calls are watched instead.
        trace = os.path.join(tempfile.mkdtemp(prefix="serbridge-trace-"), "ioctl")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), True)
        self.start("-C", tracer=("strace", "-f", "-e", "trace=ioctl", "-o", trace))
        with Browser() as browser:
            page = self.settable_page(browser)
            page.click("break")
            page.page.evaluate("document.getElementById('dtr').click()")

            def calls():
                with open(trace) as f:
                    return f.read()
            self.assertTrue(wait_until(lambda: re.search(r"TIOCSBRK", calls()), 10),
                            calls()[-2000:])
            self.assertTrue(wait_until(lambda: re.search(r"TIOCCBRK", calls()), 10),
                            calls()[-2000:])
            # A pseudo-terminal has no modem lines: DTR is answered as asked.
            self.assertTrue(wait_until(lambda: "console line settings applied: dtr=0" in
                                       self.bridge.out, 10), self.bridge.out)
            self.assertTrue(self.bridge.wait_for(
                "  console line settings applied: break=250ms\n", 5), self.bridge.out)
            self.assertIn("  console line settings applied: dtr=0\n", self.bridge.out)
            self.assertEqual(page.page.evaluate("serialConsole.lastError"), "")


if __name__ == "__main__":
    unittest.main()
