#!/usr/bin/python3
"""End-to-end tests of the plain server: the real bridge binary listens on
127.0.0.1 (TCP or UDP) with a pseudo-terminal as its serial port, and real
sockets act as clients."""
import hashlib
import os
import re
import resource
import select
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import DETECT, Bridge, Pty, connect, free_port, open_fds, pattern, recv_exactly, wait_until  # noqa: E402

# Tests that tell "at once" from "after the detection window" give the
# window this many milliseconds, so that "at once" can be as loose as
# AT_ONCE seconds on a slow build or a busy machine.
LONG_DETECT_MS = 2500
AT_ONCE = 1.0
# The bridge gives up on a client that takes no bytes for this long.
STALL = 5.0
MAX_TASKS = 31
SYN_RE = re.compile(r"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  "
                    r"active (\d\d)/(\d\d)  so (\d+)  (RAW\n)?")
FIN_RE = re.compile(r":: server_(\d\d)\.fin  active (\d\d)/(\d\d)  so (\d+)\n")
TLS_HELLO = bytes([0x16, 0x03, 0x01, 0x00, 0x10, 0x01])


def readable(fd_or_sock, timeout):
    r, _, _ = select.select([fd_or_sock], [], [], timeout)
    return bool(r)


class Feeder(threading.Thread):
    """Writes data into the pty master without ever blocking for good: it
    gives up at the deadline or when stopped. With loop=True it repeats the
    data until stopped."""

    def __init__(self, pty, data, timeout=30.0, loop=False):
        super().__init__(daemon=True)
        self.fd, self.data, self.loop = pty.master, memoryview(data), loop
        self.deadline = time.monotonic() + timeout
        self.stopped = threading.Event()
        self.written = 0
        self.start()

    def run(self):
        view = self.data
        while not self.stopped.is_set() and time.monotonic() < self.deadline:
            if not view:
                if not self.loop:
                    return
                view = self.data
            _, w, _ = select.select([], [self.fd], [], 0.1)
            if not w:
                continue
            try:
                n = os.write(self.fd, view[:65536])
            except BlockingIOError:
                continue
            except OSError:
                return
            view = view[n:]
            self.written += n

    def finish(self, timeout):
        self.join(timeout)
        return not self.is_alive() and self.written == len(self.data)

    def stop(self):
        self.stopped.set()
        self.join(5)


class Collector(threading.Thread):
    """Reads one socket until it has `size` bytes, the data ends with
    `until`, the peer closes, or the time runs out."""

    def __init__(self, sock, size=None, until=None, timeout=30.0):
        super().__init__(daemon=True)
        self.sock, self.size, self.until = sock, size, until
        self.deadline = time.monotonic() + timeout
        self.data = bytearray()
        self.eof = False
        self.start()

    def done(self):
        if self.size is not None and len(self.data) >= self.size:
            return True
        return self.until is not None and self.data.endswith(self.until)

    def run(self):
        while not self.done():
            left = self.deadline - time.monotonic()
            if left <= 0:
                return
            self.sock.settimeout(min(left, 0.5))
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                self.eof = True
                return
            if not chunk:
                self.eof = True
                return
            self.data += chunk

    def result(self, timeout):
        self.join(timeout)
        return bytes(self.data)


def describe_mismatch(got, want):
    if got == want:
        return "equal"
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return "got %d bytes, want %d, first difference at %d" % (len(got), len(want), first)


