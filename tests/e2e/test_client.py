"""End-to-end tests of the outgoing client: the bridge connects to a server
that the test runs on 127.0.0.1, with a pseudo-terminal as the serial port.

Run standalone: /usr/bin/python3 tests/e2e/test_client.py
(BRIDGE = path of the binary, default ../../build/serbridge)."""
import errno
import hashlib
import os
import re
import select
import signal
import socket
import threading
import time
import unittest

from bridge import (Bridge, Flood, Pty, free_port, pattern, recv_exactly, sees_end,  # noqa: E402
                    serial_line, started, wait_until)

# Error texts are compared exactly, so the bridge runs in the C locale.
ENV = dict(os.environ, LC_ALL="C")
HOST = "127.0.0.1"
CONNECT_CONTEXT = "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)"
WORKING = re.compile(r":: client_(\d\d)\.working  active (\d\d)  so (\d+)  (\w+)\n")
FIN = re.compile(r":: client_(\d\d)\.fin  active (\d\d)  so (\d+)\n")


def report(context, code):
    return f"{context}\n   ^ERROR: {code}, {os.strerror(code)}\n"


def free_port_run(n, kind=socket.SOCK_STREAM):
    """The first of n consecutive ports that are all free right now."""
    for _ in range(100):
        base = free_port(kind)
        if base + n > 65535:
            continue
        held = []
        try:
            for k in range(n):
                s = socket.socket(socket.AF_INET, kind)
                held.append(s)
                s.bind(("", base + k))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError(f"no run of {n} free ports")


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def parallel(*fns, timeout=20.0):
    """Runs the functions in threads; returns their results in order."""
    results = [None] * len(fns)
    errors = []

    def run(i, fn):
        try:
            results[i] = fn()
        except Exception as e:  # handed to the test below
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i, fn), daemon=True)
               for i, fn in enumerate(fns)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        raise AssertionError("a transfer did not finish in time")
    if errors:
        raise errors[0]
    return results


def readable(socks, timeout=0.3):
    """The indexes of the sockets on which something arrives within timeout."""
    r, _, _ = select.select(socks, [], [], timeout)
    return [i for i, s in enumerate(socks) if s in r]


class ClientCase(unittest.TestCase):

    def start(self, *args):
        return started(self, *args, env=ENV)

    def pty(self):
        p = Pty()
        self.addCleanup(p.close)
        return p

    def server(self):
        s = socket.socket()
        self.addCleanup(s.close)
        s.bind((HOST, 0))
        s.listen(8)
        s.settimeout(5)
        return s

    def accept(self, srv, n):
        conns, ports = [], []
        for _ in range(n):
            c, addr = srv.accept()
            self.addCleanup(c.close)
            c.settimeout(10)
            conns.append(c)
            ports.append(addr[1])
        return conns, ports

    def wait_working(self, b, n):
        self.assertTrue(wait_until(lambda: b.count(".working") >= n or b.proc.poll() is not None),
                        b.out)
        self.assertEqual(b.count(".working"), n, b.out)

    def ends(self, b, limit=2.0, start=None, code=0):
        start = time.monotonic() if start is None else start
        wait = max(limit, 8.0)
        got = b.wait_exit(wait)
        elapsed = time.monotonic() - start
        self.assertIsNotNone(got, f"the client did not end within {wait:.0f} s:\n{b.out}")
        self.assertEqual(got, code, b.out)
        self.assertLess(elapsed, limit, f"the client took {elapsed:.2f} s to end:\n{b.out}")

    def sessions(self, b, kind):
        """Checks the working and fin lines: one pair per session with the
        same socket, the active counts going up and back down. Returns the
        ids of the sessions."""
        working = {m[0]: m for m in WORKING.findall(b.out)}
        fin = {m[0]: m for m in FIN.findall(b.out)}
        self.assertEqual(sorted(working), sorted(fin), b.out)
        n = len(working)
        for task_id in working:
            self.assertEqual(working[task_id][3], kind)
            self.assertEqual(working[task_id][2], fin[task_id][2], "socket differs:\n" + b.out)
        self.assertEqual(sorted(int(m[1]) for m in working.values()), list(range(1, n + 1)))
        self.assertEqual(sorted(int(m[1]) for m in fin.values()), list(range(n)))
        return sorted(working)


