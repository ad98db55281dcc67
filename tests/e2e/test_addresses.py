#!/usr/bin/python3
"""End-to-end tests of IPv6 and host names on the real bridge binary: one
server without -s serves RAW, TLS, WebSocket and UDP clients on 127.0.0.1
and ::1 at once; a server bound to ::1 refuses IPv4; a machine without IPv6
(its first socket call failed by strace) is served over IPv4 alone; the
client mode tries the addresses of a name in order, with a private hosts
file (nss_wrapper) that makes localhost resolve to both families in the
order a test wants; a TLS client checks the name it was given against the
certificate's DNS names; and names that do not resolve are refused at
start."""
import glob
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import DETECT, Bridge, Pty, pattern, recv_exactly, sanitizer, wait_until  # noqa: E402
from test_client import FIN, WORKING, digest, parallel  # noqa: E402
from test_server import Feeder, describe_mismatch  # noqa: E402
import test_tls  # noqa: E402
from wsclient import WsClient  # noqa: E402

ENV = dict(os.environ, LC_ALL="C")
SYN_RE = re.compile(r"\r:: SYN from (127\.0\.0\.1|\[::1\]):(\d+)  :: server_(\d\d)\.working  "
                    r"active \d\d/\d\d  so \d+  ")
DUAL_LINE = ":: bind([::]:%d)  IPv6, and IPv4 on the same socket"
# The start line of -w without -G.
ANY_ORIGIN = test_tls.ANY_ORIGIN
NO_IPV6_LINE = ":: bind([::]:%d)  no IPv6 on this machine: IPv4 only"
NSS_WRAPPER = (glob.glob("/usr/lib/*/libnss_wrapper.so") + [None])[0]

PKI = None
ROOT = None


def setUpModule():
    global PKI, ROOT
    test_tls.setUpModule()  # the TLS tests' authority and certificates
    PKI, ROOT = test_tls.PKI, test_tls.ROOT
    # The leaf's subjectAltName is "IP:" and this text.
    PKI.both = PKI.bundle("both-families", PKI.ca, ip="127.0.0.1, IP:::1")
    PKI.named = PKI.bundle("named-localhost", PKI.ca, ip="192.0.2.1, DNS:localhost")


def tearDownModule():
    test_tls.tearDownModule()


def free_port_both(kind=socket.SOCK_STREAM):
    """A port that is free on both families right now."""
    with socket.socket(socket.AF_INET6, kind) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def connect_to(host, port, timeout=5.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def kill_tracees(pid):
    """Kills what the tracer process pid runs: killing a tracer leaves its
    tracee running."""
    for children in glob.glob("/proc/%d/task/*/children" % pid):
        try:
            with open(children) as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGKILL)
        except OSError:
            pass