class ServerTest(unittest.TestCase):
    """Starts one bridge per test and cleans up everything it made."""

    # The detection window (-D) in milliseconds, None for the bridge's own:
    # a browser may open its request late on a busy machine.
    DETECT_MS = None

    def detect_seconds(self):
        """How long a new connection may take to show its kind here."""
        return (self.DETECT_MS or 500) / 1000

    def start(self, *options, udp=False, **popen):
        self.feeders = []
        self.pty = Pty()
        os.set_blocking(self.pty.master, False)
        self.addCleanup(self.pty.close)
        self.port = free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        args = ["-u"] if udp else []
        if self.DETECT_MS:
            args += ["-D", self.DETECT_MS]
        self.bridge = Bridge(*args, "-lp", self.port, "-s", "127.0.0.1", "-f", self.pty.path,
                             *options, **popen)
        self.addCleanup(self.bridge.proc.stderr.close)
        self.addCleanup(self.bridge.proc.stdout.close)
        self.addCleanup(self.bridge.stop)
        ready = "UDP" if udp else ":: waiting for client connection..."
        self.assertTrue(self.bridge.wait_for(ready, 5), self.bridge.out)
        return self.bridge

    def client(self, rcvbuf=None):
        if rcvbuf is None:
            s = connect(self.port)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
        self.addCleanup(s.close)
        return s

    def syn_lines(self):
        return {int(m.group(1)): m for m in SYN_RE.finditer(self.bridge.out)}

    def wait_syn(self, socks, timeout=5.0):
        """Waits for the SYN line of every socket; returns them by socket."""
        ports = [s.getsockname()[1] for s in socks]
        ok = wait_until(lambda: all(p in self.syn_lines() for p in ports), timeout)
        self.assertTrue(ok, "no SYN line for some of %s:\n%s" % (ports, self.bridge.out))
        lines = self.syn_lines()
        return [lines[p] for p in ports]

    def serving_clients(self, n, **kw):
        socks = [self.client(**kw) for _ in range(n)]
        self.wait_syn(socks)
        time.sleep(DETECT)
        return socks

    def fins(self):
        return FIN_RE.findall(self.bridge.out)

    def wait_fin(self, task_id, timeout):
        tag = ":: server_%s.fin" % task_id
        return wait_until(lambda: tag in self.bridge.out, timeout)

    def feed(self, data, timeout=30.0, loop=False):
        """Starts writing data into the pty; stopped before the pty closes,
        as its fd number could be reused by the next test's pty."""
        feeder = Feeder(self.pty, data, timeout, loop)
        self.addCleanup(feeder.stop)
        self.feeders.append(feeder)
        return feeder

    def pty_read(self, n, timeout=10.0):
        return self.pty.read_exactly(n, timeout)

    def pty_silent(self, timeout):
        return not readable(self.pty.master, timeout)

    def close_pty_and_exit(self, timeout=2.0):
        for feeder in self.feeders:
            feeder.stop()
        os.close(self.pty.master)
        self.pty.master = -1
        return self.bridge.wait_exit(timeout)