class Connections(ClientCase):

    def test_three_connections_carry_data_both_ways(self):
        for forward in (True, False):
            with self.subTest(forward=forward):
                srv = self.server()
                p = self.pty()
                base = free_port_run(3)
                b = self.start(HOST, srv.getsockname()[1], "-c", 3, "-p", base, "-f", p.path,
                               *([] if forward else ["-N"]))
                conns, ports = self.accept(srv, 3)
                self.assertEqual(ports, [base, base + 1, base + 2])
                self.wait_working(b, 3)

                # serial to every connection
                data = pattern(1 << 20, seed=1)
                got = parallel(lambda: p.write(data),
                               *[lambda c=c: recv_exactly(c, len(data)) for c in conns])
                for g in got[1:]:
                    self.assertEqual(digest(g), digest(data))

                # each connection to serial, and to the others when forwarding
                for i, c in enumerate(conns):
                    chunk = pattern(200_000, seed=10 + i)
                    others = [o for o in conns if o is not c]
                    fns = [lambda: c.sendall(chunk), lambda: p.read_exactly(len(chunk))]
                    if forward:
                        fns += [lambda o=o: recv_exactly(o, len(chunk)) for o in others]
                    got = parallel(*fns)
                    for g in got[1:]:
                        self.assertEqual(digest(g), digest(chunk), f"bytes of connection {i}")
                    self.assertEqual(readable(conns, 0.1), [],
                                     f"bytes of connection {i} went where they should not")
                self.assertEqual(readable(conns), [], "connections that got more than they should")
                self.assertEqual(readable([p.master], 0.05), [], "serial got more than it should")

                if not forward:
                    # both directions at once
                    up = pattern(1 << 20, seed=30)
                    down = pattern(1 << 20, seed=31)
                    got = parallel(lambda: p.write(down), lambda: conns[0].sendall(up),
                                   lambda: p.read_exactly(len(up)),
                                   *[lambda c=c: recv_exactly(c, len(down)) for c in conns])
                    self.assertEqual(digest(got[2]), digest(up))
                    for g in got[3:]:
                        self.assertEqual(digest(g), digest(down))

                self.assertLess(len(b.err_bytes), 1000, "serial bytes echoed without -e")
                conns[2].close()
                self.ends(b)
                self.sessions(b, "RAW")

    def test_how_a_client_run_ends(self):
        runs = ["the server closes one", "SIGINT", "SIGTERM",
                "SIGTERM while the server does not read"]
        for run in runs:
            with self.subTest(run=run):
                srv = self.server()
                p = self.pty()
                b = self.start(HOST, srv.getsockname()[1], "-c", 3, "-f", p.path)
                conns, _ = self.accept(srv, 3)
                self.wait_working(b, 3)
                flood = None
                if "does not read" in run:
                    # serial data keeps coming while nobody takes it, until
                    # the bridge is stuck sending
                    flood = Flood(p)
                    self.addCleanup(flood.stop)
                    self.assertTrue(wait_until(flood.stalled, 10),
                                    "the bridge never stopped reading")
                t = time.monotonic()
                if run == "the server closes one":
                    conns[1].close()
                    open_conns = [conns[0], conns[2]]
                else:
                    b.proc.send_signal(signal.SIGINT if run == "SIGINT" else signal.SIGTERM)
                    open_conns = conns
                self.ends(b, start=t)
                if flood:
                    flood.stop()
                for i, c in enumerate(open_conns):
                    self.assertTrue(sees_end(c), f"socket {i} saw no end")
                self.assertNotIn("^ERROR", b.out)
                self.assertEqual(self.sessions(b, "RAW"), ["00", "01", "02"])

    def test_nothing_listening(self):
        port = free_port()
        refused = report(CONNECT_CONTEXT, errno.ECONNREFUSED)
        head = f":: connecting to server ({HOST}:{port})\n"
        cases = [([], head + refused), (["-q"], head + ":: connect(0) " + refused)]
        for args, expected in cases:
            with self.subTest(args=args):
                p = self.pty()
                b = self.start(HOST, port, "-c", 2, "-f", p.path, *args)
                self.ends(b, limit=3.0, code=1)  # a run that could not start
                self.assertEqual(b.out, serial_line(p.path) + expected)

    def test_quiet_run_prints_no_session_lines(self):
        srv = self.server()
        p = self.pty()
        port = srv.getsockname()[1]
        b = self.start(HOST, port, "-q", "-f", p.path)
        (c,), _ = self.accept(srv, 1)
        c.sendall(b"to serial")
        self.assertEqual(p.read_exactly(9, 5), b"to serial")
        # the serial side is read once the connection is made
        time.sleep(0.2)
        p.write(b"to network")
        self.assertEqual(recv_exactly(c, 10, 5), b"to network")
        c.close()
        self.ends(b)
        self.assertEqual(b.out, serial_line(p.path) + f":: connecting to server ({HOST}:{port})\n")

    def test_a_stop_while_a_connect_waits_is_quiet(self):
        # A listener whose queue is full drops further SYNs: the bridge's
        # connect waits for its retries until the stop comes.
        srv = socket.socket()
        self.addCleanup(srv.close)
        srv.bind((HOST, 0))
        srv.listen(0)
        fillers = []
        for _ in range(2):
            f = socket.socket()
            self.addCleanup(f.close)
            f.setblocking(False)
            f.connect_ex(srv.getsockname())
            fillers.append(f)
        time.sleep(0.2)
        p = self.pty()
        b = self.start(HOST, srv.getsockname()[1], "-f", p.path)
        self.assertTrue(b.wait_for(":: connecting to server"), b.out)
        time.sleep(0.5)
        self.assertIsNone(b.proc.poll(), "the connect did not wait:\n" + b.out)
        t = time.monotonic()
        b.proc.send_signal(signal.SIGTERM)
        self.ends(b, start=t)
        self.assertNotIn("^ERROR", b.out)
        self.assertNotIn("connect(", b.out)

    def test_udp_client(self):
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(peer.close)
        peer.bind((HOST, 0))
        peer.settimeout(5)
        source = free_port_run(1, socket.SOCK_DGRAM)
        p = self.pty()
        b = self.start(HOST, peer.getsockname()[1], "-u", "-p", source, "-f", p.path)
        self.wait_working(b, 1)

        data = pattern(10_000, seed=40)
        p.write(data)
        got = bytearray()
        while len(got) < len(data):
            dgram, addr = peer.recvfrom(65536)
            self.assertEqual(addr, (HOST, source))
            self.assertLessEqual(len(dgram), 1472)
            got += dgram
        self.assertEqual(bytes(got), data)

        # An empty datagram carries nothing and ends nothing.
        sizes = [1, 0, 1000, 0, 1472, 7]
        dgrams = [pattern(n, seed=50 + n) for n in sizes]
        for d in dgrams:
            peer.sendto(d, (HOST, source))
        self.assertEqual(p.read_exactly(sum(sizes), 5), b"".join(dgrams))
        self.assertIsNone(b.proc.poll(), "an empty datagram ended the run:\n" + b.out)
        p.write(b"still here")
        self.assertEqual(peer.recvfrom(100), (b"still here", (HOST, source)))

        t = time.monotonic()
        b.proc.send_signal(signal.SIGTERM)
        self.ends(b, start=t)
        self.assertEqual(self.sessions(b, "UDP"), ["00"])


if __name__ == "__main__":
    unittest.main()
