#!/usr/bin/python3
"""End-to-end tests of faults found by a person at work with the real
bridge binary: the output queues' memory once thirty clients that never read
have been let go (read in the queue region's own lines of smaps); the client
certificates of scripts/make-cert.sh, served to Python's ssl and presented to
openssl s_server; and the README's shared console with two people at the
page and a device that echoes.

Run standalone: /usr/bin/python3 tests/e2e/test_misc_faults.py
(BRIDGE = path of the binary, default ../../build/serbridge)."""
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
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import (Pty, free_port, pattern, sanitizer, started,  # noqa: E402
                    wait_until)
from test_client import WORKING  # noqa: E402
from test_slow_clients import rss  # noqa: E402
import test_tls  # noqa: E402
from wsclient import WsClient  # noqa: E402

ENV = dict(os.environ, LC_ALL="C")
HOST = "127.0.0.1"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_CERT = os.path.join(ROOT, "scripts", "make-cert.sh")
MiB = 1 << 20
# The line at start that gives the size of the queue region.
QUEUES_LINE = re.compile(rb"the output queues \(up to (\d+) MB\)")
STALL_LINE = re.compile(r"!! send\((\d+)\)  no byte taken for \d+ ms")
SERVER_FIN = re.compile(r":: server_\d\d\.fin")
CONSOLE = "serbridge.console"
# A command line of the README that serves the console page, without its
# comment.
README_CONSOLE = re.compile(r"^ +serbridge ((?:\S+ )*-C(?: \S+)*?) *(?:#.*)?$", re.M)


def smaps_region(pid, size):
    """The smaps fields (in kB) of the process's mapping of `size` bytes
    that is left out of dumps and asks for huge pages: the queue region."""
    fields, current = None, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if m:
                current = {} if int(m.group(2), 16) - int(m.group(1), 16) == size else None
            elif current is not None:
                key, _, value = line.partition(":")
                if key == "VmFlags":
                    flags = value.split()
                    if "dd" in flags and "hg" in flags:
                        fields = current
                    current = None
                else:
                    current[key] = int(value.split()[0])
    return fields


def drain(sock, stop, got):
    """Reads sock, counting the bytes, until stop is set."""
    sock.settimeout(0.1)
    while not stop.is_set():
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            return
        got[0] += len(chunk)


