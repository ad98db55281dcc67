#!/usr/bin/python3
"""End-to-end tests of TLS on the real bridge binary: openssl s_client,
Python's ssl module and python3-websockets (ws:// and wss://) served on one
listening port beside plain clients; the client mode against openssl s_server;
the certificate files read from the working directory; and bad handshakes,
each of which must end its own session only. The certificates come from a
test authority made with the openssl command in a temporary directory."""
import os
import re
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import (TLS_VERSION_LINE, listening_on, Bridge, Pty, free_port, pattern, recv_exactly,  # noqa: E402
                    sees_end, serial_line, wait_until)
from test_client import FIN, WORKING, ClientCase, digest, parallel  # noqa: E402
from test_server import AT_ONCE, DETECT, LONG_DETECT_MS, Feeder, ServerTest, describe_mismatch  # noqa: E402
from wsclient import WsClient, client_frame, read_response_head, upgrade_request  # noqa: E402

HOST = "127.0.0.1"
MAX_TASKS = 31
# A server handshake has this long in all; then its session ends with a line.
HANDSHAKE_LIMIT = 5.0
# The TLS 1.3 suites the bridge's server allows; no other may be negotiated.
SERVER_SUITES = {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"}
SESSION_RE = re.compile(r"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  "
                        r"active \d\d/\d\d  so (\d+)  (?:(RAW|TLS|WSS|WS)(?:  [^\n]*)?\n)?")
# What s_server prints between the data when it renegotiates: its answer to
# the "r" command, and a read that brought handshake records only.
RENEGOTIATION_STATUS = re.compile(rb"SSL_do_handshake -> -?\d+\n|Read BLOCK\n")
# s_server's statistics ("S"): the handshakes it finished as a server.
ACCEPTS_FINISHED = re.compile(rb"\n *(\d+) server accepts that finished\n")
# s_client -msg: the KeyUpdate it sends for "K", which asks for one back,
# and the answer, which must not ask again.
KEY_UPDATE_ASKED = b">>> TLS 1.3, Handshake [length 0005], KeyUpdate\n    18 00 00 01 01\n"
KEY_UPDATE_ANSWER = b"<<< TLS 1.3, Handshake [length 0005], KeyUpdate\n    18 00 00 01 00\n"
# The start line of -w without -G.
ANY_ORIGIN = ("!! WebSocket: a page of any web site may open one here, its Origin unchecked; "
              "-G names the origins allowed\n")
LIMIT_LINE = ("\n!! server_%s  TLS handshake not done within 5000 ms: session ended  "
              "so %s %s\n")


# ---- certificates ----

OPENSSL_CONF = """\
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
serial = serial.txt
new_certs_dir = .
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""
LEAF_EXTENSIONS = """\
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:%s
"""
NEW_EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")
DAY = 86400


def utc_stamp(t):
    """A time as `openssl ca` takes it for -startdate and -enddate."""
    return time.strftime("%y%m%d%H%M%SZ", time.gmtime(t))


class Pki:
    """A test authority, a stranger authority and the server certificates
    the tests use, made with the openssl command. Each server file is a
    PEM bundle as the bridge reads it: certificate, issuer, private key."""

    def __init__(self, root):
        self.root = root
        with open(self.path("openssl.cnf"), "w") as f:
            f.write(OPENSSL_CONF)
        open(self.path("index.txt"), "w").close()
        self.ca = self.authority("ca", "serbridge test CA")
        self.stranger = self.authority("stranger", "stranger CA")
        now = time.time()
        self.server = self.bundle("server", self.ca)
        self.second = self.bundle("second", self.ca)
        self.unknown_issuer = self.bundle("unknown-issuer", self.stranger)
        self.elsewhere = self.bundle("elsewhere", self.ca, ip="127.0.0.2")
        # ASN1_TIME_diff counts whole days: a minute past ten days is 10.
        self.expired_10_days = self.bundle("expired-10-days", self.ca,
                                           until=now - 10 * DAY - 60)
        self.expired_an_hour = self.bundle("expired-an-hour", self.ca, until=now - 3600)
        self.wrong_key = self.path("wrong-key.pem")
        with open(self.wrong_key, "wb") as f:
            f.write(self.read("server.crt") + self.read("second.key"))

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def openssl(self, *args):
        r = subprocess.run(["openssl", *args], cwd=self.root, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], r.stderr.decode(errors="replace")))

    def authority(self, name, subject):
        self.openssl("req", "-config", "openssl.cnf", "-x509", "-new", *NEW_EC_KEY,
                     "-keyout", name + ".key", "-out", name + ".crt", "-subj", "/CN=" + subject,
                     "-days", "30", "-extensions", "authority")
        return name

    def bundle(self, name, issuer, ip=HOST, until=None):
        """Issues a server certificate; returns the path of its bundle."""
        now = time.time()
        with open(self.path(name + ".cnf"), "w") as f:
            f.write(LEAF_EXTENSIONS % ip)
        self.openssl("req", "-config", "openssl.cnf", "-new", *NEW_EC_KEY, "-keyout", name + ".key",
                     "-out", name + ".csr", "-subj", "/CN=" + name)
        self.openssl("ca", "-config", "openssl.cnf", "-batch", "-notext", "-rand_serial",
                     "-cert", issuer + ".crt", "-keyfile", issuer + ".key", "-in", name + ".csr",
                     "-out", name + ".crt", "-startdate", utc_stamp(now - 40 * DAY),
                     "-enddate", utc_stamp(until if until is not None else now + 30 * DAY),
                     "-extfile", name + ".cnf", "-extensions", "leaf")
        path = self.path(name + ".pem")
        with open(path, "wb") as f:
            f.write(self.read(name + ".crt") + self.read(issuer + ".crt") + self.read(name + ".key"))
        return path

    def der(self, bundle):
        """The DER form of a bundle's own certificate, as a peer sees it."""
        with open(bundle) as f:
            pem = f.read()
        end = "-----END CERTIFICATE-----\n"
        return ssl.PEM_cert_to_DER_cert(pem[:pem.index(end) + len(end)])

    def client_context(self, verify=True):
        ctx = ssl.create_default_context(cafile=self.path("ca.crt"))
        if not verify:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        return ctx


PKI = None
ROOT = None


def setUpModule():
    global PKI, ROOT
    ROOT = tempfile.mkdtemp(prefix="serbridge-tls-")
    os.makedirs(os.path.join(ROOT, "pki"))
    PKI = Pki(os.path.join(ROOT, "pki"))


def tearDownModule():
    shutil.rmtree(ROOT, ignore_errors=True)


def certificate_dir(files):
    """A new working directory holding the given files: a mapping of the
    name the bridge looks for to the bundle to put there (owner-only)."""
    d = tempfile.mkdtemp(dir=ROOT)
    for name, bundle in files.items():
        shutil.copyfile(bundle, os.path.join(d, name))
        os.chmod(os.path.join(d, name), 0o600)
    return d


# ---- peers ----

class Peer:
    """A third-party program as a peer (openssl s_client or s_server): the
    test writes its standard input and reads its standard output in order."""

    def __init__(self, *command):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.data = bytearray()
        self.err = bytearray()
        self.eof = False  # the end of the standard output was read
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self.pump, args=(f, buf), daemon=True)
                        for f, buf in ((self.proc.stdout, self.data), (self.proc.stderr, self.err))]
        for t in self.threads:
            t.start()

    def pump(self, f, buf):
        while True:
            chunk = f.read1(1 << 20)
            with self.cond:
                buf += chunk
                if not chunk and buf is self.data:
                    self.eof = True
                self.cond.notify_all()
            if not chunk:
                return

    def read_exactly(self, n, timeout=20.0):
        """The next n bytes of the output, or fewer when it ends or time
        runs out."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.data) >= n or self.eof, timeout)
            out = bytes(self.data[:n])
            del self.data[:n]
            return out

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def output(self, stream="out"):
        """Everything the peer printed so far that was not read away."""
        with self.cond:
            return bytes(self.data if stream == "out" else self.err)

    def wait_output(self, test, timeout, stream="out"):
        """Waits until test(output) holds; True when it did."""
        with self.cond:
            return self.cond.wait_for(
                lambda: test(bytes(self.data if stream == "out" else self.err)), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        for t in self.threads:
            t.join(2)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def client_hello():
    """The first flight of a real TLS client: one ClientHello record."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class SlicedTlsClient:
    """A Python ssl client driven over memory buffers on a socket of the
    test's own, so that the test cuts its ClientHello into TCP segments:
    the first `head` bytes at once, then pieces of `piece` bytes every
    `gap` seconds. The handshake is done when the constructor returns."""

    def __init__(self, port, head, piece, gap, timeout=5):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = PKI.client_context().wrap_bio(self.incoming, self.outgoing,
                                                 server_hostname=HOST)
        self.handshake_step()
        hello = self.outgoing.read()
        self.sock.sendall(hello[:head])
        for i in range(head, len(hello), piece):
            time.sleep(gap)
            self.sock.sendall(hello[i:i + piece])
        while not self.handshake_step():
            self.flush()
            self.take_input()
        self.flush()

    def handshake_step(self):
        try:
            self.tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def take_input(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("the bridge closed the connection")
        self.incoming.write(chunk)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def recv_exactly(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                out += self.tls.read(n - len(out))
            except ssl.SSLWantReadError:
                self.take_input()
        return bytes(out)

    def close(self):
        self.sock.close()


def strict_eof(ctx):
    """ctx, made to tell a close_notify (a read gives b"") from a bare end
    of the connection (ssl.SSLEOFError), which Python takes alike unless
    told."""
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    return ctx


def client_bridge(test, port, pty):
    """The bridge in client mode over TLS to 127.0.0.1:port, trusting the
    test authority alone; stopped when the test ends."""
    trust = tempfile.mkdtemp(dir=ROOT)  # no directory of other anchors
    env = dict(os.environ, SSL_CERT_FILE=PKI.path("ca.crt"), SSL_CERT_DIR=trust, LC_ALL="C")
    b = Bridge("-t", HOST, port, "-f", pty.path, env=env)
    test.addCleanup(b.proc.stderr.close)
    test.addCleanup(b.proc.stdout.close)
    test.addCleanup(b.stop)
    return b


def reset(sock):
    """Closes sock with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


# ---- the server ----

class TlsServerTest(ServerTest):
    """A bridge listening with the given certificate files in its working
    directory."""

    def start_with(self, files, *options):
        self.cert_dir = certificate_dir(files)
        return self.start(*options, cwd=self.cert_dir)

    def sessions(self):
        """Every session line so far: (port, task, socket, kind or '')."""
        return [(int(p), t, s, k or "") for p, t, s, k in SESSION_RE.findall(self.bridge.out)]

    def wait_kind(self, count, kind, timeout=5.0):
        """Waits until `count` sessions were served as `kind`; returns the
        last of them."""
        ok = wait_until(lambda: sum(k == kind for *_, k in self.sessions()) >= count,
                        timeout + self.detect_seconds())
        self.assertTrue(ok, "not %d %s sessions:\n%s" % (count, kind, self.bridge.out))
        return [s for s in self.sessions() if s[3] == kind][count - 1]

    def session_of(self, sock_or_port, kind=None):
        """The session line of a client, by its socket or its port; with
        kind, once it shows that kind, which must be it."""
        port = sock_or_port if isinstance(sock_or_port, int) else sock_or_port.getsockname()[1]

        def line():
            return next((s for s in self.sessions() if s[0] == port), None)
        ok = wait_until(lambda: line() is not None and (kind is None or line()[3]),
                        5 + self.detect_seconds())
        self.assertTrue(ok, "no session line for port %d:\n%s" % (port, self.bridge.out))
        if kind is not None:
            self.assertEqual(line()[3], kind, self.bridge.out)
        return line()

    def tls_client(self, verify=True, raw=None):
        """A Python ssl client, over raw when given; the handshake is done."""
        if raw is None:
            raw = socket.create_connection((HOST, self.port), timeout=5)
        self.addCleanup(raw.close)
        s = PKI.client_context(verify).wrap_socket(raw, server_hostname=HOST)
        self.addCleanup(s.close)
        return s

    def s_client(self, *options):
        peer = Peer("openssl", "s_client", "-connect", "%s:%d" % (HOST, self.port), "-quiet",
                    "-nocommands", "-CAfile", PKI.path("ca.crt"), "-verify_ip", HOST,
                    "-verify_return_error", *options)
        self.addCleanup(peer.stop)
        return peer

    def ws_client(self, scheme, ssl_context=None):
        ws = WsClient("%s://%s:%d/" % (scheme, HOST, self.port), ssl_context)
        self.addCleanup(ws.close)
        return ws

    def assert_hello_dropped_at_once(self):
        """A ClientHello is answered by the end of the connection, at once,
        and no session is served."""
        raw = socket.create_connection((HOST, self.port), timeout=5)
        port = raw.getsockname()[1]
        started = time.monotonic()
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            self.tls_client(verify=False, raw=raw)
        self.assertLess(time.monotonic() - started, AT_ONCE, "the hello was not dropped at once")
        _, task, _, _ = self.session_of(port)
        self.assertTrue(self.wait_fin(task, 1), self.bridge.out)
        self.assertEqual(self.session_of(port)[3], "", "a dropped session was served")
        self.assertIn("!! server_%s  TLS client refused: no certificate loaded  so " % task,
                      self.bridge.out)


class Clients(TlsServerTest):

    def test_tls_ws_and_plain_clients_share_the_serial_stream(self):
        self.start_with({"serbridge.pem": PKI.server}, "-w")
        self.assertIn("RAW TLS WS WSS  max connections: 31\n", self.bridge.out)
        # One at a time, so that each session prints its kind.
        raw = self.client()
        self.wait_kind(1, "RAW")
        ws = self.ws_client("ws")
        self.wait_kind(1, "WS")
        py_tls = self.tls_client()
        self.session_of(py_tls, "TLS")
        self.assertIn(py_tls.cipher()[0], SERVER_SUITES)
        # The two TLS clients take the two protocol versions the server allows.
        self.assertEqual(py_tls.version(), "TLSv1.3")
        s_client = self.s_client("-tls1_2")
        self.wait_kind(2, "TLS", timeout=10)

        serial = pattern(4 << 20, seed=61)
        readers = (lambda: recv_exactly(raw, len(serial), 60),
                   lambda: ws.read_exactly(len(serial), 60),
                   lambda: recv_exactly(py_tls, len(serial), 60),
                   lambda: s_client.read_exactly(len(serial), 60))
        feeder = self.feed(serial, timeout=60)
        got = parallel(*readers, timeout=70)
        self.assertTrue(feeder.finish(5))
        for name, g in zip(("RAW", "WS", "Python TLS", "s_client"), got):
            self.assertEqual(digest(g), digest(serial), "%s: %s" % (name, describe_mismatch(g, serial)))

        # A TLS client's bytes reach the serial port and every other client.
        up = pattern(300_000, seed=62)
        got = parallel(lambda: py_tls.sendall(up),
                       lambda: self.pty_read(len(up), 20),
                       lambda: recv_exactly(raw, len(up), 20),
                       lambda: ws.read_exactly(len(up), 20),
                       lambda: s_client.read_exactly(len(up), 20), timeout=30)
        for name, g in zip(("pty", "RAW", "WS", "s_client"), got[1:]):
            self.assertEqual(digest(g), digest(up), "%s: %s" % (name, describe_mismatch(g, up)))

        line = b"a line typed into s_client\n"
        s_client.write(line)
        got = parallel(lambda: self.pty_read(len(line), 10),
                       lambda: recv_exactly(raw, len(line), 10),
                       lambda: ws.read_exactly(len(line), 10),
                       lambda: recv_exactly(py_tls, len(line), 10), timeout=15)
        self.assertEqual(got, [line] * 4)

        # Nobody got its own bytes back, nor anything more.
        py_tls.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            py_tls.recv(1)
        self.assertEqual(s_client.read_exactly(1, 0.3), b"")
        self.assertTrue(self.pty_silent(0.1))
        self.assertEqual(self.fins(), [], self.bridge.out)

        # The TLS clients leave, one with a close_notify, one as its process
        # ends; the others go on.
        py_tls.settimeout(5)
        try:
            py_tls.unwrap()  # waits for an answer the bridge need not give
        except (ssl.SSLError, OSError):
            pass
        s_client.stop()
        self.assertTrue(wait_until(lambda: len(self.fins()) == 2, 5), self.bridge.out)
        tail = pattern(100_000, seed=60)
        self.assertTrue(self.feed(tail).finish(10))
        self.assertEqual(recv_exactly(raw, len(tail), 10), tail)
        self.assertEqual(ws.read_exactly(len(tail), 10), tail)

    def test_both_directions_at_once_over_tls(self):
        # s_client reads and writes its one session from one loop, so both
        # streams really run at the same time; so do the bridge's receive
        # and its sends from the serial side on the one TLS session.
        for version in ("-tls1_2", "-tls1_3"):
            with self.subTest(version):
                self.start_with({"serbridge.pem": PKI.server})
                peer = self.s_client(version)
                self.wait_kind(1, "TLS")
                down = pattern(4 << 20, seed=90)
                up = pattern(2 << 20, seed=91)
                feeder = self.feed(down, timeout=40)
                got = parallel(lambda: peer.write(up),
                               lambda: self.pty_read(len(up), 40),
                               lambda: peer.read_exactly(len(down), 40), timeout=50)
                self.assertTrue(feeder.finish(5))
                self.assertEqual(digest(got[1]), digest(up), describe_mismatch(got[1], up))
                self.assertEqual(digest(got[2]), digest(down), describe_mismatch(got[2], down))
                # The serial side closing ends the run, TLS session and all.
                self.assertEqual(self.close_pty_and_exit(), 0, self.bridge.out)
                peer.proc.wait(5)  # s_client ends as its connection does

    def test_a_hello_in_pieces_within_the_limit_is_served(self):
        # name, bytes of the hello sent at once, then pieces of that many
        # bytes, that many seconds apart
        cases = (
            ("the record header, then a byte at a time", 6, 1, 0.002),
            ("the record header, then the rest a second later", 6, 1 << 16, 1.0),
        )
        self.start_with({"serbridge.pem": PKI.server})
        for name, head, piece, gap in cases:
            with self.subTest(name):
                c = SlicedTlsClient(self.port, head, piece, gap)
                self.addCleanup(c.close)
                task = self.session_of(c.sock, "TLS")[1]
                c.send(b"after a slow hello")
                self.assertEqual(self.pty_read(18, 5), b"after a slow hello")
                self.assertTrue(self.feed(b"answered").finish(5))
                self.assertEqual(c.recv_exactly(8), b"answered")
                c.close()
                # The next session's kind line needs the count of sessions
                # to stay put while it is detected.
                self.assertTrue(self.wait_fin(task, 2), self.bridge.out)
        self.assertNotIn("TLS handshake not done", self.bridge.out)

    def test_a_tls_clients_first_bytes_are_its_data_with_websocket_on(self):
        self.start_with({"serbridge.pem": PKI.server}, "-w")
        raw = self.client()
        self.wait_kind(1, "RAW")
        first = b"no request, just data\r\n\r\n"
        tls = self.tls_client()
        tls.sendall(first)  # within the time the bridge waits for a request
        self.assertEqual(self.pty_read(len(first), 5), first)
        self.assertEqual(recv_exactly(raw, len(first), 5), first)
        self.session_of(tls, "TLS")
        self.assertNotIn("Invalid or unsupported WebSocket handshake", self.bridge.out)
        tls.sendall(b"and more")
        self.assertEqual(self.pty_read(8, 5), b"and more")
        self.assertTrue(self.feed(b"reply").finish(5))
        self.assertEqual(recv_exactly(tls, 5, 5), b"reply")

    def test_wss_with_websockets(self):
        self.start_with({"serbridge.pem": PKI.server}, "-w")
        ws = self.ws_client("wss", PKI.client_context())
        task = self.wait_kind(1, "WSS")[1]

        down = pattern(2 << 20, seed=63)
        feeder = self.feed(down, timeout=30)
        got = ws.read_exactly(len(down), 30)
        self.assertTrue(feeder.finish(5), "the client got %d of %d bytes, the pty took %d:\n%s"
                        % (len(got), len(down), feeder.written, self.bridge.out))
        self.assertEqual(digest(got), digest(down), describe_mismatch(got, down))

        # Messages that fit the bridge's receive buffer (64 KiB by default),
        # and larger ones, which stream through it as TLS records arrive.
        for message in (pattern(60_000, seed=64), "text from a WSS client ✓", b"\x00",
                        pattern(70_000, seed=65), pattern(1 << 20, seed=66)):
            ws.send(message)
            want = message.encode() if isinstance(message, str) else message
            got = self.pty_read(len(want), 10)
            self.assertEqual(digest(got), digest(want),
                             describe_mismatch(got, want) + "\n" + self.bridge.out)
        ws.close()
        self.assertTrue(self.wait_fin(task, 5), self.bridge.out)
        self.assertTrue(self.pty_silent(0.1))


# ---- certificate files ----

class CertificateFiles(TlsServerTest):
    DETECT_MS = LONG_DETECT_MS

    def test_which_certificate_is_served(self):
        # name, the files in the working directory, what the set-up prints
        # after the version line, the line that says what was loaded, the
        # bundle presented (None: the hello is dropped at once)
        # No file is plain by choice; a file that is there but cannot be
        # used is a fault, said as one.
        none = ":: no certificate (%s): TLS clients are refused\n"
        broken = "!! no certificate (%s): TLS clients are refused\n"
        garbage = os.path.join(tempfile.mkdtemp(dir=ROOT), "garbage.pem")
        with open(garbage, "w") as f:
            f.write("this is no certificate\n")
        cases = (
            ("no file", {}, "", none % "serbridge.pem: No such file or directory", None),
            ("garbage", {"serbridge.pem": garbage}, "", broken % "serbridge.pem: no start line",
             None),
            ("no first file and a second that is garbage", {"serbridge2.pem": garbage}, "",
             broken % "serbridge2.pem: no start line", None),
            ("only the second file", {"serbridge2.pem": PKI.second}, "",
             ":: certificate: serbridge2.pem\n", PKI.second),
            ("the second loads on top of the first",
             {"serbridge.pem": PKI.server, "serbridge2.pem": PKI.second}, "",
             ":: certificate: serbridge.pem, serbridge2.pem\n", PKI.second),
            ("a second file with a wrong key leaves the first",
             {"serbridge.pem": PKI.server, "serbridge2.pem": PKI.wrong_key}, "",
             ":: certificate: serbridge.pem\n"
             "!! certificate not used (serbridge2.pem: key values mismatch)\n", PKI.server),
            ("expired ten days ago", {"serbridge.pem": PKI.expired_10_days},
             "certificate expired 10 days ago\n\n", ":: certificate: serbridge.pem\n",
             PKI.expired_10_days),
            ("expired an hour ago", {"serbridge.pem": PKI.expired_an_hour},
             "certificate expired 0 days ago\n\n", ":: certificate: serbridge.pem\n",
             PKI.expired_an_hour),
            ("a key of another certificate", {"serbridge.pem": PKI.wrong_key}, "",
             broken % "serbridge.pem: key values mismatch", None),
        )
        for name, files, printed, loaded, presented in cases:
            with self.subTest(name):
                bridge = self.start_with(files)
                kinds = " TLS" if presented else ""
                self.assertTrue(bridge.out.startswith(
                    TLS_VERSION_LINE + printed + serial_line(self.pty.path) + loaded
                    + ":: bind(127.0.0.1:%d)  RAW%s  max connections: 31\n"
                    % (self.port, kinds)), bridge.out)
                if presented is None:
                    self.assert_hello_dropped_at_once()
                else:
                    s = self.tls_client(verify=False)
                    self.assertEqual(s.getpeercert(binary_form=True), PKI.der(presented))
                    self.session_of(s, "TLS")
                    data = pattern(50_000, seed=65)
                    self.assertTrue(self.feed(data).finish(5))
                    self.assertEqual(recv_exactly(s, len(data), 10), data)
                # Plain clients are served whatever the files.
                c = self.client()
                c.sendall(b"plain")
                self.session_of(c, "RAW")
                self.assertEqual(self.pty_read(5, 5), b"plain")
                self.assertEqual(self.close_pty_and_exit(), 0, bridge.out)


# ---- bad input ----

class BadHandshakes(TlsServerTest):
    DETECT_MS = LONG_DETECT_MS

    def witnesses(self):
        """A plain and a TLS client that are served while the bad ones come
        and go; both must keep getting every byte."""
        raw = self.client()
        self.wait_kind(1, "RAW")
        tls = self.tls_client()
        self.session_of(tls, "TLS")
        return raw, tls

    def check_witnesses(self, raw, tls, seed):
        data = pattern(20_000, seed=seed)
        self.assertTrue(self.feed(data).finish(5))
        self.assertEqual(recv_exactly(raw, len(data), 5), data)
        self.assertEqual(recv_exactly(tls, len(data), 5), data)
        # Each speaks in turn, after a silence longer than any time-out of
        # the detection: the pty and the other one get its bytes.
        for sender, other in ((tls, raw), (raw, tls)):
            said = pattern(3000, seed=seed + 1000)
            sender.sendall(said)
            self.assertEqual(self.pty_read(len(said), 5), said)
            self.assertEqual(recv_exactly(other, len(said), 5), said)

    def test_each_bad_handshake_ends_only_its_own_session(self):
        hello = client_hello()
        self.assertGreater(len(hello), 100)
        header = bytes([0x16, 0x03, 0x01])

        def send_then_reset(first, wait_for_answer):
            def act(s):
                s.sendall(first)
                if wait_for_answer:  # the server's flight: the handshake is under way
                    self.assertGreater(len(s.recv(5)), 0)
                else:
                    time.sleep(0.2)
                reset(s)
            return act

        def drip(s):
            """The header at once, then the rest of the hello a byte at a
            time: every receive gets something, the whole never comes."""
            s.sendall(hello[:6])
            stop = threading.Event()
            self.addCleanup(stop.set)

            def run():
                for b in hello[6:]:
                    if stop.wait(0.25):
                        return
                    try:
                        s.send(bytes([b]))
                    except OSError:
                        return
            threading.Thread(target=run, daemon=True).start()

        # name, what the client does with its socket, who ends the session:
        # "bridge" at once, "client" (the bridge notices at once), "limit"
        cases = (
            ("a hello cut short, then silence", lambda s: s.sendall(hello[:60]), "limit"),
            ("a hello dripped slower than the limit", drip, "limit"),
            ("only a record header and the hello type", lambda s: s.sendall(header + b"\x00\x40\x01"),
             "limit"),
            ("a garbage hello body", lambda s: s.sendall(header + b"\x00\x20\x01" + pattern(31, 66)),
             "bridge"),
            ("a record longer than TLS allows",
             lambda s: s.sendall(header + b"\xff\xff\x01" + pattern(200, 67)), "bridge"),
            ("a hello of another protocol version",
             lambda s: s.sendall(b"\x16\x7f\x7f" + hello[3:]), "bridge"),
            ("a reset in the middle of the hello", send_then_reset(hello[:80], False), "client"),
            ("a reset after the server's flight", send_then_reset(hello, True), "client"),
        )
        self.start_with({"serbridge.pem": PKI.server})
        raw, tls = self.witnesses()
        ended = 0
        for i, (name, act, ender) in enumerate(cases):
            with self.subTest(name):
                s = socket.create_connection((HOST, self.port), timeout=5)
                self.addCleanup(s.close)
                port = s.getsockname()[1]
                started = time.monotonic()
                act(s)
                _, task, so, _ = self.session_of(port)
                if ender == "client":
                    self.assertTrue(self.wait_fin(task, 1.0), "the reset was not noticed at once")
                else:
                    ended_at_all = sees_end(s, HANDSHAKE_LIMIT + 2)
                    self.assertTrue(ended_at_all, "the session did not end:\n" + self.bridge.out)
                    took = time.monotonic() - started
                    if ender == "bridge":
                        self.assertLess(took, AT_ONCE, "a bad hello was not refused at once")
                    else:
                        self.assertGreater(took, HANDSHAKE_LIMIT - 0.3)
                        self.assertLess(took, HANDSHAKE_LIMIT + 1.5)
                    self.assertTrue(self.wait_fin(task, 1.0), self.bridge.out)
                ended += 1
                limit_line = LIMIT_LINE % (task, so, so)
                self.assertEqual(limit_line in self.bridge.out, ender == "limit", self.bridge.out)
                self.assertEqual(self.session_of(port)[3], "", "a bad handshake was served")
                self.assertEqual(len(self.fins()), ended, self.bridge.out)
                self.check_witnesses(raw, tls, seed=70 + i)
                self.assertTrue(self.pty_silent(0.05), "a bad client's bytes reached the pty")
        self.assertIsNone(self.bridge.proc.poll())

    def test_31_stalled_handshakes_hold_a_plain_client_until_the_limit(self):
        self.start_with({"serbridge.pem": PKI.server})
        hello = client_hello()
        stalled = []
        for _ in range(MAX_TASKS):
            s = socket.create_connection((HOST, self.port), timeout=5)
            self.addCleanup(s.close)
            s.sendall(hello[:60])
            stalled.append(s)
        started = time.monotonic()
        self.assertTrue(wait_until(lambda: len(self.sessions()) == MAX_TASKS, 3), self.bridge.out)
        waiting = self.client()  # lands in the listen backlog
        port = waiting.getsockname()[1]
        time.sleep(HANDSHAKE_LIMIT - 1.5)
        self.assertFalse(any(s[0] == port for s in self.sessions()),
                         "a 32nd session ran:\n" + self.bridge.out)

        self.session_of(port)
        served_after = time.monotonic() - started
        self.assertGreater(served_after, HANDSHAKE_LIMIT - 1.0)
        self.assertLess(served_after, HANDSHAKE_LIMIT + 2.0)
        for s in stalled:
            self.assertTrue(sees_end(s, 2), "a stalled handshake was not ended")
        self.assertTrue(wait_until(lambda: self.bridge.count("TLS handshake not done") == MAX_TASKS,
                                   2), self.bridge.out)
        out = self.bridge.out
        for _, t, fd, k in self.sessions()[:MAX_TASKS]:
            self.assertIn(LIMIT_LINE % (t, fd, fd), out)
            self.assertEqual(k, "")

        # Served: its kind is not printed, as the count of sessions changed
        # while it was detected.
        time.sleep(DETECT)
        waiting.sendall(b"served at last")
        self.assertEqual(self.pty_read(14, 5), b"served at last")
        self.assertTrue(self.feed(b"and answered").finish(5))
        self.assertEqual(recv_exactly(waiting, 12, 5), b"and answered")

    def test_a_stop_does_not_wait_for_a_stalled_handshake(self):
        self.start_with({"serbridge.pem": PKI.server})
        s = socket.create_connection((HOST, self.port), timeout=5)
        self.addCleanup(s.close)
        s.sendall(client_hello()[:60])
        task = self.session_of(s)[1]
        time.sleep(0.3)  # in the handshake's receive by now
        started = time.monotonic()
        self.bridge.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.bridge.wait_exit(HANDSHAKE_LIMIT), 0, self.bridge.out)
        self.assertLess(time.monotonic() - started, 1.0, self.bridge.out)
        self.assertIn(":: server_%s.fin" % task, self.bridge.out)
        self.assertNotIn("TLS handshake not done", self.bridge.out)


# ---- detection ----

class Detection(TlsServerTest):
    DETECT_MS = LONG_DETECT_MS

    def test_the_kind_is_decided_on_the_first_bytes_not_on_the_first_segment(self):
        # With a certificate and WebSocket on, every kind is possible: a
        # hello or a request whose first TCP segment is too short to tell is
        # still served as what it is, while a first byte that rules out both
        # is served at once.
        request = upgrade_request()

        def tls_hello_in(head):
            def act():
                try:
                    c = SlicedTlsClient(self.port, head, 1 << 16, 0.1, timeout=3)
                except (OSError, ssl.SSLError) as e:
                    self.fail("no handshake (%r):\n%s" % (e, self.bridge.out))
                self.addCleanup(c.close)
                self.session_of(c.sock, "TLS")
                c.send(b"after a hello in pieces")
                self.assertEqual(self.pty_read(23, 5), b"after a hello in pieces")
                self.assertTrue(self.feed(b"answered over TLS").finish(5))
                self.assertEqual(c.recv_exactly(17), b"answered over TLS")
            return act

        def request_in(head):
            def act():
                s = self.client()
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(request[:head])
                time.sleep(0.1)
                s.sendall(request[head:])
                answer = read_response_head(s, 3)
                self.assertTrue(answer.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"),
                                "answer %r\n%s" % (answer, self.bridge.out))
                self.session_of(s, "WS")
                s.sendall(client_frame(0x82, b"a frame after a request in pieces"))
                self.assertEqual(self.pty_read(33, 5), b"a frame after a request in pieces")
                self.assertTrue(self.feed(b"framed").finish(5))
                self.assertEqual(recv_exactly(s, 8, 5), b"\x81\x06framed")
            return act

        def silent():
            s = self.client()
            self.session_of(s, "RAW")
            self.assertTrue(self.feed(b"to a silent client").finish(5))
            self.assertEqual(recv_exactly(s, 18, 5), b"to a silent client")

        def neither():
            # Not a letter either: that could begin any request line.
            s = self.client()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sent = time.monotonic()
            s.sendall(b"{")
            self.assertEqual(self.pty_read(1, 2), b"{")
            took = time.monotonic() - sent
            self.assertLess(took, AT_ONCE, "a first byte of neither kind waited %.2f s" % took)
            self.session_of(s, "RAW")
            s.sendall(b" and the rest")
            self.assertEqual(self.pty_read(13, 5), b" and the rest")
            self.assertTrue(self.feed(b"plain answer").finish(5))
            self.assertEqual(recv_exactly(s, 12, 5), b"plain answer")

        cases = (
            ("a hello whose first segment holds one byte", tls_hello_in(1)),
            ("a hello whose first segment holds three bytes", tls_hello_in(3)),
            ("a hello whose first segment holds five bytes", tls_hello_in(5)),
            ("an upgrade request whose first segment is G", request_in(1)),
            ("an upgrade request whose first segment is GE", request_in(2)),
            ("an upgrade request whose first segment is GET", request_in(3)),
            ("a client that sends nothing", silent),
            ("a first byte that is neither", neither),
        )
        for name, act in cases:
            with self.subTest(name):
                self.start_with({"serbridge.pem": PKI.server}, "-w")
                act()
                self.assertTrue(self.pty_silent(0.1), "more bytes reached the pty")
                # -w alone lets any page open a WebSocket, as the start says.
                self.assertNotIn("!!", self.bridge.out.replace(ANY_ORIGIN, ""))
                self.bridge.stop()


# ---- an established session ----

class SessionUpkeep(TlsServerTest):

    def test_a_requested_key_update_is_answered_while_the_serial_side_is_quiet(self):
        self.start_with({"serbridge.pem": PKI.server})
        # Not quiet: s_client obeys "K" (a KeyUpdate that asks for one back),
        # and -msg prints every message it sends (>>>) and receives (<<<).
        peer = Peer("stdbuf", "-o0", "openssl", "s_client", "-connect", "%s:%d" % (HOST, self.port),
                    "-tls1_3", "-msg", "-CAfile", PKI.path("ca.crt"), "-verify_ip", HOST,
                    "-verify_return_error")
        self.addCleanup(peer.stop)
        self.wait_kind(1, "TLS")
        self.assertTrue(self.feed(b"before the update\n").finish(5))
        self.assertTrue(peer.wait_output(lambda out: b"before the update\n" in out, 5),
                        peer.output()[-2000:])

        peer.write(b"K\n")
        self.assertTrue(peer.wait_output(lambda out: KEY_UPDATE_ASKED in out, 5),
                        peer.output()[-2000:])
        answered = peer.wait_output(
            lambda out: KEY_UPDATE_ANSWER in out[out.index(KEY_UPDATE_ASKED):], 2)
        self.assertTrue(answered, "no KeyUpdate came back within 2 s:\n%s"
                        % peer.output()[-1000:].decode(errors="replace"))

        # New keys both ways.
        self.assertTrue(self.feed(b"after the update\n").finish(5))
        self.assertTrue(peer.wait_output(lambda out: b"after the update\n" in out, 5),
                        peer.output()[-2000:])
        peer.write(b"typed after the update\n")
        self.assertEqual(self.pty_read(23, 5), b"typed after the update\n")
        self.assertNotIn("!!", self.bridge.out)
        self.assertEqual(self.fins(), [], self.bridge.out)

    def test_a_corrupt_record_ends_the_session_with_a_tls_error(self):
        self.start_with({"serbridge.pem": PKI.server}, "-w")
        raw = self.client()
        self.wait_kind(1, "RAW")
        c = SlicedTlsClient(self.port, 1 << 16, 1, 0)
        self.addCleanup(c.close)
        # Silent past the wait for a WebSocket request: a TLS session.
        time.sleep(1.0)
        _, task, _, _ = self.session_of(c.sock, "TLS")
        c.send(b"a good record")
        self.assertEqual(self.pty_read(13, 5), b"a good record")
        self.assertEqual(recv_exactly(raw, 13, 5), b"a good record")  # forwarded
        # An application data record that no key decrypts, on the TCP
        # stream under the TLS session.
        c.sock.sendall(bytes([0x17, 0x03, 0x03, 0x00, 0x20]) + pattern(32, seed=95))
        self.assertTrue(sees_end(c.sock, 2), "the session was not ended")
        self.assertTrue(self.wait_fin(task, 2), self.bridge.out)
        out = self.bridge.out
        self.assertTrue(any("TLS error" in line for line in out.splitlines()),
                        "no TLS error line:\n" + out)
        # The line gives the library's reason.
        self.assertRegex(out, r"!! recv\(%d\)  TLS error 1: [a-z ]*bad record mac  so " % int(task))
        self.assertNotIn("^ERROR: 11", out)
        self.assertTrue(self.pty_silent(0.1), "the bad record's bytes reached the pty")
        # The others go on.
        self.assertTrue(self.feed(b"still served").finish(5))
        self.assertEqual(recv_exactly(raw, 12, 5), b"still served")
        self.assertEqual(len(self.fins()), 1, out)


# ---- alerts ----

class Alerts(TlsServerTest):

    def test_a_stop_ends_a_tls_session_with_a_close_notify(self):
        for mode in ("server", "client"):
            with self.subTest(mode):
                if mode == "server":
                    self.start_with({"serbridge.pem": PKI.server})
                    bridge, pty = self.bridge, self.pty
                    raw = socket.create_connection((HOST, self.port), timeout=5)
                    self.addCleanup(raw.close)
                    port = raw.getsockname()[1]
                    peer = strict_eof(PKI.client_context()).wrap_socket(
                        raw, server_hostname=HOST, suppress_ragged_eofs=False)
                    self.session_of(port, "TLS")
                else:
                    pty = Pty()
                    self.addCleanup(pty.close)
                    listener = socket.create_server((HOST, 0))
                    self.addCleanup(listener.close)
                    listener.settimeout(5)
                    bridge = client_bridge(self, listener.getsockname()[1], pty)
                    conn, _ = listener.accept()
                    self.addCleanup(conn.close)
                    conn.settimeout(5)
                    ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
                    ctx.load_cert_chain(PKI.server)
                    peer = ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
                    self.assertTrue(wait_until(lambda: WORKING.search(bridge.out), 5), bridge.out)
                self.addCleanup(peer.close)
                # Data both ways first: the session is under way.
                pty.write(b"from the serial side")
                self.assertEqual(recv_exactly(peer, 20, 5), b"from the serial side")
                peer.sendall(b"from the peer")
                self.assertEqual(pty.read_exactly(13, 5), b"from the peer")

                bridge.proc.send_signal(signal.SIGTERM)
                peer.settimeout(5)
                try:
                    end = peer.recv(100)  # b"" after a close_notify
                except (ssl.SSLError, OSError) as e:
                    end = e
                self.assertEqual(end, b"", "the session ended without a close_notify")
                self.assertEqual(bridge.wait_exit(5), 0, bridge.out)

    def test_a_hello_without_a_shared_cipher_gets_a_handshake_failure_alert(self):
        self.start_with({"serbridge.pem": PKI.server})
        # AES128-SHA is no suite of the bridge's server.
        peer = Peer("openssl", "s_client", "-connect", "%s:%d" % (HOST, self.port), "-quiet",
                    "-tls1_2", "-cipher", "AES128-SHA", "-CAfile", PKI.path("ca.crt"))
        self.addCleanup(peer.stop)
        try:
            peer.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("s_client is still connected:\n" + self.bridge.out)
        peer.wait_output(lambda err: b"error:" in err, 2, stream="err")
        err = peer.output("err").decode(errors="replace")
        self.assertIn("alert handshake failure", err)
        self.assertNotIn("unexpected eof", err)
        self.assertTrue(self.bridge.wait_for("TLS handshake failed", 2), self.bridge.out)
        line = next(t for t in self.bridge.out.splitlines() if "TLS handshake failed" in t)
        self.assertIn("no shared cipher", line, "the line does not give the library's reason")
        self.assertTrue(self.wait_fin(self.sessions()[0][1], 2), self.bridge.out)
        self.assertEqual(self.sessions()[0][3], "", "a failed handshake was served")
        # Others are served.
        s = self.tls_client()
        self.session_of(s, "TLS")
        self.assertTrue(self.feed(b"served").finish(5))
        self.assertEqual(recv_exactly(s, 6, 5), b"served")
        self.assertIsNone(self.bridge.proc.poll(), line)


# ---- the client mode ----

class ClientMode(ClientCase):

    def s_server(self, bundle, *options, commands=False):
        """s_server for one connection. With commands, it obeys the lines
        typed into it (r: renegotiate, S: statistics), which it does only
        when not quiet; its output then carries status lines as well, and is
        unbuffered so that they come in their turn."""
        port = free_port()
        command = ["openssl", "s_server", "-accept", "%s:%d" % (HOST, port), "-cert", bundle,
                   "-key", bundle, "-naccept", "1", *options]
        peer = Peer(*(["stdbuf", "-o0", *command] if commands else [*command, "-quiet"]))
        self.addCleanup(peer.stop)
        self.assertTrue(wait_until(lambda: listening_on(port), 5),
                        "s_server did not start: %s" % peer.err)
        return peer, port

    def run_bridge(self, port, pty):
        return client_bridge(self, port, pty)

    def test_both_ways_with_a_server_for_the_address_from_the_trusted_authority(self):
        server, port = self.s_server(PKI.server)
        # The server speaks first, as soon as the handshake is done.
        greeting = b"greeting sent before the bridge reads\n"
        server.write(greeting)
        pty = self.pty()
        b = self.run_bridge(port, pty)
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)
        self.assertEqual(WORKING.search(b.out).group(1, 2, 4), ("00", "01", "TLS"))
        self.assertEqual(pty.read_exactly(len(greeting), 5), greeting)

        down = pattern(1 << 20, seed=80)  # serial to the server
        up = pattern(1 << 20, seed=81)    # the server to serial
        got = parallel(lambda: pty.write(down), lambda: server.write(up),
                       lambda: server.read_exactly(len(down), 30),
                       lambda: pty.read_exactly(len(up), 30), timeout=40)
        self.assertEqual(digest(got[2]), digest(down), describe_mismatch(got[2], down))
        self.assertEqual(digest(got[3]), digest(up), describe_mismatch(got[3], up))

        server.stop()  # the server goes: so does the client's run
        self.assertEqual(b.wait_exit(5), 0, b.out)
        fin = FIN.search(b.out)
        self.assertIsNotNone(fin, b.out)
        self.assertEqual(fin.group(1, 2, 3), ("00", "00", WORKING.search(b.out).group(3)))

    def test_a_stop_ends_a_handshake_the_server_never_answers(self):
        # A stop ends the client's handshake at once, well within its limit.
        silent = self.server()
        port = silent.getsockname()[1]
        pty = self.pty()
        b = self.run_bridge(port, pty)
        (conn,), _ = self.accept(silent, 1)
        self.assertEqual(conn.recv(1), b"\x16", "no ClientHello came")
        time.sleep(0.3)
        started = time.monotonic()
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait_exit(5), 0, b.out)
        self.assertLess(time.monotonic() - started, 1.0, b.out)
        self.assertEqual(b.out, TLS_VERSION_LINE + serial_line(pty.path)
                         + ":: connecting to server (%s:%d)\n" % (HOST, port))

    def test_a_handshake_the_server_never_answers_ends_at_the_limit(self):
        silent = self.server()
        port = silent.getsockname()[1]
        b = self.run_bridge(port, self.pty())
        (conn,), _ = self.accept(silent, 1)
        self.assertEqual(conn.recv(1), b"\x16", "no ClientHello came")
        started = time.monotonic()
        self.assertTrue(b.wait_for("TLS handshake not done within", HANDSHAKE_LIMIT + 4), b.out)
        took = time.monotonic() - started
        self.assertGreater(took, HANDSHAKE_LIMIT - 1.0, b.out)
        self.assertIsNotNone(b.wait_exit(2), "the run did not end:\n" + b.out)
        self.assertTrue(sees_end(conn, 1), "the connection was left open")

    def test_refused_servers_end_the_run_without_data(self):
        # name, the server's bundle, the reason the line gives
        cases = (
            ("signed by an unknown authority", PKI.unknown_issuer,
             "unable to get local issuer certificate"),
            ("naming another address", PKI.elsewhere, "IP address mismatch"),
            ("expired", PKI.expired_10_days, "certificate has expired"),
        )
        for name, bundle, reason in cases:
            with self.subTest(name):
                server, port = self.s_server(bundle)
                pty = self.pty()
                b = self.run_bridge(port, pty)
                self.assertEqual(b.wait_exit(5), 1, b.out)  # no connection could be made
                self.assertEqual(b.out, TLS_VERSION_LINE + serial_line(pty.path)
                                 + ":: connecting to server (%s:%d)\n" % (HOST, port)
                                 + "!! new_client(0)  failed  1  %s\n\n" % reason)
                self.assertEqual(server.read_exactly(1, 1), b"", "the server got data")
                self.assertIsNotNone(server.proc.poll(), "s_server saw no end of its one connection")
                self.assertEqual(pty.read_exactly(1, 0.2), b"", "the serial port got data")


    def test_a_renegotiation_by_the_server_loses_no_serial_byte(self):
        # Numbered lines, so that what s_server prints is readable beside
        # its own status lines.
        server, port = self.s_server(PKI.server, "-tls1_2", commands=True)
        pty = self.pty()
        os.set_blocking(pty.master, False)
        b = self.run_bridge(port, pty)

        def put(data):
            feeder = Feeder(pty, data, 5)
            self.assertTrue(feeder.finish(5), "the serial side was not read:\n" + b.out)
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)
        lines = [b"L%05d a serial line around a renegotiation\n" % i for i in range(3000)]
        sentinel = b"<<end of the serial stream>>\n"
        want = b"".join(lines) + sentinel

        def received():
            # What s_server prints between the data: the answer to "r" and
            # the reads that brought handshake records only.
            return RENEGOTIATION_STATUS.sub(b"", server.output())

        put(b"".join(lines[:1000]))
        self.assertTrue(server.wait_output(lambda out: lines[999] in out, 10),
                        "the first lines did not come:\n" + b.out)
        server.write(b"r\n")
        # The stream goes on while the handshake runs.
        for i in range(1000, len(lines), 50):
            put(b"".join(lines[i:i + 50]))
            time.sleep(0.005)
        put(sentinel)
        came = server.wait_output(lambda out: sentinel in RENEGOTIATION_STATUS.sub(b"", out), 10)
        got = received()
        got = got[got.find(lines[0]):]
        numbers = [int(n) for n in re.findall(rb"L(\d{5}) a serial line", got)]
        self.assertTrue(came, "the stream stopped after line %s of %d:\n%s"
                        % (numbers[-1] if numbers else None, len(lines), b.out))
        self.assertIn(b"SSL_do_handshake -> 1\n", server.output(), "s_server did not renegotiate")
        self.assertTrue(got[:len(want)] == want, describe_mismatch(got[:len(want)], want))
        # Both ways still.
        put(b"after the renegotiation\n")
        self.assertTrue(server.wait_output(lambda out: b"after the renegotiation\n" in out, 5))
        server.write(b"from the server\n")
        self.assertEqual(pty.read_exactly(16, 5), b"from the server\n")
        # The second handshake was finished on both sides. (s_server sends
        # the command's line on as data too.)
        server.write(b"S\n")
        self.assertTrue(server.wait_output(lambda out: ACCEPTS_FINISHED.search(out), 5),
                        server.output()[-2000:])
        self.assertEqual(ACCEPTS_FINISHED.findall(server.output())[-1], b"2")
        self.assertNotIn("!!", b.out)
        self.assertNotIn("^ERROR", b.out)
        self.assertIsNone(b.proc.poll(), b.out)

if __name__ == "__main__":
    unittest.main()
