#!/usr/bin/python3
"""End-to-end tests of who may connect, on the real bridge binary: the
address allow-list (-A) with clients bound to 127.0.0.1 and 127.0.0.2, over
TCP and UDP and for a burst of refused connections; TLS only (-X) with RAW,
WebSocket, openssl s_client and python3-websockets clients on one port;
client certificates (serbridge-ca.pem) with openssl s_client, Python's ssl
and python3-websockets, the client mode presenting serbridge-client.pem to
openssl s_server -Verify 1, and bad client certificates; and the WebSocket
Origin list (-G) with python3-websockets and headless Chromium loading its
page from a local HTTP server. The client certificates are made with
python3-cryptography in a temporary directory."""
import datetime
import functools
import http.server
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import DETECT, TLS_VERSION_LINE, Bridge, Pty, free_port, pattern, recv_exactly, sees_end, wait_until  # noqa: E402,E501
from browser import PAGE, Browser, WsProbe  # noqa: E402
from test_client import WORKING, digest, parallel  # noqa: E402
from test_server import Feeder, describe_mismatch  # noqa: E402
import test_tls  # noqa: E402
from wsclient import WsClient  # noqa: E402

ENV = dict(os.environ, LC_ALL="C")
HOST = "127.0.0.1"
ELSEWHERE = "127.0.0.2"  # a loopback address the allow-lists leave out
# A session line, with its kind and notes when they end it; or the line of
# its own that carries them when another session's line came between.
SESSION_RE = re.compile(r"\r:: SYN from (\S+):(\d+)  :: server_(\d\d)\.working  active \d\d/\d\d  "
                        r"so \d+  (?:(RAW|TLS|WSS|WS)((?:  [^\n]*)?)\n)?"
                        r"|\n:: server_(\d\d)  (RAW|TLS|WSS|WS)((?:  [^\n]*)?)\n")
REFUSED_RE = re.compile(r"!! refused (\S+):(\d+)  (TCP|UDP): not in an allowed network\n")
HELD_RE = re.compile(r"!! (\d+) more refused, not shown\n")
PLAIN_REFUSED = "!! server_%s  refused: not TLS, and only TLS is served  so "
CA_LINE = ":: client certificates from serbridge-ca.pem are required: only TLS is served\n\n"

PKI = None
ROOT = None
CERTS = None


# ---- client certificates ----