class TcpDataPaths(ServerTest):

    def test_fan_out_reaches_every_client_whole_and_in_order(self):
        self.start()
        socks = self.serving_clients(3)
        data = pattern(6 << 20, seed=11)
        readers = [Collector(s, size=len(data), timeout=60) for s in socks]
        feeder = self.feed(data, timeout=60)
        self.assertTrue(feeder.finish(60), "pty write stalled at %d" % feeder.written)
        want = hashlib.sha256(data).hexdigest()
        for i, r in enumerate(readers):
            got = r.result(60)
            self.assertEqual(hashlib.sha256(got).hexdigest(), want,
                             "client %d: %s" % (i, describe_mismatch(got, data)))

    def test_client_bytes_go_to_the_pty_and_to_other_clients_never_back(self):
        payload = pattern(300_000, seed=12)
        marker = b"<<serial-end>>"
        for name, options, forwarded in (("forward", (), True), ("no-forward", ("-N",), False)):
            with self.subTest(name):
                self.start(*options)
                sender, *others = self.serving_clients(3)
                readers = [Collector(s, until=marker, timeout=30) for s in (sender, *others)]
                threading.Thread(target=sender.sendall, args=(payload,), daemon=True).start()
                got = self.pty_read(len(payload), 20)
                self.assertTrue(got == payload, describe_mismatch(got, payload))
                # Forwarding finishes right after the serial write; then the
                # pty's own bytes follow on every connection.
                time.sleep(0.3)
                feeder = self.feed(marker)
                self.assertTrue(feeder.finish(5))
                results = [r.result(30) for r in readers]
                self.assertEqual(results[0], marker, "the sender got bytes back")
                want = payload + marker if forwarded else marker
                for i, got in enumerate(results[1:], 1):
                    self.assertTrue(got == want, "client %d: %s" % (i, describe_mismatch(got, want)))
                self.assertEqual(self.close_pty_and_exit(), 0)

    def test_packet_length_one_still_carries_every_byte(self):
        bridge = self.start("-L", "1")
        self.assertIn("!! K_SOCKET::config()  packet length raised to: 2\n\n", bridge.out)
        s, = self.serving_clients(1)
        up = pattern(3000, seed=19)
        s.sendall(up)
        got = self.pty_read(len(up), 10)
        self.assertTrue(got == up, describe_mismatch(got, up))
        down = pattern(3000, seed=20)
        self.assertTrue(self.feed(down).finish(10))
        self.assertEqual(recv_exactly(s, len(down), 10), down)
        self.assertEqual(self.fins(), [], bridge.out)

    def test_31_clients_served_and_the_32nd_waits_until_one_leaves(self):
        self.start()
        socks = [self.client() for _ in range(MAX_TASKS)]
        lines = self.wait_syn(socks, timeout=10)
        self.assertEqual(sorted(int(m.group(2)) for m in lines), list(range(MAX_TASKS)),
                         "each session has its own task")
        time.sleep(DETECT)
        extra = self.client()  # lands in the listen backlog
        first = pattern(3000, seed=13)
        self.assertTrue(self.feed(first).finish(5))
        for i, s in enumerate(socks):
            self.assertEqual(recv_exactly(s, len(first), 5), first, "client %d" % i)
        self.assertFalse(readable(extra, 0.5), "a client beyond 31 got data")
        self.assertEqual(self.bridge.count(":: SYN from"), MAX_TASKS, self.bridge.out)

        socks[0].close()
        line = self.wait_syn([extra])[0]
        self.assertIn(":: server_%s.fin" % lines[0].group(2), self.bridge.out)
        time.sleep(DETECT)
        second = pattern(3000, seed=14)
        self.assertTrue(self.feed(second).finish(5))
        self.assertEqual(recv_exactly(extra, len(second), 5), second,
                         "the 32nd client, served by task %s" % line.group(2))
        for i, s in enumerate(socks[1:], 1):
            self.assertEqual(recv_exactly(s, len(second), 5), second, "client %d" % i)

    def test_client_leaving_mid_transfer_ends_only_its_session(self):
        self.start()
        socks = self.serving_clients(3)
        leaver_task = self.syn_lines()[socks[2].getsockname()[1]].group(2)
        data = pattern(5 << 20, seed=15)
        readers = [Collector(s, size=len(data), timeout=60) for s in socks[:2]]
        feeder = self.feed(data, timeout=60)
        self.assertEqual(len(recv_exactly(socks[2], 200_000, 10)), 200_000)
        socks[2].close()
        self.assertTrue(self.wait_fin(leaver_task, 5), self.bridge.out)
        self.assertTrue(feeder.finish(60), "pty write stalled at %d" % feeder.written)
        for i, r in enumerate(readers):
            got = r.result(60)
            self.assertTrue(got == data, "client %d: %s" % (i, describe_mismatch(got, data)))
        self.assertIsNone(self.bridge.proc.poll(), "the run ended with one session")
        self.assertEqual(len(self.fins()), 1, self.bridge.out)

    def test_one_stalled_client_is_dropped_and_does_not_hold_the_others(self):
        self.start()
        readers_socks = [self.client(), self.client()]
        stalled = self.client(rcvbuf=4096)
        self.wait_syn(readers_socks + [stalled])
        time.sleep(DETECT)
        stalled_task = self.syn_lines()[stalled.getsockname()[1]].group(2)
        # More than the kernel's socket buffers and the output queue hold.
        data = pattern(24 << 20, seed=16)
        readers = [Collector(s, size=len(data), timeout=60) for s in readers_socks]
        started = time.monotonic()
        feeder = self.feed(data, timeout=60)
        self.assertTrue(self.wait_fin(stalled_task, 30), self.bridge.out)
        dropped_after = time.monotonic() - started
        self.assertIn("output queue over its limit", self.bridge.out)
        self.assertTrue(feeder.finish(60), "pty write stalled at %d" % feeder.written)
        for i, r in enumerate(readers):
            got = r.result(60)
            self.assertTrue(got == data, "client %d: %s" % (i, describe_mismatch(got, data)))
        # The run goes on with the two others.
        self.assertIsNone(self.bridge.proc.poll())
        tail = b"still running"
        self.assertTrue(self.feed(tail).finish(5))
        for s in readers_socks:
            self.assertEqual(recv_exactly(s, len(tail), 5), tail)
        self.assertEqual(self.close_pty_and_exit(), 0)
        self.assertLess(dropped_after, STALL,
                        "the stalled client held every session for %.1f s" % dropped_after)