class AddressCase(unittest.TestCase):

    def tempdir(self):
        d = tempfile.mkdtemp(dir=ROOT)
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def pty(self):
        p = Pty()
        self.addCleanup(p.close)
        return p

    def bridge(self, *args, env=ENV, **popen):
        b = Bridge(*args, env=env, **popen)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        return b

    def server(self, *options, udp=False, cert=None, tracer=(), env=ENV):
        """A listening bridge on a port free on both families, with a
        certificate file when given; its pty is self.serial."""
        self.serial = self.pty()
        os.set_blocking(self.serial.master, False)
        self.port = free_port_both(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        cwd = self.tempdir()
        if cert:
            shutil.copyfile(cert, os.path.join(cwd, "serbridge.pem"))
        b = self.bridge(*(["-u"] if udp else []), "-lp", self.port, "-f", self.serial.path,
                        *options, cwd=cwd, tracer=tracer, env=env)
        if tracer:
            self.addCleanup(kill_tracees, b.proc.pid)
        ready = "UDP" if udp else ":: waiting for client connection..."
        self.assertTrue(b.wait_for(ready, 5), b.out)
        return b

    def assert_served_only_on(self, b, serves, refuses, data):
        """A client on `refuses` is refused; one on `serves` reaches the
        serial side, and its session line names it."""
        with self.assertRaises(ConnectionRefusedError):
            connect_to(refuses, self.port).close()
        c = connect_to(serves, self.port)
        self.addCleanup(c.close)
        c.sendall(data)
        self.assertEqual(self.serial.read_exactly(len(data), 5), data)
        shown = "[%s]" % serves if ":" in serves else serves
        self.assertTrue(wait_until(lambda: "SYN from %s:%d  " % (shown, c.getsockname()[1])
                                   in b.out), b.out)

    def feed(self, data):
        feeder = Feeder(self.serial, data, 20)
        self.addCleanup(feeder.stop)
        self.assertTrue(feeder.finish(20), "the serial side was not read")


class DualStackServer(AddressCase):

    def test_raw_tls_and_ws_clients_of_both_families_on_one_port(self):
        b = self.server("-w", "-N", cert=PKI.both)
        port = self.port
        self.assertIn(":: bind(0.0.0.0:%d)  RAW TLS WS WSS  max connections: 31\n%s\n"
                      "%s:: waiting for client connection...\n"
                      % (port, DUAL_LINE % port, ANY_ORIGIN), b.out)
        ctx = PKI.client_context()
        clients = {}
        for host in ("127.0.0.1", "::1"):
            raw = connect_to(host, port)
            self.addCleanup(raw.close)
            tls = ctx.wrap_socket(connect_to(host, port), server_hostname=host)
            self.addCleanup(tls.close)
            url_host = "[%s]" % host if ":" in host else host
            ws = WsClient("ws://%s:%d/" % (url_host, port))
            self.addCleanup(ws.close)
            clients["RAW " + host] = (raw, raw.getsockname()[1])
            clients["TLS " + host] = (tls, tls.getsockname()[1])
            clients["WS " + host] = (ws, ws.local_port)
        time.sleep(DETECT)  # the RAW clients send nothing: served after the window

        # Every session line names its peer as it connected: 127.0.0.1 for
        # IPv4 (never ::ffff:127.0.0.1) and [::1] for IPv6.
        self.assertTrue(wait_until(lambda: len(SYN_RE.findall(b.out)) >= 6, 5), b.out)
        self.assertNotIn("::ffff:", b.out)
        seen = {(h, int(p)) for h, p, _ in SYN_RE.findall(b.out)}
        for name, (_, local) in clients.items():
            shown = "[::1]" if name.endswith("::1") else "127.0.0.1"
            self.assertIn((shown, local), seen, "no session line for %s:\n%s" % (name, b.out))

        def read(name, n):
            c = clients[name][0]
            return c.read_exactly(n, 20) if name.startswith("WS") else recv_exactly(c, n, 20)

        # Each client to the serial side first: once its bytes arrive, it
        # serves, and every byte of the serial side reaches it.
        for i, (name, (c, _)) in enumerate(clients.items()):
            up = pattern(50_000, seed=220 + i)
            if name.startswith("WS"):
                c.send(up)
            else:
                c.sendall(up)
            got = self.serial.read_exactly(len(up), 10)
            self.assertEqual(digest(got), digest(up), "%s: %s" % (name, describe_mismatch(got, up)))

        down = pattern(300_000, seed=211)
        got = parallel(lambda: self.feed(down), *[lambda k=k: read(k, len(down)) for k in clients],
                       timeout=40)
        for name, g in zip(clients, got[1:]):
            self.assertEqual(digest(g), digest(down), "%s: %s" % (name, describe_mismatch(g, down)))
        self.assertNotIn("!!", b.out.replace(ANY_ORIGIN, ""))

    def test_udp_peers_of_both_families(self):
        b = self.server(udp=True)
        port = self.port
        self.assertTrue(b.wait_for(":: bind(0.0.0.0:%d)  UDP\n%s\n\n" % (port, DUAL_LINE % port)),
                        b.out)
        peers = {}
        for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
            u = socket.socket(family, socket.SOCK_DGRAM)
            self.addCleanup(u.close)
            u.bind((host, 0))
            u.settimeout(5)
            peers[host] = u
        # Each family in turn is the peer: its datagrams reach the serial
        # side, and the replies go to it alone, from the port it sent to.
        for round_ in range(2):
            for host, u in peers.items():
                up = pattern(1000, seed=230 + round_) + host.encode()
                u.sendto(up, (host, port))
                self.assertEqual(self.serial.read_exactly(len(up), 5), up, host)
                down = pattern(1200, seed=240 + round_) + host.encode()
                self.feed(down)
                data, source = u.recvfrom(65536)
                self.assertEqual((data, source[:2]), (down, (host, port)))
                other = [o for h, o in peers.items() if h != host][0]
                r, _, _ = select.select([other], [], [], 0.3)
                self.assertEqual(r, [], "the reply to %s went to the other peer too" % host)
        first = peers["127.0.0.1"].getsockname()[1]
        self.assertIn("\r:: SYN from 127.0.0.1:%d  UDP\n" % first, b.out)
        self.assertNotIn("::ffff:", b.out)


class BoundServer(AddressCase):

    def test_bound_to_ipv6_loopback_serves_only_ipv6(self):
        for given in ("::1", "[::1]"):
            with self.subTest(source=given):
                b = self.server("-s", given)
                port = self.port
                self.assertIn(":: bind([::1]:%d)  RAW  max connections: 31\n"
                              ":: waiting for client connection...\n" % port, b.out)
                self.assertNotIn("[::]", b.out)
                self.assert_served_only_on(b, "::1", "127.0.0.1", b"over IPv6")
                self.assertNotIn("127.0.0.1", b.out)
                b.stop()

    def test_bound_to_a_name_binds_its_first_address(self):
        b = self.server("-s", "localhost")
        m = re.search(r":: bind\((127\.0\.0\.1|\[::1\]):%d\)  RAW  max connections"
                      % self.port, b.out)
        self.assertTrue(m, b.out)
        if m.group(1) == "[::1]":
            self.assert_served_only_on(b, "::1", "127.0.0.1", b"named")
        else:
            self.assert_served_only_on(b, "127.0.0.1", "::1", b"named")

    def test_without_ipv6_the_ipv4_socket_serves_with_a_line(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is missing: scripts/install-deps.sh installs it")
        # The bridge's first socket call is its IPv6 listener's: made to fail
        # as on a kernel without IPv6.
        # LeakSanitizer cannot run under a tracer: an ASan build checks no
        # leaks in this run.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(ENV, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
        b = self.server(tracer=[strace, "-f", "-qq", "-o", os.devnull, "-e", "trace=socket",
                                "-e", "inject=socket:error=EAFNOSUPPORT:when=1"], env=env)
        port = self.port
        self.assertIn(":: bind(0.0.0.0:%d)  RAW  max connections: 31\n%s\n"
                      ":: waiting for client connection...\n" % (port, NO_IPV6_LINE % port), b.out)
        self.assert_served_only_on(b, "127.0.0.1", "::1", b"over IPv4")
        os.close(self.serial.master)  # the serial side ends: so does the run
        self.serial.master = -1
        self.assertEqual(b.wait_exit(10), 0, b.out)


class ClientNames(AddressCase):
    """The client mode with a name: localhost resolves through a hosts file
    of the test's own (nss_wrapper), to both families in the order given."""

    def resolving(self, *addresses):
        self.assertIsNotNone(NSS_WRAPPER, "libnss-wrapper is missing: scripts/install-deps.sh")
        path = os.path.join(self.tempdir(), "hosts")
        with open(path, "w") as f:
            f.writelines("%s localhost\n" % a for a in addresses)
        # ASan wants to come first among the libraries; the wrapper goes
        # before it here, which is harmless for this test.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(ENV, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_HOSTS=path,
                   ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        if sanitizer() == "thread":
            # The wrapper takes its own locks through libpthread, past
            # ThreadSanitizer's interceptors, which then see it unlock a
            # mutex they never saw locked (in its calls and its destructor):
            # misuse of a mutex is not reported where it is preloaded. Data
            # races still are.
            tsan = os.environ.get("TSAN_OPTIONS", "")
            env["TSAN_OPTIONS"] = (tsan + " " if tsan else "") + "report_mutex_bugs=0"
        return env

    def listener(self, host, backlog=8):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family)
        self.addCleanup(s.close)
        s.bind((host, free_port_both()))
        s.listen(backlog)
        s.settimeout(20)
        return s

    def test_each_connection_tries_the_addresses_in_order(self):
        for only, order in (("::1", ("127.0.0.1", "::1")), ("127.0.0.1", ("::1", "127.0.0.1"))):
            with self.subTest(listening=only, order=order):
                srv = self.listener(only)
                port = srv.getsockname()[1]
                base = free_port_both()
                p = self.pty()
                b = self.bridge("localhost", port, "-c", 2, "-p", base, "-f", p.path,
                                env=self.resolving(*order))
                conns = []
                for _ in range(2):
                    c, addr = srv.accept()
                    self.addCleanup(c.close)
                    conns.append((c, addr[1]))
                # Each connection kept its own source port across the retry.
                self.assertEqual(sorted(port_ for _, port_ in conns), [base, base + 1])
                self.assertTrue(wait_until(lambda: b.count(".working") == 2, 5), b.out)
                failed = "[::1]:%d" % port if order[0] == "::1" else "127.0.0.1:%d" % port
                then = "127.0.0.1:%d" % port if order[0] == "::1" else "[::1]:%d" % port
                # The first tries the addresses in order; the second begins
                # with the one that answered.
                self.assertIn(":: connect(0)  %s  Connection refused: trying %s\n"
                              % (failed, then), b.out)
                self.assertNotIn(":: connect(1)", b.out)
                self.assertIn(":: connecting to server (localhost:%d)\n" % port, b.out)
                # Both ways over the connection that was made.
                data = pattern(100_000, seed=250)
                got = parallel(lambda: p.write(data),
                               *[lambda c=c: recv_exactly(c, len(data)) for c, _ in conns])
                for g in got[1:]:
                    self.assertEqual(digest(g), digest(data))
                conns[0][0].sendall(b"from the server")
                self.assertEqual(p.read_exactly(15, 5), b"from the server")
                conns[1][0].close()
                self.assertEqual(b.wait_exit(5), 0, b.out)
                self.assertEqual(len(FIN.findall(b.out)), 2, b.out)

    def silent_port(self):
        """A port on 127.0.0.1 that answers no connect: its listener's accept
        queue is full, so Linux drops further SYNs and a connect waits out
        its time."""
        full = self.listener("127.0.0.1", backlog=0)
        port = full.getsockname()[1]
        for _ in range(3):
            f = socket.socket()
            self.addCleanup(f.close)
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", port))
        probe = socket.socket()
        self.addCleanup(probe.close)
        probe.settimeout(0.5)
        with self.assertRaises(socket.timeout, msg="the full queue took another connection"):
            probe.connect(("127.0.0.1", port))
        return port

    def test_an_address_that_does_not_answer_is_given_up_in_time_and_once(self):
        # 127.0.0.1 first: its listener's queue is full, so the SYN goes
        # unanswered; the first connect gives up at its limit and ::1 is
        # tried. The connections after it begin with ::1, at once, instead
        # of waiting out the silent address again, 10 s each.
        port = self.silent_port()
        srv = socket.socket(socket.AF_INET6)
        self.addCleanup(srv.close)
        srv.bind(("::1", port))
        srv.listen(8)
        srv.settimeout(25)
        p = self.pty()
        started = time.monotonic()
        b = self.bridge("localhost", port, "-c", 3, "-f", p.path,
                        env=self.resolving("127.0.0.1", "::1"))
        c, _ = srv.accept()
        self.addCleanup(c.close)
        took = time.monotonic() - started
        self.assertGreater(took, 9.0, b.out)
        self.assertLess(took, 15.0, b.out)
        tried = ":: connect(0)  127.0.0.1:%d  Connection timed out: trying [::1]:%d\n" % (port, port)
        self.assertTrue(b.wait_for(tried, 5), b.out)
        conns = [c]
        for _ in range(2):
            conns.append(srv.accept()[0])
            self.addCleanup(conns[-1].close)
        self.assertLess(time.monotonic() - started, 15.0, b.out)
        self.assertTrue(wait_until(lambda: len(WORKING.findall(b.out)) == 3, 5), b.out)
        self.assertNotIn(":: connect(1)", b.out)
        self.assertNotIn(":: connect(2)", b.out)
        data = pattern(50_000, seed=251)
        p.write(data)
        for conn in conns:
            self.assertEqual(recv_exactly(conn, len(data), 10), data)
        c.sendall(b"late but there")
        self.assertEqual(p.read_exactly(14, 5), b"late but there")
        conns[2].close()
        self.assertEqual(b.wait_exit(10), 0, b.out)
        self.assertEqual(len(FIN.findall(b.out)), 3, b.out)

    def test_every_address_refused_ends_the_run_with_the_last_error(self):
        port = free_port_both()
        p = self.pty()
        b = self.bridge("localhost", port, "-f", p.path, env=self.resolving("::1", "127.0.0.1"))
        self.assertEqual(b.wait_exit(10), 1, b.out)  # no connection: the run could not start
        self.assertEqual(b.out, ":: serial endpoint: %s  115200 8N1\n"
                                ":: connecting to server (localhost:%d)\n"
                                ":: connect(0)  [::1]:%d  Connection refused: trying 127.0.0.1:%d\n"
                                "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n"
                                "   ^ERROR: 111, Connection refused\n" % (p.path, port, port, port))

    def test_ipv6_literal_host_with_and_without_brackets(self):
        for given in ("::1", "[::1]"):
            with self.subTest(host=given):
                srv = self.listener("::1")
                port = srv.getsockname()[1]
                p = self.pty()
                b = self.bridge(given, port, "-f", p.path)
                c, addr = srv.accept()
                self.addCleanup(c.close)
                self.assertEqual(addr[0], "::1")
                self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)
                self.assertIn("\n:: connecting to server ([::1]:%d)\n" % port, b.out)
                p.write(b"six")
                self.assertEqual(recv_exactly(c, 3, 5), b"six")
                c.close()
                self.assertEqual(b.wait_exit(5), 0, b.out)