class Case(unittest.TestCase):

    def pty(self):
        p = Pty()
        self.addCleanup(p.close)
        return p

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="serbridge-faults-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class QueueMemory(Case):

    def test_the_queues_of_clients_let_go_leave_nothing_resident(self):
        # Thirty clients that never read, beside one that reads everything;
        # the serial side sends 4 MiB, which their queues hold in part (the
        # kernel takes the rest), until their stall ends them. Every page a
        # queue touched must go, also the untouched rest of a huge page.
        p = self.pty()
        port = free_port()
        b = started(self, "-lp", port, "-s", HOST, "-f", p.path, env=ENV)
        self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
        self.assertTrue(wait_until(lambda: QUEUES_LINE.search(b.err_bytes), 5), b.err_bytes)
        size = int(QUEUES_LINE.search(b.err_bytes).group(1)) * MiB
        region = smaps_region(b.proc.pid, size)
        self.assertIsNotNone(region, "no mapping of %d bytes with huge pages" % size)
        self.assertEqual(region["Rss"], 0, "queue memory resident before any client")
        base = rss(b.proc.pid)

        reader = socket.create_connection((HOST, port), timeout=5)
        self.addCleanup(reader.close)
        stallers = []
        for _ in range(30):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((HOST, port))
            stallers.append(s)
        # A byte from each: the sessions are RAW at once, and serve by the
        # time their byte has reached the serial side.
        for s in [reader] + stallers:
            s.sendall(b"s")
        self.assertEqual(p.read_exactly(31, 10), b"s" * 31, b.out)
        stop, got = threading.Event(), [0]
        self.addCleanup(stop.set)
        draining = threading.Thread(target=drain, args=(reader, stop, got), daemon=True)
        draining.start()
        total = 4 * MiB  # what a queue takes at most (64 reads of 64 KiB)
        p.write(pattern(total, seed=91))
        self.assertTrue(wait_until(lambda: got[0] >= total, 20), "the reader got %d" % got[0])
        held = smaps_region(b.proc.pid, size)["Rss"]
        self.assertGreater(held, 30 * 64, "the queues hold nothing: %d kB" % held)

        self.assertTrue(wait_until(lambda: len(STALL_LINE.findall(b.out)) >= 30, 20), b.out)
        self.assertTrue(wait_until(lambda: len(SERVER_FIN.findall(b.out)) >= 30, 5), b.out)
        self.assertNotIn("output queue over its limit", b.out)
        # What is left is the reader's queue, at most one huge page.
        wait_until(lambda: smaps_region(b.proc.pid, size)["Rss"] <= 2 * 1024, 1.0)
        left = smaps_region(b.proc.pid, size)
        self.assertLessEqual(left["Rss"], 2 * 1024,
                             "%d kB of the queues resident once 30 were let go (%d kB before), "
                             "%d kB in huge pages" % (left["Rss"], held, left["AnonHugePages"]))
        if not sanitizer():  # a sanitizer's shadow of the queues stays
            self.assertLess(rss(b.proc.pid), base + 8 * MiB,
                            "resident %d MiB at start, %d MiB now"
                            % (base >> 20, rss(b.proc.pid) >> 20))
        stop.set()
        draining.join(5)
        reader.close()
        self.assertTrue(wait_until(lambda: len(SERVER_FIN.findall(b.out)) >= 31, 5), b.out)
        self.assertEqual(smaps_region(b.proc.pid, size)["Rss"], 0, b.out)