class TcpEnding(ServerTest):

    def test_pty_closing_ends_every_session_and_the_run(self):
        self.start()
        socks = self.serving_clients(3)
        head = b"before the end"
        self.assertTrue(self.feed(head).finish(5))
        for s in socks:
            self.assertEqual(recv_exactly(s, len(head), 5), head)
        started = time.monotonic()
        self.assertEqual(self.close_pty_and_exit(2.0), 0, self.bridge.out)
        for i, s in enumerate(socks):
            s.settimeout(max(0.1, started + 2.0 - time.monotonic()))
            try:
                rest = s.recv(100)
            except ConnectionResetError:
                rest = b""
            self.assertEqual(rest, b"", "client %d: no EOF" % i)
        self.assertEqual(len(self.fins()), 3, self.bridge.out)

    def test_sigterm_under_full_load_ends_cleanly(self):
        self.start()
        socks = self.serving_clients(4)
        readers = [Collector(s, size=1 << 40, timeout=20) for s in socks]
        feeder = self.feed(pattern(1 << 20, seed=17), timeout=20, loop=True)
        self.addCleanup(feeder.stop)
        self.assertTrue(wait_until(lambda: all(len(r.data) > 1 << 20 for r in readers), 10),
                        "the stream did not reach every client")
        self.bridge.proc.send_signal(signal.SIGTERM)
        code = self.bridge.wait_exit(3.0)
        self.assertEqual(code, 0, "exit code %r\n%s" % (code, self.bridge.out))
        feeder.stop()


class TlsDetection(ServerTest):
    DETECT_MS = LONG_DETECT_MS

    def test_tls_hello_without_certificate_is_dropped_short_starts_are_raw(self):
        self.start("-N")
        cases = (
            # first bytes, dropped at once
            ("client hello header", TLS_HELLO + bytes(16), True),
            ("three bytes of a hello", TLS_HELLO[:3], False),
            ("five bytes of a hello", TLS_HELLO[:5], False),
            ("handshake record, not a hello", TLS_HELLO[:5] + b"\x02", False),
            ("other record type", b"\x17" + TLS_HELLO[1:], False),
        )
        for name, first, dropped in cases:
            with self.subTest(name):
                s = self.client()
                s.sendall(first)
                if dropped:
                    started = time.monotonic()
                    try:
                        rest = s.recv(100)
                    except ConnectionResetError:
                        rest = b""
                    self.assertEqual(rest, b"")
                    self.assertLess(time.monotonic() - started, AT_ONCE, "not dropped at once")
                    line = self.wait_syn([s])[0]
                    self.assertIsNone(line.group(6), "a dropped session was served")
                    self.assertTrue(self.wait_fin(line.group(2), 2), self.bridge.out)
                    self.assertTrue(self.pty_silent(0.3), "a dropped client's bytes reached the pty")
                else:
                    line = self.wait_syn([s])[0]
                    self.assertTrue(wait_until(lambda: self.syn_lines()[
                        s.getsockname()[1]].group(6), self.detect_seconds() + 2),
                        "not served as RAW:\n" + self.bridge.out)
                    more = b"\x00\x10\x01 and the rest"
                    s.sendall(more)
                    got = self.pty_read(len(first + more), 5)
                    self.assertEqual(got, first + more)
                    self.assertTrue(self.feed(b"reply").finish(5))
                    self.assertEqual(recv_exactly(s, 5, 5), b"reply")
                    s.close()
                    self.assertTrue(self.wait_fin(line.group(2), 2), self.bridge.out)
                    time.sleep(0.1)
                    # The next case starts with a clean slate on the pty.
                    self.assertTrue(self.pty_silent(0.05))
        self.assertIsNone(self.bridge.proc.poll())