class Refusals(AddressCase):

    def test_names_that_do_not_resolve_are_refused_at_start(self):
        name = "no-such-host.invalid"
        p = self.pty()
        cases = [((name, 80), "host"), (("-lp", free_port_both(), "-s", name), "source"),
                 (("127.0.0.1", 80, "-s", name), "source")]
        for args, what in cases:
            with self.subTest(args=args):
                b = self.bridge(*args, "-f", p.path)
                self.assertEqual(b.wait_exit(10), 2, b.out)
                line = re.search(r"!! K_SOCKET::config\(\)  (\w+) name does not resolve: (\S+)  "
                                 r"\((.+)\)\n\n", b.out)
                self.assertTrue(line, b.out)
                self.assertEqual(line.group(1, 2), (what, name))
                self.assertNotIn("bind(", b.out)
                self.assertNotIn("connecting", b.out)

    def test_malformed_literals_and_a_family_mismatch_are_refused(self):
        p = self.pty()
        cases = [
            (("::1::2", 80), "!! K_SOCKET::config()  host IP is not an IPv6 address: ::1::2\n\n"),
            (("-lp", 81, "-s", "127.1"),
             "!! K_SOCKET::config()  source IP is not a dotted IPv4 address: 127.1\n\n"),
            (("::1", 80, "-s", "127.0.0.1"),
             "!! K_SOCKET::config()  host has no IPv4 address, as the source IP is: ::1\n\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                b = self.bridge(*args, "-f", p.path, cwd=self.tempdir())
                self.assertEqual(b.wait_exit(10), 2, b.out)
                self.assertTrue(b.out.endswith(line), b.out)


class TlsNames(AddressCase):
    """The client mode over TLS given the name localhost, against openssl
    s_server on 127.0.0.1."""

    def s_server(self, bundle):
        return test_tls.ClientMode.s_server(self, bundle)  # on 127.0.0.1

    def tls_bridge(self, host, port, pty):
        trust = self.tempdir()
        env = dict(ENV, SSL_CERT_FILE=PKI.path("ca.crt"), SSL_CERT_DIR=trust)
        return self.bridge("-t", host, port, "-f", pty.path, env=env, cwd=self.tempdir())

    def test_a_name_is_checked_against_the_dns_names(self):
        server, port = self.s_server(PKI.named)
        p = self.pty()
        b = self.tls_bridge("localhost", port, p)
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)
        self.assertEqual(WORKING.search(b.out).group(4), "TLS")
        p.write(b"checked by name\n")
        self.assertEqual(server.read_exactly(16, 5), b"checked by name\n")

    def test_a_certificate_naming_only_an_address_is_refused_for_a_name(self):
        server, port = self.s_server(PKI.server)  # IP:127.0.0.1 only
        p = self.pty()
        b = self.tls_bridge("localhost", port, p)
        self.assertEqual(b.wait_exit(5), 1, b.out)
        self.assertIn("!! new_client(0)  failed  1  hostname mismatch\n", b.out)
        self.assertNotIn(".working", b.out)
        self.assertEqual(server.read_exactly(1, 1), b"", "the server got data")
        # The same certificate is good for the address it names.
        server, port = self.s_server(PKI.server)
        b = self.tls_bridge("127.0.0.1", port, p)
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 5), b.out)


if __name__ == "__main__":
    unittest.main()