class ClientCertificateRecipe(Case):
    """The commands of the README's safe-exposure section: an authority and
    client certificates made by scripts/make-cert.sh, used as they are."""

    def make_cert(self, cwd, *args):
        r = subprocess.run(["bash", MAKE_CERT, *args], cwd=cwd, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("PRIVATE KEY", r.stdout + r.stderr)
        return r.stdout

    def test_the_script_makes_an_authority_and_client_certificates_that_work(self):
        pki = self.tempdir()
        self.make_cert(pki, HOST)
        self.make_cert(pki, "-a")
        self.make_cert(pki, "-c", "alice")
        self.make_cert(pki, "-c", "bridge-client", "-o", "serbridge-client.pem")
        for name in ("serbridge.pem", "serbridge-ca.pem", "serbridge-ca.key", "alice.pem",
                     "serbridge-client.pem"):
            self.assertEqual(os.stat(os.path.join(pki, name)).st_mode & 0o777, 0o600, name)
        with open(os.path.join(pki, "serbridge-ca.pem")) as f:
            self.assertNotIn("PRIVATE KEY", f.read(), "the authority's key went to the server")
        # Made again without -f, nothing is replaced.
        r = subprocess.run(["bash", MAKE_CERT, "-c", "alice"], cwd=pki, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("alice.pem exists", r.stderr)
        self.served_to_alice_only(pki)
        self.presented_by_the_client_mode(pki)

    def served_to_alice_only(self, pki):
        cwd = self.tempdir()
        for name in ("serbridge.pem", "serbridge-ca.pem"):
            shutil.copy(os.path.join(pki, name), cwd)
        p = self.pty()
        port = free_port()
        b = started(self, "-lp", port, "-s", HOST, "-f", p.path, cwd=cwd, env=ENV)
        self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
        self.assertIn(":: client certificates from serbridge-ca.pem are required", b.out)
        ctx = ssl.create_default_context(cafile=os.path.join(pki, "serbridge.pem"))
        ctx.load_cert_chain(os.path.join(pki, "alice.pem"))
        with ctx.wrap_socket(socket.create_connection((HOST, port), timeout=5),
                             server_hostname=HOST) as alice:
            alice.sendall(b"from alice")
            self.assertEqual(p.read_exactly(10, 5), b"from alice")
            self.assertTrue(b.wait_for("  TLS  client CN=alice\n", 5), b.out)
        nobody = ssl.create_default_context(cafile=os.path.join(pki, "serbridge.pem"))

        def refused():  # TLS 1.3 refuses after the client's last flight
            try:
                with nobody.wrap_socket(socket.create_connection((HOST, port), timeout=5),
                                        server_hostname=HOST) as s:
                    s.sendall(b"x")
                    return s.recv(1) == b""
            except (ssl.SSLError, ConnectionError):
                return True
        self.assertTrue(refused(), "a client without a certificate was served")
        self.assertTrue(b.wait_for("peer did not return a certificate", 5), b.out)

    def presented_by_the_client_mode(self, pki):
        server, port = test_tls.ClientMode.s_server(
            self, os.path.join(pki, "serbridge.pem"), "-Verify", "1",
            "-CAfile", os.path.join(pki, "serbridge-ca.pem"), "-verify_return_error")
        cwd = self.tempdir()
        shutil.copy(os.path.join(pki, "serbridge-client.pem"), cwd)
        p = self.pty()
        env = dict(ENV, SSL_CERT_FILE=os.path.join(pki, "serbridge.pem"),
                   SSL_CERT_DIR=self.tempdir())
        b = started(self, "-t", HOST, port, "-f", p.path, cwd=cwd, env=env)
        self.assertTrue(wait_until(lambda: WORKING.search(b.out), 10), b.out)
        self.assertIn(":: client certificate from serbridge-client.pem: CN=bridge-client\n", b.out)
        p.write(b"presented\n")
        self.assertEqual(server.read_exactly(10, 5), b"presented\n")


class SharedConsole(Case):
    """The README's console command lines, run as they stand with two
    people at the page and a device that echoes what it gets, as a shell's
    console does: each sees every keystroke once."""

    def echoing_device(self, p):
        stop = threading.Event()
        self.addCleanup(stop.set)

        def echo():
            while not stop.is_set():
                r, _, _ = select.select([p.master], [], [], 0.1)
                if r:
                    try:
                        p.write(os.read(p.master, 4096))
                    except OSError:
                        return
        threading.Thread(target=echo, daemon=True).start()

    def person(self, port):
        c = WsClient("ws://%s:%d/" % (HOST, port), subprotocols=[CONSOLE],
                     origin="http://%s:%d" % (HOST, port))  # as the page's browser sends it
        self.addCleanup(c.close)
        return c

    @staticmethod
    def seen(c):
        """What the page shows: the data of the binary messages (the text
        ones are the bridge's status)."""
        with c.cond:
            return b"".join(payload for kind, payload in c.messages if kind == "binary")

    def test_a_second_person_sees_each_keystroke_once(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            lines = README_CONSOLE.findall(f.read())
        self.assertTrue(lines, "the README shows no console command line")
        for line in lines:
            with self.subTest(line=line):
                p = self.pty()
                port = free_port()
                args = [port if a == "8081" else p.path if a.startswith("/dev/tty") else a
                        for a in line.split()]
                b = started(self, *args, "-s", HOST, env=ENV)
                self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
                self.echoing_device(p)
                typing, watching = self.person(port), self.person(port)
                typing.send(b"ls\r")
                self.assertTrue(wait_until(lambda: self.seen(typing) == b"ls\r", 5), b.out)
                p.write(b"$ ")  # the device's prompt, after the echo
                self.assertTrue(wait_until(lambda: b"$ " in self.seen(watching), 5), b.out)
                self.assertEqual(self.seen(watching), b"ls\r$ ",
                                 "what the second person saw of the first one's typing")


if __name__ == "__main__":
    unittest.main()