class AcceptFailures(ServerTest):

    def test_out_of_descriptors_the_server_waits_and_serves_again(self):
        # What the bridge holds when it waits for clients, and room for three
        # more: the fourth client cannot be accepted.
        fds = open_fds(self.start().proc.pid)
        self.bridge.stop()
        limit = (fds + 3, fds + 3)
        bridge = self.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit))
        first = [self.client() for _ in range(3)]
        self.wait_syn(first)
        waiting = [self.client() for _ in range(3)]
        self.assertTrue(bridge.wait_for("Too many open files", 5), bridge.out)
        time.sleep(0.5)  # every task has tried and failed by now
        self.assertEqual(bridge.count("^ERROR"), 1, bridge.out)
        self.assertEqual(bridge.count("accepting again every"), 1, bridge.out)
        self.assertIsNone(bridge.proc.poll(), "the server stopped:\n" + bridge.out)

        for c in first:
            c.close()
        self.wait_syn(waiting)
        time.sleep(DETECT)
        data = pattern(5000, seed=23)
        self.assertTrue(self.feed(data).finish(5))
        for i, c in enumerate(waiting):
            self.assertEqual(recv_exactly(c, len(data), 5), data, "client %d" % i)
        self.assertEqual(bridge.count("^ERROR"), 1, bridge.out)
        self.assertEqual(self.close_pty_and_exit(), 0, bridge.out)


class ConsoleOutput(ServerTest):

    def test_echo_print_once_and_quiet(self):
        # options, serial bytes echoed, first packet printed, later packet
        # printed, SYN and fin lines shown
        cases = (
            ((), False, False, False, True),
            (("-e",), True, False, False, True),
            (("-P",), False, True, True, True),
            (("-O",), False, True, False, True),
            (("-q",), False, False, False, False),
            (("-e", "-P", "-q"), False, False, False, False),
            (("-q", "-O"), False, True, False, False),
        )
        for options, echo, print_first, print_later, messages in cases:
            with self.subTest(" ".join(options) or "defaults"):
                bridge = self.start(*options)
                s = self.client()
                net_first, serial, net_later = b"NET-FIRST-PACKET", b"SERIAL-BYTES-OUT", b"NET-LATER-PACKET"
                s.sendall(net_first)
                self.assertEqual(self.pty_read(len(net_first), 5), net_first)
                self.assertTrue(self.feed(serial).finish(5))
                self.assertEqual(recv_exactly(s, len(serial), 5), serial)
                s.sendall(net_later)
                self.assertEqual(self.pty_read(len(net_later), 5), net_later)
                self.assertEqual(self.close_pty_and_exit(), 0, bridge.out)
                out, err = bridge.out, bridge.err_bytes
                self.assertIn(":: bind(127.0.0.1:%d)  RAW  max connections: 31\n" % self.port, out)
                self.assertIn(":: waiting for client connection...\n", out)
                self.assertEqual(serial in err, echo, err)
                self.assertEqual(net_first in err, print_first, err)
                self.assertEqual(net_later in err, print_later, err)
                syn = SYN_RE.search(out)
                fin = FIN_RE.search(out)
                if messages:
                    self.assertIsNotNone(syn, out)
                    self.assertEqual(int(syn.group(1)), s.getsockname()[1])
                    self.assertEqual((syn.group(3), syn.group(4), syn.group(6)),
                                     ("01", "31", "RAW\n"), out)
                    self.assertIsNotNone(fin, out)
                    self.assertEqual((fin.group(1), fin.group(2), fin.group(4)),
                                     (syn.group(2), "00", syn.group(5)), out)
                else:
                    self.assertNotIn("SYN", out)
                    self.assertNotIn(".fin", out)
                self.assertNotIn(serial.decode(), out)
                self.assertNotIn("NET-", out)


