#!/usr/bin/python3
"""End-to-end tests of what a web page can make its visitor's browser send to
the bridge's port, and of what a WebSocket client is told when the bridge
goes away. The real bridge binary listens on 127.0.0.1 with a pseudo-terminal
as its serial port. Requests that are no GET (a form's POST, a preflight, a
lower-case "get", the HTTP/2 preface, ...) from raw sockets and from headless
Chromium get an HTTP answer with -w and -C, over plain TCP and TLS, and none
of their bytes reaches the device or another client; without -w and -C a RAW
session refuses a first segment that carries a browser's headers. With -C
only the page's own origin may open a WebSocket; a header line ended by a
bare LF is answered at once; python3-websockets clients get close code 1001
when the bridge stops and when the device goes away."""
import functools
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import sees_end, wait_until  # noqa: E402
from browser import PAGE, Browser, WsProbe  # noqa: E402
from test_websocket import INVALID_LINE, REQUEST_TIMEOUT, WsTest  # noqa: E402
from wsclient import WsClient, upgrade_request  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CONSOLE = "serbridge.console"

# A form's POST as a browser sends it to another site's port: text/plain,
# so the body is the form's text as it stands, a command and its Enter.
FORM_POST = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
             b"Content-Length: 11\r\nOrigin: http://a.example\r\nContent-Type: text/plain\r\n"
             b"Sec-Fetch-Mode: navigate\r\nAccept: text/html\r\n\r\nx=\rreboot\r\n")