def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def issue(cn, key, issuer=None, ca=False, not_after=None):
    """A certificate for cn with key, signed by issuer (cert, key), or by
    itself; a client certificate unless ca."""
    now = datetime.datetime.now(datetime.timezone.utc)
    signer_name, signer_key = (issuer[0].subject, issuer[1]) if issuer else (name(cn), key)
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(signer_name)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=40))
         .not_valid_after(not_after or now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False))
    if issuer:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            issuer[1].public_key()), critical=False)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                          False), critical=True)
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False)
    return b.sign(signer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class ClientCerts:
    """A client authority, a stranger authority, and client certificates:
    each client as cert, key and bundle (certificate, chain, key) files."""

    def __init__(self, root):
        self.root = root
        self.ca_key = new_key()
        self.ca = issue("serbridge client CA", self.ca_key, ca=True)
        self.ca_file = self.write("client-ca.crt", pem(self.ca))
        stranger_key = new_key()
        stranger = issue("stranger CA", stranger_key, ca=True)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.alice = self.client("alice", (self.ca, self.ca_key))
        self.bob = self.client("bob", (self.ca, self.ca_key))
        self.mallory = self.client("mallory", (stranger, stranger_key), [stranger])
        self.expired = self.client("expired", (self.ca, self.ca_key),
                                   not_after=now - datetime.timedelta(days=2))
        # A chain of 100: 99 authorities below the client CA, and the leaf.
        chain, issuer = [], (self.ca, self.ca_key)
        for i in range(99):
            k = new_key()
            c = issue("intermediate %02d" % i, k, issuer, ca=True)
            chain.insert(0, c)
            issuer = (c, k)
        self.deep = self.client("deep", issuer, chain)

    def write(self, file, data):
        path = os.path.join(self.root, file)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        return path

    def client(self, cn, issuer, chain=(), not_after=None):
        key = new_key()
        cert = issue(cn, key, issuer, not_after=not_after)
        files = {
            "cert": self.write(cn + ".crt", pem(cert)),
            "key": self.write(cn + ".key", key_pem(key)),
            "chain": self.write(cn + "-chain.crt", b"".join(pem(c) for c in chain)),
            "bundle": self.write(cn + ".pem", pem(cert) + b"".join(pem(c) for c in chain)
                                 + key_pem(key)),
        }
        return files


def setUpModule():
    global PKI, ROOT, CERTS
    test_tls.setUpModule()
    PKI, ROOT = test_tls.PKI, test_tls.ROOT
    os.makedirs(os.path.join(ROOT, "clients"))
    CERTS = ClientCerts(os.path.join(ROOT, "clients"))


def tearDownModule():
    test_tls.tearDownModule()


# ---- helpers ----

def bound_client(source, port, timeout=5.0):
    """A TCP client from the loopback address source; its socket, or the
    error its connect met (a refusal can come before connect returns)."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    try:
        s.connect((HOST, port))
    except OSError as e:
        s.close()
        return e
    return s


def connect_over(s, timeout):
    """True when the non-blocking connect of s ends in a refusal, or in a
    connection that the peer then closes, within timeout."""
    _, w, _ = select.select([], [s], [], timeout)
    if not w:
        return False
    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
        return True
    s.setblocking(True)
    return sees_end(s, timeout)


def ended(s, timeout=2.0):
    """True when the connection s (or the error its connect met) is over."""
    return isinstance(s, OSError) or sees_end(s, timeout)


class AccessCase(unittest.TestCase):

    def tempdir(self):
        d = tempfile.mkdtemp(dir=ROOT)
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def start(self, *options, udp=False, files=None, bind=None, expect_start=True):
        """A listening bridge with the given files in its working directory
        (name: source path, or None for a directory of that name); its pty
        is self.serial."""
        self.serial = Pty()
        self.addCleanup(self.serial.close)
        os.set_blocking(self.serial.master, False)
        self.port = free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        cwd = self.tempdir()
        for file, source in (files or {}).items():
            if source is None:
                os.mkdir(os.path.join(cwd, file))
            else:
                shutil.copy(source, os.path.join(cwd, file))
        args = (["-u"] if udp else []) + (["-s", bind] if bind else [])
        b = Bridge(*args, "-lp", self.port, "-f", self.serial.path, *options, cwd=cwd, env=ENV)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        self.bridge = b
        if expect_start:
            ready = "UDP" if udp else ":: waiting for client connection..."
            self.assertTrue(b.wait_for(ready, 5), b.out)
        return b

    def feed(self, data, timeout=20):
        feeder = Feeder(self.serial, data, timeout)
        self.addCleanup(feeder.stop)
        return feeder

    def sessions(self):
        """[peer, port, task, kind, notes] of every session so far, its kind
        and notes empty while unknown."""
        found, latest = [], {}
        for m in SESSION_RE.finditer(self.bridge.out):
            if m.group(1):
                found.append([m.group(1), int(m.group(2)), m.group(3), m.group(4) or "",
                              m.group(5) or ""])
                latest[m.group(3)] = found[-1]
            elif m.group(6) in latest and not latest[m.group(6)][3]:
                latest[m.group(6)][3:] = [m.group(7), m.group(8)]
        return found

    def session_of(self, local_port, timeout=5.0):
        """The session line of the client at local_port, once it shows its
        kind: (task, kind, notes)."""
        def line():
            return next((s for s in self.sessions() if s[1] == local_port and s[3]), None)
        self.assertTrue(wait_until(lambda: line() is not None, timeout),
                        "no session line for port %d:\n%s" % (local_port, self.bridge.out))
        _, _, task, kind, notes = line()
        return task, kind, notes

    def wait_out(self, text, timeout=5.0):
        self.assertTrue(wait_until(lambda: text in self.bridge.out, timeout), self.bridge.out)

    def s_client(self, *options):
        return test_tls.TlsServerTest.s_client(self, *options)

    def tls_context(self, client=None):
        ctx = PKI.client_context()
        if client:
            ctx.load_cert_chain(client["bundle"])
        return ctx


# ---- the allow-list ----

class AllowList(AccessCase):

    def test_tcp_from_elsewhere_is_closed_before_detection_and_holds_no_slot(self):
        b = self.start("-A", "127.0.0.1/32")
        allowed = bound_client(HOST, self.port)
        self.addCleanup(allowed.close)
        allowed.sendall(b"x")  # its byte on the serial side: it serves
        self.assertEqual(self.serial.read_exactly(1, 10), b"x")
        self.assertEqual(self.session_of(allowed.getsockname()[1])[1], "RAW")

        # A stream to the allowed client while 31 connections from
        # elsewhere come in a burst.
        data = pattern(2 << 20, seed=300)
        feeder = self.feed(data, 30)
        got = []
        reader = threading.Thread(target=lambda: got.append(recv_exactly(allowed, len(data), 30)),
                                  daemon=True)
        reader.start()
        started = time.monotonic()
        burst = []
        for _ in range(31):  # every SYN at once
            s = socket.socket()
            self.addCleanup(s.close)
            s.bind((ELSEWHERE, 0))
            s.setblocking(False)
            s.connect_ex((HOST, self.port))
            burst.append(s)
        for s in burst:
            self.assertTrue(connect_over(s, 10), "a refused connection was left open")
        took = time.monotonic() - started
        reader.join(30)
        self.assertTrue(feeder.finish(5))
        self.assertEqual(digest(got[0]), digest(data), describe_mismatch(got[0], data))

        # No refused connection had a session, a detection or a count: the
        # next allowed client is the second session.
        second = bound_client(HOST, self.port)
        self.addCleanup(second.close)
        second.sendall(b"second")
        self.assertEqual(self.serial.read_exactly(6, 5), b"second")
        allowed.sendall(b"first")
        self.assertEqual(self.serial.read_exactly(5, 5), b"first")
        self.wait_out("SYN from %s:%d  :: server_" % (HOST, second.getsockname()[1]))
        self.assertRegex(b.out, r"SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active "
                                r"02/31  " % second.getsockname()[1])
        self.assertEqual({s[0] for s in self.sessions()}, {HOST}, b.out)
        self.assertEqual(len(self.sessions()), 2, b.out)
        # The refusal lines are limited: 10 a second, the rest counted and
        # told with the next line said.
        self.assertTrue(wait_until(lambda: REFUSED_RE.search(b.out)), b.out)
        shown = REFUSED_RE.findall(b.out)
        self.assertLessEqual(len(shown), 10 * (1 + int(took)), b.out)
        self.assertTrue(all(h == ELSEWHERE and kind == "TCP" for h, _, kind in shown), b.out)
        time.sleep(1.1)
        late = bound_client(ELSEWHERE, self.port)
        self.assertTrue(ended(late))
        self.assertTrue(wait_until(lambda: len(REFUSED_RE.findall(b.out)) == len(shown) + 1), b.out)
        held = sum(int(n) for n in HELD_RE.findall(b.out))
        self.assertEqual(len(shown) + held + 1, 32, b.out)
        if took < 1.0:  # one window: 10 said, 21 held back
            self.assertEqual((len(shown), held), (10, 21), b.out)

    def test_udp_datagrams_from_elsewhere_are_dropped_and_never_become_the_peer(self):
        b = self.start("-A", "127.0.0.1", udp=True)
        peers = {}
        for source in (HOST, ELSEWHERE):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(u.close)
            u.bind((source, 0))
            u.settimeout(5)
            peers[source] = u
        target = (HOST, self.port)

        peers[ELSEWHERE].sendto(b"from elsewhere first", target)
        self.assertTrue(wait_until(lambda: REFUSED_RE.search(b.out), 5), b.out)
        self.assertEqual(self.serial.read_exactly(1, 0.3), b"", "a refused datagram came through")
        self.assertNotIn(":: SYN from", b.out)

        peers[HOST].sendto(b"allowed", target)
        self.assertEqual(self.serial.read_exactly(7, 5), b"allowed")
        peers[ELSEWHERE].sendto(b"and again", target)
        time.sleep(0.3)
        self.assertTrue(self.feed(b"reply").finish(5))
        self.assertEqual(peers[HOST].recvfrom(100), (b"reply", target))
        r, _, _ = select.select([peers[ELSEWHERE]], [], [], 0.3)
        self.assertEqual(r, [], "the refused sender got the reply")
        self.assertEqual(self.serial.read_exactly(1, 0.3), b"")
        self.assertEqual(b.count(":: SYN from"), 1, b.out)
        self.assertEqual([(h, k) for h, _, k in REFUSED_RE.findall(b.out)],
                         [(ELSEWHERE, "UDP")] * 2, b.out)

    def test_ipv6_networks_and_ipv4_clients_of_a_dual_stack_socket(self):
        b = self.start("-A", "::1/128")
        refused = bound_client(HOST, self.port)
        self.assertTrue(ended(refused))
        six = socket.create_connection(("::1", self.port), timeout=5)
        self.addCleanup(six.close)
        six.sendall(b"six")
        self.assertEqual(self.serial.read_exactly(3, 5), b"six")
        self.assertTrue(wait_until(lambda: REFUSED_RE.search(b.out)), b.out)
        self.assertEqual(REFUSED_RE.search(b.out).group(1), HOST)
        self.wait_out("SYN from [::1]:%d  " % six.getsockname()[1])

        # An IPv4 network lets in the IPv4 clients the socket shows mapped.
        b.stop()
        self.start("-A", "10.0.0.0/8,127.0.0.0/8")
        four = bound_client(ELSEWHERE, self.port)
        self.addCleanup(four.close)
        four.sendall(b"four")
        self.assertEqual(self.serial.read_exactly(4, 5), b"four")

    def test_an_entry_that_is_no_network_is_refused_at_start(self):
        cases = [
            ("10.0.0.0/33", "10.0.0.0/33  (the prefix is not 0 to 32 for IPv4, 0 to 128 for IPv6)"),
            ("plc.example", "plc.example  (not an IPv4 or IPv6 address)"),
            ("192.168.1.5/24", "192.168.1.5/24  (bits are set past the prefix, the network is "
                               "192.168.1.0/24)"),
            ("10.0.0.0/8,", "(empty)  (not an IPv4 or IPv6 address)"),
        ]
        for entry, said in cases:
            with self.subTest(entry=entry):
                b = self.start("-A", entry, expect_start=False)
                self.assertEqual(b.wait_exit(5), 2, b.out)
                self.assertEqual(b.out, TLS_VERSION_LINE + "!! K_SOCKET::config()  allowed network "
                                 "is no network: %s\n\n" % said)


# ---- TLS only ----

class TlsOnly(AccessCase):

    def test_only_tls_clients_are_served_on_the_port(self):
        b = self.start("-X", "-w", "-N", files={"serbridge.pem": PKI.server})
        self.assertTrue(b.out.startswith(TLS_VERSION_LINE), b.out)
        # The bind line names what is served: no RAW, no WS.
        self.assertIn(":%d)  TLS WSS  max connections: 31\n" % self.port, b.out)
        raw = socket.create_connection((HOST, self.port), timeout=5)
        self.addCleanup(raw.close)
        raw.sendall(b"plain bytes")
        started = time.monotonic()
        self.assertTrue(sees_end(raw, 2), "the RAW client was not closed")
        self.assertLess(time.monotonic() - started, 1.0)
        with self.assertRaises((websockets.InvalidHandshake, ConnectionError, OSError)):
            WsClient("ws://%s:%d/" % (HOST, self.port), timeout=3).close()
        silent = socket.create_connection((HOST, self.port), timeout=5)
        self.addCleanup(silent.close)
        self.assertTrue(sees_end(silent, 2), "a silent client was served plain")

        s_client = self.s_client()  # it sends nothing: TLS once the window passes
        self.assertTrue(wait_until(lambda: [s[3] for s in self.sessions()].count("TLS") == 1),
                        b.out)
        wss = WsClient("wss://%s:%d/" % (HOST, self.port), self.tls_context())
        self.addCleanup(wss.close)
        self.assertEqual(self.session_of(wss.local_port)[1:], ("WSS", "  no Origin"))
        # A byte from each reaches the serial side: both serve.
        s_client.write(b"from s_client\n")
        self.assertEqual(self.serial.read_exactly(14, 10), b"from s_client\n")
        wss.send(b"from wss")
        self.assertEqual(self.serial.read_exactly(8, 10), b"from wss")
        data = pattern(200_000, seed=310)
        self.assertTrue(self.feed(data).finish(30), "the serial side was not read:\n" + b.out)
        self.assertEqual(digest(s_client.read_exactly(len(data), 30)), digest(data))
        self.assertEqual(digest(wss.read_exactly(len(data), 30)), digest(data))

        kinds = sorted(s[3] for s in self.sessions() if s[3])
        self.assertEqual(kinds, ["TLS", "WSS"], b.out)
        self.assertEqual(b.count("refused: not TLS, and only TLS is served"), 3, b.out)
        self.assertEqual(len(self.sessions()), 5, b.out)

    def test_tls_only_needs_a_certificate_and_tcp(self):
        cases = [
            ((), "!! TLS only (-X), but no certificate is loaded from serbridge.pem or "
                 "serbridge2.pem\n\n"),
            (("-u",), "!! TLS only (-X), but a UDP server has no TLS\n\n"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                files = {"serbridge.pem": PKI.server} if options else {}
                b = self.start("-X", *options, files=files, expect_start=False)
                self.assertEqual(b.wait_exit(5), 3, b.out)
                self.assertTrue(b.out.endswith(line), b.out)
                self.assertNotIn("bind(", b.out)


# ---- client certificates ----

class ClientCertificates(AccessCase):

    def start_mutual(self, *options):
        b = self.start(*options, files={"serbridge.pem": PKI.server,
                                        "serbridge-ca.pem": CERTS.ca_file})
        self.assertIn(CA_LINE, b.out)
        kinds = "TLS WSS" if "-w" in options else "TLS"
        self.assertIn(":%d)  %s  max connections: 31\n" % (self.port, kinds), b.out)
        return b

    def handshake_refused(self, reason, *options):
        """An s_client with the options is refused at the handshake, with
        reason on the bridge's line."""
        before = self.bridge.count("TLS handshake failed")
        peer = self.s_client(*options)
        self.assertTrue(wait_until(lambda: self.bridge.count("TLS handshake failed") > before, 5),
                        self.bridge.out)
        line = re.findall(r"!! server_\d\d  TLS handshake failed: ([^\n]*?)  so", self.bridge.out)
        self.assertEqual(line[-1], reason, self.bridge.out)
        self.assertTrue(wait_until(lambda: peer.proc.poll() is not None, 5), "s_client stayed")

    def test_only_clients_with_a_certificate_from_the_ca_are_served(self):
        b = self.start_mutual("-w")
        alice = self.s_client("-cert", CERTS.alice["cert"], "-key", CERTS.alice["key"])
        time.sleep(DETECT)
        self.assertTrue(wait_until(lambda: [s[3] for s in self.sessions()] == ["TLS"]), b.out)
        self.assertEqual(self.sessions()[0][4], "  client CN=alice", b.out)
        alice.write(b"alice here\n")
        self.assertEqual(self.serial.read_exactly(11, 5), b"alice here\n")
        self.assertTrue(self.feed(b"to alice\n").finish(5))
        self.assertEqual(alice.read_exactly(9), b"to alice\n")

        self.handshake_refused("unable to get local issuer certificate",
                               "-cert", CERTS.mallory["cert"], "-key", CERTS.mallory["key"])
        self.handshake_refused("peer did not return a certificate")
        self.handshake_refused("certificate has expired",
                               "-cert", CERTS.expired["cert"], "-key", CERTS.expired["key"])
        # Plain clients are refused: the CA file means TLS only.
        raw = socket.create_connection((HOST, self.port), timeout=5)
        self.addCleanup(raw.close)
        raw.sendall(b"plain")
        self.assertTrue(sees_end(raw, 2))
        self.wait_out("refused: not TLS, and only TLS is served")
        # Alice was served throughout.
        alice.write(b"still\n")
        self.assertEqual(self.serial.read_exactly(6, 5), b"still\n")

    def test_python_ssl_and_websockets_over_tls_with_a_client_certificate(self):
        b = self.start_mutual("-w", "-N")
        tls = self.tls_context(CERTS.bob).wrap_socket(
            socket.create_connection((HOST, self.port), timeout=5), server_hostname=HOST)
        self.addCleanup(tls.close)
        self.assertEqual(self.session_of(tls.getsockname()[1])[1:], ("TLS", "  client CN=bob"))
        wss = WsClient("wss://%s:%d/" % (HOST, self.port), self.tls_context(CERTS.alice),
                       origin="https://panel.example")
        self.addCleanup(wss.close)
        task, kind, notes = self.session_of(wss.local_port)
        self.assertEqual((kind, notes), ("WSS", "  client CN=alice  Origin: https://panel.example"))
        # A byte from each reaches the serial side: both serve.
        tls.sendall(b"bob")
        self.assertEqual(self.serial.read_exactly(3, 10), b"bob")
        wss.send(b"alice")
        self.assertEqual(self.serial.read_exactly(5, 10), b"alice")
        data = pattern(300_000, seed=320)
        got = parallel(lambda: self.feed(data).finish(20),
                       lambda: recv_exactly(tls, len(data), 20),
                       lambda: wss.read_exactly(len(data), 20), timeout=40)
        self.assertEqual(digest(got[1]), digest(data), b.out)
        self.assertEqual(digest(got[2]), digest(data), b.out)
        # Without a certificate the same library is refused.
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            s = self.tls_context().wrap_socket(socket.create_connection((HOST, self.port),
                                                                        timeout=5),
                                               server_hostname=HOST)
            self.addCleanup(s.close)
            s.recv(1)  # TLS 1.3: the refusal comes after the client's Finished
        self.assertTrue(wait_until(lambda: "peer did not return a certificate" in b.out), b.out)

    def test_a_chain_of_100_certificates_is_refused_and_ends_only_its_session(self):
        b = self.start_mutual()
        alice = self.s_client("-cert", CERTS.alice["cert"], "-key", CERTS.alice["key"])
        time.sleep(DETECT)
        self.assertTrue(wait_until(lambda: [s[3] for s in self.sessions()] == ["TLS"]), b.out)
        self.handshake_refused("certificate chain too long", "-cert", CERTS.deep["cert"],
                               "-key", CERTS.deep["key"], "-cert_chain", CERTS.deep["chain"])
        alice.write(b"after the deep chain\n")
        self.assertEqual(self.serial.read_exactly(21, 5), b"after the deep chain\n")
        self.assertIsNone(b.proc.poll())

    def test_a_ca_file_that_cannot_be_used_stops_the_start(self):
        d = self.tempdir()
        garbage = os.path.join(d, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("this is no certificate\n")
        cases = [
            ("a directory", None, "not a regular file"),
            ("no certificate in it", garbage, None),
        ]
        for what, source, reason in cases:
            with self.subTest(what):
                files = {"serbridge.pem": PKI.server, "serbridge-ca.pem": source}
                b = self.start(files=files, expect_start=False)
                self.assertEqual(b.wait_exit(5), 3, b.out)
                m = re.search(r"!! serbridge-ca.pem: the client certificate authority cannot be "
                              r"loaded: ([^\n]+)\n", b.out)
                self.assertTrue(m, b.out)
                if reason:
                    self.assertEqual(m.group(1), reason)
                self.assertNotIn("bind(", b.out)


class ClientModeCertificate(AccessCase):

    def s_server(self, *options):
        return test_tls.ClientMode.s_server(self, PKI.server, *options)

    def client_bridge(self, port, files):
        cwd = self.tempdir()
        for file, source in files.items():
            shutil.copy(source, os.path.join(cwd, file))
        env = dict(ENV, SSL_CERT_FILE=PKI.path("ca.crt"), SSL_CERT_DIR=self.tempdir())
        pty = Pty()
        self.addCleanup(pty.close)
        b = Bridge("-t", HOST, port, "-f", pty.path, cwd=cwd, env=env)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        return b, pty

    def test_the_client_presents_its_certificate_to_a_server_that_requires_one(self):
        server, port = self.s_server("-Verify", "1", "-CAfile", CERTS.ca_file,
                                     "-verify_return_error")
        b, pty = self.client_bridge(port, {"serbridge-client.pem": CERTS.alice["bundle"]})
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)
        self.assertIn(":: client certificate from serbridge-client.pem: CN=alice\n", b.out)
        pty.write(b"presented\n")
        self.assertEqual(server.read_exactly(10, 5), b"presented\n")
        server.write(b"verified\n")
        self.assertEqual(pty.read_exactly(9, 5), b"verified\n")

    def test_without_its_certificate_the_client_is_refused(self):
        # TLS 1.2 refuses it within the handshake, so no connection is
        # made (exit code 1); TLS 1.3 after the client's last flight, at its
        # first receive: the connection made ends, and the run in order.
        cases = (("-tls1_2", 1, r"!! new_client\(0\)  failed  1  sslv3 alert handshake "
                                r"failure\n\n$"),
                 ("-tls1_3", 0, r":: client_00\.working  active 01  so (\d+)  TLS\n\n"
                                r"!! recv\(0\)  TLS error 1: tlsv13 alert certificate required  "
                                r"so \1 \1\n:: client_00\.fin  active 00  so \1\n$"))
        for version, code, ending in cases:
            with self.subTest(version):
                server, port = self.s_server("-Verify", "1", "-CAfile", CERTS.ca_file,
                                             "-verify_return_error", version)
                b, pty = self.client_bridge(port, {})
                self.assertEqual(b.wait_exit(10), code, b.out)
                self.assertRegex(b.out, ending)
                self.assertNotIn("client certificate", b.out)
                self.assertEqual(server.read_exactly(1, 0.5), b"", "the server got data")

    def test_a_client_certificate_file_that_cannot_be_used_stops_the_start(self):
        b, _ = self.client_bridge(free_port(), {"serbridge-client.pem": CERTS.ca_file})
        self.assertEqual(b.wait_exit(5), 3, b.out)
        self.assertRegex(b.out, r"!! serbridge-client.pem: the client certificate cannot be "
                                r"loaded: [^\n]+\n\n$")
        self.assertNotIn("connecting", b.out)


# ---- the WebSocket Origin ----

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class OriginList(AccessCase):

    def test_listed_origins_only_with_python_websockets(self):
        b = self.start("-w", "-G", "https://panel.example,http://127.0.0.1:8000")
        url = "ws://%s:%d/" % (HOST, self.port)
        ok = WsClient(url, origin="https://Panel.example")
        self.addCleanup(ok.close)
        self.assertEqual(self.session_of(ok.local_port)[1:],
                         ("WS", "  Origin: https://Panel.example"))
        ok.send(b"hi")  # its bytes on the serial side: it serves
        self.assertEqual(self.serial.read_exactly(2, 10), b"hi")
        self.assertTrue(self.feed(b"to the panel").finish(5))
        self.assertEqual(ok.read_exactly(12), b"to the panel")

        for origin, said in (("https://evil.example", "Origin: https://evil.example"),
                             (None, "no Origin")):
            with self.subTest(origin=origin):
                with self.assertRaises(websockets.InvalidStatusCode) as caught:
                    WsClient(url, origin=origin).close()
                self.assertEqual(caught.exception.status_code, 403)
                self.assertTrue(wait_until(
                    lambda: "WebSocket upgrade refused: %s  so " % said in b.out), b.out)
        # A request cut short by a refusal holds nothing: the listed client
        # goes on.
        ok.send(b"panel back")
        self.assertEqual(self.serial.read_exactly(10, 5), b"panel back")

    def test_every_origin_is_shown_without_a_list(self):
        b = self.start("-w")
        for origin, note in (("https://any.example", "  Origin: https://any.example"),
                             (None, "  no Origin"),
                             ("http://x\x1b[2J", None)):
            with self.subTest(origin=origin):
                try:
                    c = WsClient("ws://%s:%d/" % (HOST, self.port), origin=origin)
                except Exception:  # the library refuses to send a control byte
                    continue
                self.addCleanup(c.close)
                self.assertEqual(self.session_of(c.local_port)[1:], ("WS", note or
                                                                     "  Origin: http://x?[2J"))
        self.assertNotIn("\x1b", b.out)

    def test_chromium_page_from_another_port_refused_then_allowed(self):
        pages = http.server.ThreadingHTTPServer(
            (HOST, 0), functools.partial(QuietHandler, directory=os.path.dirname(PAGE)))
        self.addCleanup(pages.server_close)
        threading.Thread(target=pages.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        self.addCleanup(pages.shutdown)
        page_url = "http://%s:%d/%s" % (HOST, pages.server_address[1], os.path.basename(PAGE))
        origin = "http://%s:%d" % (HOST, pages.server_address[1])

        with Browser() as browser:
            b = self.start("-D", "5000", "-w", "-G", "https://panel.example")
            probe = WsProbe(browser, "ws://%s:%d/" % (HOST, self.port), page_url)
            self.assertFalse(probe.wait_open(15), "a page of another origin was let in")
            self.assertTrue(wait_until(
                lambda: "WebSocket upgrade refused: Origin: %s  so " % origin in b.out), b.out)
            self.assertEqual(self.serial.read_exactly(1, 0.3), b"")
            b.stop()

            b = self.start("-D", "5000", "-w", "-G", "https://panel.example," + origin)
            probe = WsProbe(browser, "ws://%s:%d/" % (HOST, self.port), page_url)
            self.assertTrue(probe.wait_open(15), probe.failure())
            self.assertTrue(wait_until(lambda: any(s[3] == "WS" for s in self.sessions())), b.out)
            self.assertEqual([s[4] for s in self.sessions() if s[3]], ["  Origin: " + origin])
            probe.send_text("from the page")
            self.assertEqual(self.serial.read_exactly(13, 10), b"from the page")
            greeting = b"hello page\n"
            self.assertTrue(self.feed(greeting).finish(5))
            self.assertEqual(probe.wait_bytes(len(greeting)), len(greeting), probe.failure())


if __name__ == "__main__":
    unittest.main()