class UdpServer(ServerTest):

    def udp_socket(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.bind(("127.0.0.1", 0))
        u.settimeout(5)
        return u

    def test_first_datagram_makes_the_peer_and_replies_follow_the_latest(self):
        bridge = self.start(udp=True)
        self.assertIn(":: bind(127.0.0.1:%d)  UDP" % self.port, bridge.out)
        first, second = self.udp_socket(), self.udp_socket()
        target = ("127.0.0.1", self.port)

        first.sendto(b"hello from one", target)
        syn = "\r:: SYN from 127.0.0.1:%d  UDP\n" % first.getsockname()[1]
        self.assertTrue(bridge.wait_for(syn, 5), bridge.out)
        self.assertEqual(self.pty_read(14, 5), b"hello from one")
        self.assertTrue(self.feed(b"reply one").finish(5))
        self.assertEqual(first.recvfrom(100), (b"reply one", target))

        second.sendto(b"hello from two", target)
        self.assertEqual(self.pty_read(14, 5), b"hello from two")
        self.assertTrue(self.feed(b"reply two").finish(5))
        self.assertEqual(second.recvfrom(100), (b"reply two", target))
        self.assertFalse(readable(first, 0.3), "the former peer still gets the replies")

        first.sendto(b"back to one", target)
        self.assertEqual(self.pty_read(11, 5), b"back to one")
        self.assertTrue(self.feed(b"reply three").finish(5))
        self.assertEqual(first.recvfrom(100), (b"reply three", target))
        self.assertFalse(readable(second, 0.3))
        self.assertEqual(bridge.count(":: SYN from"), 1, bridge.out)
        self.assertEqual(self.close_pty_and_exit(), 0, bridge.out)

    def test_every_datagram_is_data_whatever_it_starts_with(self):
        bridge = self.start(udp=True)
        u = self.udp_socket()
        target = ("127.0.0.1", self.port)
        # A first datagram that looks like a TLS hello, empty datagrams and an
        # HTTP request are data like any other; an empty one carries nothing.
        dgrams = [TLS_HELLO + b" and more", b"", b"GET / HTTP/1.1\r\n\r\n", b"", b"last"]
        for d in dgrams:
            u.sendto(d, target)
        want = b"".join(dgrams)
        got = self.pty_read(len(want), 5)
        self.assertEqual(got, want)
        self.assertTrue(self.feed(b"reply").finish(5))
        self.assertEqual(u.recvfrom(100), (b"reply", target))
        time.sleep(0.3)
        self.assertEqual(bridge.count(":: SYN from"), 1, bridge.out[:2000])
        self.assertNotIn(".fin", bridge.out[:2000])
        self.assertEqual(self.close_pty_and_exit(), 0, bridge.out[:2000])

    def test_replies_follow_the_peer_address_and_port(self):
        bridge = self.start(udp=True)
        first = self.udp_socket()
        second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(second.close)
        second.settimeout(5)
        try:
            # the same port on another loopback address
            second.bind(("127.0.0.2", first.getsockname()[1]))
        except OSError as e:
            self.skipTest("no second loopback address: %s" % e)
        target = ("127.0.0.1", self.port)
        for name, sock, other in (("first", first, second), ("second", second, first)):
            sock.sendto(b"from " + name.encode(), target)
            self.assertEqual(self.pty_read(len(name) + 5, 5), b"from " + name.encode())
            self.assertTrue(self.feed(b"to " + name.encode()).finish(5))
            self.assertEqual(sock.recvfrom(100), (b"to " + name.encode(), target))
            self.assertFalse(readable(other, 0.3), "the reply to %s went elsewhere" % name)
        self.assertEqual(self.close_pty_and_exit(), 0, bridge.out)


if __name__ == "__main__":
    unittest.main()