# Requests that are no GET (nor, without the page, HEAD), each with the
# status it gets and what the SYN line says of it after the scheme.
NOT_GET = (
    ("a form's POST", FORM_POST, 405, "POST /"),
    ("PUT", b"PUT /config HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nreboot\r", 405,
     "PUT /config"),
    ("a preflight", b"OPTIONS / HTTP/1.1\r\nHost: h\r\nOrigin: http://a.example\r\n"
     b"Access-Control-Request-Method: PUT\r\n\r\n", 405, "OPTIONS /"),
    ("CONNECT", b"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n", 405,
     "CONNECT 127.0.0.1:22"),
    ("a lower-case get", b"get / HTTP/1.1\r\nHost: h\r\n\r\n", 405, "get /"),
    ("the HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "PRI *"),
    ("a request line ended by a bare LF", b"POST / HTTP/1.1\nHost: h\n\nreboot\r", 400, "POST /"),
)
HEAD = b"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
REASONS = {200: "OK", 400: "Bad Request", 405: "Method Not Allowed", 414: "URI Too Long",
           505: "HTTP Version Not Supported"}
ANY_ORIGIN = ("!! WebSocket: a page of any web site may open one here, its Origin unchecked; "
              "-G names the origins allowed\n")
OWN_ORIGIN = "the console page's own (its scheme and the address it was reached at)"


def make_cert(directory):
    """A self-signed serbridge.pem in directory, as the README makes one."""
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-cert.sh"), "-o",
                    os.path.join(directory, "serbridge.pem")],
                   check=True, capture_output=True, timeout=60)


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def read_answer(sock, timeout=5.0, head_only=False):
    """Reads an HTTP answer: its head and as many body bytes as its
    Content-Length says (none for the answer to a HEAD), or what came until
    the bridge closed. Returns (status line, headers by lower-case name,
    body); an empty status line when no answer came."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        head, blank, body = bytes(data).partition(b"\r\n\r\n")
        if blank:
            lines = head.decode("latin-1").split("\r\n")
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            headers = {k.lower(): v for k, v in headers.items()}
            if head_only or len(body) >= int(headers.get("content-length", "0")):
                return lines[0], headers, body
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
    return "", {}, bytes(data)


class FaultTest(WsTest):
    """WsTest with a certificate at hand and HTTP exchanges over plain TCP or
    TLS."""

    @classmethod
    def setUpClass(cls):
        cls.cert_dir = tempfile.mkdtemp(prefix="serbridge-http-faults-")
        make_cert(cls.cert_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.cert_dir, True)

    def start_bridge(self, *options):
        """The bridge with the certificate in its working directory (so TLS
        is served beside plain TCP)."""
        return self.start(*options, cwd=self.cert_dir)

    def connect(self, tls):
        s = self.client()
        return client_tls().wrap_socket(s) if tls else s

    def exchange(self, request, tls=False, timeout=5.0):
        """Sends request on a new connection and reads the answer; the
        connection is closed afterwards."""
        try:
            s = self.connect(tls)
        except OSError as e:
            raise AssertionError("%r\n%s" % (e, self.bridge.out))
        try:
            s.sendall(request)
            return read_answer(s, timeout, request.startswith(b"HEAD "))
        finally:
            s.close()

    def assert_pty_silent(self, quiet=0.3):
        """Nothing reaches the device for quiet seconds (and nothing did)."""
        got = self.pty_read(1 << 16, quiet)
        self.assertEqual(got, b"", "bytes reached the device:\n" + self.bridge.out)

    def said(self, text, timeout=5.0):
        return self.bridge.wait_for(text, timeout)

    def ws_url(self, tls=False):
        return "%s://127.0.0.1:%d/" % ("wss" if tls else "ws", self.port)

    def ws(self, tls=False, **kw):
        c = WsClient(self.ws_url(tls), ssl_context=client_tls() if tls else None, **kw)
        self.addCleanup(c.close)
        return c


class RequestsThatAreNoGet(FaultTest):

    def test_are_answered_and_never_reach_the_device_or_another_client(self):
        modes = (
            (("-w",), False, "GET"),
            (("-w",), True, "GET"),
            (("-C",), False, "GET, HEAD"),
            (("-C",), True, "GET, HEAD"),
            (("-C", "-X"), True, "GET, HEAD"),
        )
        for options, tls, allow in modes:
            with self.subTest(options=options, tls=tls):
                self.start_bridge(*options)
                beside = self.ws(tls)  # forwarding on: it would get what passes
                scheme = "HTTPS" if tls else "HTTP"
                head_status = 200 if "-C" in options else 405
                cases = NOT_GET + (("HEAD", HEAD, head_status, "HEAD /"),)
                for name, request, status, line in cases:
                    with self.subTest(name):
                        fins = len(self.fins())
                        got, headers, body = self.exchange(request, tls)
                        self.assertEqual(got, "HTTP/1.1 %d %s" % (status, REASONS[status]),
                                         self.bridge.out)
                        if status == 405:
                            self.assertEqual(headers["allow"], allow)
                            self.assertEqual(headers["content-length"], "23")
                        said = "%s %s %d\n" % (scheme, line, status)
                        self.assertTrue(self.said(said), self.bridge.out)
                        # Ended before the next SYN line, which then keeps its kind.
                        self.assertTrue(wait_until(lambda: len(self.fins()) > fins),
                                        self.bridge.out)
                self.assert_pty_silent()
                self.assertEqual(beside.messages, [])
                # The port serves on: data both ways.
                beside.send(b"after")
                self.assert_pty_gets(b"after")
                self.put(b"back")
                self.assertEqual(beside.read_exactly(4, 5), b"back")
                self.bridge.stop()

    def test_a_request_on_a_connection_that_was_silent_at_first(self):
        # A browser's spare connection: silent through detection (a RAW
        # session), then the browser's request on it.
        self.start_bridge("-w")
        cases = (
            ("a form's POST", FORM_POST, "HTTP POST / 405", None),
            ("the HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP PRI * 505", None),
            ("an upgrade, too late", upgrade_request(), None, b""),
            ("a line of data", b"hello world\r\n", None, b"hello world\r\n"),
        )
        for name, request, answer, passed in cases:
            with self.subTest(name):
                s, task = self.raw_client()
                invalid = self.bridge.count(INVALID_LINE)
                s.sendall(request)
                if answer:
                    got, _, _ = read_answer(s)
                    self.assertEqual(got.split(" ")[1], answer.split(" ")[-1])
                    self.assertTrue(self.said(
                        ":: server_%s  silent at first, then %s\n" % (task, answer)),
                        self.bridge.out)
                    self.assertTrue(self.wait_fin(task, 5), self.bridge.out)
                    self.assert_pty_silent()
                    continue
                if passed:
                    self.assert_pty_gets(passed)
                else:
                    self.assertTrue(wait_until(
                        lambda: self.bridge.count(INVALID_LINE) > invalid), self.bridge.out)
                    self.assert_pty_silent()
                # Either way the session serves on.
                s.sendall(b"then data")
                self.assert_pty_gets(b"then data")

    def test_a_request_line_longer_than_the_buffer_is_answered(self):
        # Without a line end in the whole receive buffer the line can only be
        # taken as a request's: its tail must not reach the device.
        self.start_bridge("-w", "-L", "4096")
        target = b"/" + b"a" * 6000
        got, _, _ = self.exchange(b"POST " + target + b" HTTP/1.1\r\nHost: h\r\n\r\nreboot\r")
        self.assertEqual(got, "HTTP/1.1 414 URI Too Long")
        self.assertTrue(self.said("HTTP (a long request line) 414\n"), self.bridge.out)
        self.assert_pty_silent()


class BrowserHeadersOnRaw(FaultTest):

    def test_a_first_segment_with_a_browsers_header_is_refused(self):
        scripted = b"POST /cmd HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nstatus\r"
        cases = (
            ("a form's POST", FORM_POST, "Origin"),
            ("fetch metadata", b"GET / HTTP/1.1\r\nHost: h\r\nsec-fetch-site: cross-site\r\n\r\n",
             "sec-fetch-site"),
            # No browser sends a request without them: RAW stays RAW.
            ("a scripted client's POST", scripted, None),
        )
        self.start_bridge()
        for tls in (False, True):
            for name, request, header in cases:
                with self.subTest(name, tls=tls):
                    s = self.connect(tls)
                    task = self.wait_kind(s.getsockname()[1], "TLS" if tls else "RAW")
                    s.sendall(request)
                    if header is None:
                        self.assert_pty_gets(request)
                        s.close()
                        # Ended before the next SYN line, which then keeps its kind.
                        self.assertTrue(self.wait_fin(task, 5), self.bridge.out)
                        continue
                    line = ("\n!! server_%s  %s session refused: its first bytes carry a web "
                            "browser's header (%s:), nothing passed on  so "
                            % (task, "TLS" if tls else "RAW", header))
                    self.assertTrue(self.said(line), self.bridge.out)
                    self.assertTrue(sees_end(s, 5))
                    self.assert_pty_silent()
                    s.close()


class PagesOfOtherSites(FaultTest):
    """Headless Chromium on a page of another origin (another port)."""

    def serve_pages(self, files):
        """An HTTP server on another port for the files ({name: text}); its
        origin."""
        directory = tempfile.mkdtemp(prefix="serbridge-pages-")
        self.addCleanup(shutil.rmtree, directory, True)
        for name, text in files.items():
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        shutil.copy(PAGE, directory)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                functools.partial(Quiet, directory=directory))
        self.addCleanup(pages.server_close)
        threading.Thread(target=pages.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        self.addCleanup(pages.shutdown)
        return "http://127.0.0.1:%d" % pages.server_address[1]

    def form_page(self, port):
        """A page that posts a text/plain form to the bridge at once."""
        return ('<!doctype html><form id="f" method="POST" enctype="text/plain" '
                'action="http://127.0.0.1:%d/"><input name="x" value="&#13;reboot&#13;">'
                '</form><script>document.getElementById("f").submit()</script>' % port)

    def test_a_form_post_from_chromium_never_reaches_the_device(self):
        modes = (
            ("-C", "HTTP POST / 405", "405 Method Not Allowed"),
            ("-w", "HTTP POST / 405", "405 Method Not Allowed"),
            (None, "RAW session refused: its first bytes carry a web browser's header", None),
        )
        with Browser() as browser:
            for option, line, shown in modes:
                with self.subTest(option):
                    # A browser may send its request late on a busy machine.
                    self.start_bridge("-D", "5000", *([option] if option else []))
                    origin = self.serve_pages({"form.html": self.form_page(self.port)})
                    tab = browser.open(origin + "/form.html")
                    self.assertTrue(self.said(line, 20), self.bridge.out)
                    if shown:
                        self.assertTrue(tab.wait_until(
                            "document.body && document.body.innerText.includes(%r)" % shown, 10))
                    self.assert_pty_silent(0.5)
                    self.bridge.stop()

    def test_a_page_of_another_origin_gets_no_websocket_with_the_console_page(self):
        self.start_bridge("-C", "-D", "5000")
        origin = self.serve_pages({})
        with Browser() as browser:
            probe = WsProbe(browser, self.ws_url(), origin + "/" + os.path.basename(PAGE))
            self.assertFalse(probe.wait_open(15), "a page of another origin was let in")
        self.assertTrue(self.said("WebSocket upgrade refused: Origin: %s  so " % origin),
                        self.bridge.out)
        self.assert_pty_silent()


class Origins(FaultTest):

    def test_with_the_page_and_no_list_only_its_own_origin(self):
        self.start_bridge("-C")
        self.assertIn(":: WebSocket origins allowed: %s, and clients that send none\n"
                      % OWN_ORIGIN, self.bridge.out)
        own = "http://127.0.0.1:%d" % self.port
        cases = (
            ("its own origin", {"origin": own}, True),
            ("its own origin over TLS", {"origin": own.replace("http:", "https:"), "tls": True},
             True),
            ("no Origin: no browser", {}, True),
            ("another site", {"origin": "http://evil.example"}, False),
            ("another site, console protocol",
             {"origin": "http://evil.example", "subprotocols": [CONSOLE]}, False),
            ("a file or sandboxed page", {"origin": "null"}, False),
            ("its address by a name", {"origin": own.replace("127.0.0.1", "localhost")}, False),
            ("its scheme over TLS", {"origin": own.replace("http:", "https:")}, False),
        )
        for name, kw, allowed in cases:
            with self.subTest(name):
                if allowed:
                    c = self.ws(**kw)
                    c.send(b"typed")
                    self.assert_pty_gets(b"typed")
                    c.close()
                    continue
                with self.assertRaises(websockets.InvalidStatusCode) as caught:
                    self.ws(**kw)
                self.assertEqual(caught.exception.status_code, 403)
                self.assertTrue(self.said("WebSocket upgrade refused: Origin: %s  so "
                                          % kw["origin"]), self.bridge.out)
        self.assert_pty_silent()

    def test_what_the_start_says(self):
        cases = (
            (("-w",), ANY_ORIGIN),
            (("-w", "-G", "https://panel.example"),
             ":: WebSocket origins allowed: https://panel.example\n"),
            (("-C", "-G", "https://panel.example,http://10.0.0.5:8000"),
             ":: WebSocket origins allowed: https://panel.example, http://10.0.0.5:8000, %s\n"
             % OWN_ORIGIN),
        )
        for options, line in cases:
            with self.subTest(options=options):
                self.start_bridge(*options)
                self.assertIn(line, self.bridge.out)
                self.assertEqual(self.bridge.out.count("WebSocket origins allowed") +
                                 self.bridge.out.count(ANY_ORIGIN), 1)
                if options == ("-w",):  # any page, as the line says
                    c = self.ws(origin="http://evil.example")
                    c.send(b"any")
                    self.assert_pty_gets(b"any")
                self.bridge.stop()
        self.start_bridge()
        self.assertNotIn("WebSocket", self.bridge.out)


class BrokenHeaderLines(FaultTest):

    def test_are_answered_at_once(self):
        self.start_bridge("-C")
        cases = (
            ("a header line ended by a bare LF", b"GET / HTTP/1.1\r\nHost: h\nAccept: */*\r\n"),
            ("a header line without a colon", b"GET / HTTP/1.1\r\nHost: h\r\nbroken\r\n"),
        )
        for tls in (False, True):
            for name, request in cases:
                with self.subTest(name, tls=tls):
                    # The head never ends: only the broken line can bring the answer.
                    sent = time.monotonic()
                    got, _, body = self.exchange(request, tls, timeout=REQUEST_TIMEOUT + 2)
                    took = time.monotonic() - sent
                    self.assertEqual(got, "HTTP/1.1 400 Bad Request")
                    self.assertEqual(body, b"400 Bad Request\n")
                    self.assertLess(took, REQUEST_TIMEOUT - 1.0, "answered only at the time limit")
        self.assert_pty_silent()


class GoingAway(FaultTest):
    """A WebSocket client is told 1001 when its session ends because the
    bridge stops or its device went away."""

    def clients(self):
        plain = self.ws()
        secure = self.ws(tls=True)
        console = self.ws(subprotocols=[CONSOLE])
        for c in (plain, secure, console):
            c.send(b"up")
            self.assert_pty_gets(b"up")
        return {"WS": plain, "WSS": secure, "WS console": console}

    def assert_going_away(self, clients):
        for kind, c in clients.items():
            with self.subTest(kind):
                self.assertTrue(wait_until(lambda: c.closed, 10), kind)
                self.assertEqual(c.ws.close_code, 1001)

    def test_when_the_bridge_gets_sigterm(self):
        self.start_bridge("-C")
        clients = self.clients()
        self.bridge.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait_exit(10), 0, self.bridge.out)
        self.assert_going_away(clients)

    def test_when_the_device_goes_away(self):
        self.start_bridge("-C")
        clients = self.clients()
        self.assertIsNotNone(self.close_pty_and_exit(10), self.bridge.out)
        self.assert_going_away(clients)


if __name__ == "__main__":
    unittest.main()
