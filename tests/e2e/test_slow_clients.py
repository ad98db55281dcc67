#!/usr/bin/python3
"""End-to-end tests of slow clients: with a pseudo-terminal as the serial
port writing a steady stream, clients that never read, read slowly, or
reconnect each time they are dropped sit beside fast readers. The fast
readers must get every byte, in order and without a long gap; the slow ones
are ended by the limit each case expects; and what another client sends still
reaches the serial port at once."""
import hashlib
import os
import re
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import (DETECT, Bridge, Flood, Pty, connect, free_port, pattern, recv_exactly, sanitizer,  # noqa: E402
                    wait_until)

# The longest gap a fast reader may see while the source writes: about
# 100 ms on an idle machine; wider here, as the tests share two cores with
# other tests. A client that holds the others up makes gaps of seconds.
GAP_BOUND = 1.0
STALL = 5.0           # a queue that makes no progress for this long ends its session
QUEUE_LIMIT_LINE = re.compile(r"!! send\((\d+)\)  output queue over its limit of \d+ bytes")
STALL_LINE = re.compile(r"!! send\((\d+)\)  no byte taken for \d+ ms")


def drain(sock, stop):
    """Reads sock and drops the bytes until stop is set."""
    sock.settimeout(0.1)
    while not stop.is_set():
        try:
            if not sock.recv(1 << 20):
                return
        except socket.timeout:
            pass


def rss(pid):
    """The resident memory of a process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmRSS for %d" % pid)


class Source(threading.Thread):
    """Writes `total` bytes of a pattern into the pty master at about `rate`
    bytes a second, in 64 KiB pieces, never blocking for long."""

    def __init__(self, pty, total, rate):
        super().__init__(daemon=True)
        self.fd, self.data, self.rate = pty.master, pattern(total, seed=77), rate
        self.written = 0
        self.done = threading.Event()
        self.stop_flag = threading.Event()
        self.start()

    def run(self):
        os.set_blocking(self.fd, False)
        t0 = time.monotonic()
        view = memoryview(self.data)
        while self.written < len(self.data) and not self.stop_flag.is_set():
            ahead = self.written - (time.monotonic() - t0) * self.rate
            if ahead > 0:
                time.sleep(min(0.05, ahead / self.rate))
                continue
            _, w, _ = select.select([], [self.fd], [], 0.05)
            if not w:
                continue
            try:
                self.written += os.write(self.fd, view[self.written:self.written + 65536])
            except BlockingIOError:
                pass
        self.done.set()

    def stop(self):
        self.stop_flag.set()
        self.join(5)


class Reader(threading.Thread):
    """Reads a socket until `size` bytes, noting the longest gap between
    arrivals while the source still wrote. With `rate`, reads no faster
    than that many bytes a second (a slow client)."""

    def __init__(self, sock, size, source, rate=None):
        super().__init__(daemon=True)
        self.sock, self.size, self.source, self.rate = sock, size, source, rate
        self.data = bytearray()
        self.longest_gap = 0.0
        self.ended = False
        self.start()

    def run(self):
        self.sock.settimeout(0.2)
        t0 = last = time.monotonic()
        while len(self.data) < self.size and time.monotonic() - t0 < 60:
            if self.rate and len(self.data) > (time.monotonic() - t0) * self.rate:
                time.sleep(0.01)
                continue
            try:
                chunk = self.sock.recv(4096 if self.rate else 1 << 20)
            except socket.timeout:
                chunk = None
            except OSError:
                chunk = b""
            now = time.monotonic()
            if chunk == b"":
                self.ended = True
                return
            if chunk:
                self.data += chunk
                if not self.source.done.is_set():
                    self.longest_gap = max(self.longest_gap, now - last)
                last = now
            elif self.source.done.is_set():
                last = now


class Staller(threading.Thread):
    """Connects and never reads; with `reconnect`, connects again each time
    the bridge drops it. Counts the drops."""

    def __init__(self, port, reconnect, stop):
        super().__init__(daemon=True)
        self.port, self.reconnect, self.stop_flag = port, reconnect, stop
        self.drops = 0
        self.start()

    def run(self):
        while not self.stop_flag.is_set():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.connect(("127.0.0.1", self.port))
                if not self.wait_dropped(s):
                    return
                self.drops += 1
            finally:
                s.close()
            if not self.reconnect:
                return

    def wait_dropped(self, s):
        """Sees the end without taking the data: a reset, or a hang-up."""
        poller = select.poll()
        poller.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        while not self.stop_flag.is_set():
            for _fd, ev in poller.poll(100):
                if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    return True
        return False


class SlowClients(unittest.TestCase):

    def start_bridge(self):
        self.pty = Pty()
        self.addCleanup(self.pty.close)
        self.port = free_port()
        b = Bridge("-lp", self.port, "-s", "127.0.0.1", "-f", self.pty.path)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
        return b

    def serial_latency(self, sender, marker):
        """Sends a marker from a client and times its arrival at the pty."""
        t0 = time.monotonic()
        sender.sendall(marker)
        got = b""
        while marker not in got and time.monotonic() - t0 < 10:
            r, _, _ = select.select([self.pty.master], [], [], 0.1)
            if r:
                got += os.read(self.pty.master, 65536)
        self.assertIn(marker, got, "a client's bytes never reached the serial port")
        return time.monotonic() - t0

    def test_slow_clients_hold_up_no_one(self):
        mib = 1 << 20
        # name, never-readers, reconnecting stallers, slow readers (bytes/s),
        # source bytes and rate, the line that must end the slow ones
        cases = [
            ("one never reads", 1, 0, [], 40 * mib, 8 * mib, QUEUE_LIMIT_LINE),
            ("four never read", 4, 0, [], 40 * mib, 8 * mib, QUEUE_LIMIT_LINE),
            ("one reconnects each time it is dropped", 0, 1, [], 48 * mib, 8 * mib,
             QUEUE_LIMIT_LINE),
            ("one reads slowly at a steady rate", 0, 0, [256 * 1024], 40 * mib, 8 * mib,
             QUEUE_LIMIT_LINE),
            # More than the kernel's socket buffers take for a client that
            # never reads (about 3 MB here), less than they and its queue do.
            ("one never reads, the stream is thin", 1, 0, [], 5 * mib, 512 * 1024, STALL_LINE),
        ]
        for name, never, reconnecting, slow_rates, total, rate, line in cases:
            with self.subTest(name):
                self.run_case(never, reconnecting, slow_rates, total, rate, line)

    def run_case(self, never, reconnecting, slow_rates, total, rate, line):
        b = self.start_bridge()
        fast = [connect(self.port, timeout=5) for _ in range(2)]
        for s in fast:
            self.addCleanup(s.close)
        slow = [connect(self.port, timeout=5) for _ in slow_rates]
        for s in slow:
            self.addCleanup(s.close)
        stop = threading.Event()
        self.addCleanup(stop.set)
        stallers = [Staller(self.port, False, stop) for _ in range(never)]
        stallers += [Staller(self.port, True, stop) for _ in range(reconnecting)]
        n = 2 + len(slow) + len(stallers)
        self.assertTrue(wait_until(lambda: b.count(":: SYN from") >= n, 5), b.out)
        time.sleep(DETECT)

        source = Source(self.pty, total, rate)
        self.addCleanup(source.stop)
        # The first fast reader also sends: the other gets its bytes too.
        marker = b"<from a client %d>" % time.monotonic_ns()
        readers = [Reader(fast[0], total, source), Reader(fast[1], total + len(marker), source)]
        slow_readers = [Reader(s, total, source, r) for s, r in zip(slow, slow_rates)]
        time.sleep(1.0)
        latency = self.serial_latency(fast[0], marker)
        source.join(60)
        self.assertTrue(source.done.is_set())
        for r in readers:
            r.join(30)
        stop_wait = STALL + 3 if line is STALL_LINE else 5
        ended = len(slow) + never + reconnecting
        self.assertTrue(wait_until(lambda: len(line.findall(b.out)) >= ended, stop_wait),
                        "the slow clients were not ended by the expected limit:\n" + b.out)
        stop.set()

        for i, r in enumerate(readers):
            got = bytes(r.data).replace(marker, b"", 1) if i else bytes(r.data)
            self.assertEqual(len(got), total, "fast reader %d" % i)
            self.assertTrue(got == source.data, "fast reader %d got other bytes" % i)
            self.assertLess(r.longest_gap, GAP_BOUND,
                            "fast reader %d waited %.2f s" % (i, r.longest_gap))
        for r in slow_readers:
            r.join(10)
            self.assertTrue(r.ended, "the slow reader was not ended")
            got = bytes(r.data).replace(marker, b"", 1)
            self.assertTrue(source.data.startswith(got), "the slow reader got other bytes")
        for s in stallers:
            s.join(10)
        if reconnecting:
            self.assertGreaterEqual(stallers[-1].drops, 2, b.out)
        self.assertLess(latency, 1.0, "a client's bytes waited %.2f s for the serial port" % latency)
        self.assertIsNone(b.proc.poll(), b.out)

    def test_thirty_one_queues_fill_and_drain(self):
        # Every client pauses now and then for longer than its socket buffers
        # last, so that all 31 queues fill and drain again, many times; the
        # reader then waits for the fastest of them. Every byte arrives.
        b = self.start_bridge()
        socks = [connect(self.port, timeout=5) for _ in range(31)]
        for s in socks:
            self.addCleanup(s.close)
            s.setblocking(False)
        self.assertTrue(wait_until(lambda: b.count(":: SYN from") >= 31, 10), b.out)
        time.sleep(DETECT)
        total = 10 << 20
        source = Source(self.pty, total, 6 << 20)
        self.addCleanup(source.stop)
        got = [bytearray() for _ in socks]
        deadline = time.monotonic() + 120
        next_pause = time.monotonic() + 0.5
        while any(len(g) < total for g in got) and time.monotonic() < deadline:
            if time.monotonic() > next_pause:
                time.sleep(1.0)
                next_pause = time.monotonic() + 0.5
            r, _, _ = select.select(socks, [], [], 0.2)
            for s in r:
                i = socks.index(s)
                try:
                    chunk = s.recv(1 << 20)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                self.assertTrue(chunk, "client %d was ended:\n%s" % (i, b.out[-1500:]))
                got[i] += chunk
        for i, g in enumerate(got):
            self.assertEqual(len(g), total, "client %d" % i)
            self.assertTrue(g == source.data, "client %d got other bytes" % i)
        self.assertNotIn("!! send(", b.out)

    def test_queue_memory_is_given_back_once_its_sessions_end(self):
        if sanitizer() == "thread":
            self.skipTest("ThreadSanitizer keeps a shadow of every byte the queues touched, "
                          "which giving their pages back does not free")
        b = self.start_bridge()
        base = rss(b.proc.pid)
        # One client takes every byte, so that the serial side keeps
        # flowing; thirty never read, until their queues are over the limit.
        reader = connect(self.port, timeout=5)
        self.addCleanup(reader.close)
        stallers = []
        for _ in range(30):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.port))
            stallers.append(s)
        self.assertTrue(wait_until(lambda: b.count(":: SYN from") >= 31, 5), b.out)
        time.sleep(DETECT)
        stop = threading.Event()
        self.addCleanup(stop.set)
        draining = threading.Thread(target=drain, args=(reader, stop), daemon=True)
        draining.start()
        flood = Flood(self.pty)
        self.addCleanup(flood.stop)

        def ended():
            return len(QUEUE_LIMIT_LINE.findall(b.out)) + len(STALL_LINE.findall(b.out))
        self.assertTrue(wait_until(lambda: ended() >= 30, STALL + 15),
                        "%d of 30 ended:\n%s" % (ended(), b.out[-3000:]))
        self.assertTrue(wait_until(lambda: b.count(".fin") >= 30, 5), b.out[-3000:])
        flood.stop()
        peak = rss(b.proc.pid)
        # A little for what the kernel and the allocator keep.
        given_back = wait_until(lambda: rss(b.proc.pid) < base + (30 << 20), 5)
        self.assertTrue(given_back, "resident %d MiB before the clients, %d MiB once they were "
                        "all ended (%d MiB at the end of the flood)"
                        % (base >> 20, rss(b.proc.pid) >> 20, peak >> 20))
        # The reader is served on.
        stop.set()
        draining.join(5)
        self.assertFalse(draining.is_alive())
        reader.settimeout(5)
        self.pty.write(b"end of the flood")
        tail = b""
        while not tail.endswith(b"end of the flood"):
            chunk = reader.recv(1 << 20)
            self.assertTrue(chunk, "the reader was ended:\n" + b.out[-3000:])
            tail = (tail + chunk)[-16:]


class BackPressure(unittest.TestCase):

    def run_bridge(self, *args):
        b = Bridge(*args)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        return b

    def test_a_lone_peer_that_pauses_gets_every_byte(self):
        # The one peer of the run stops reading for longer than any socket
        # buffer lasts; the serial side is then held back, not the peer
        # dropped.
        total = 48 << 20
        for mode in ("server", "client"):
            with self.subTest(mode):
                pty = Pty()
                self.addCleanup(pty.close)
                if mode == "server":
                    port = free_port()
                    b = self.run_bridge("-lp", port, "-s", "127.0.0.1", "-f", pty.path)
                    self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
                    peer = connect(port, timeout=5)
                    self.assertTrue(b.wait_for(":: SYN from", 5), b.out)
                    time.sleep(DETECT)
                else:
                    listener = socket.create_server(("127.0.0.1", 0))
                    self.addCleanup(listener.close)
                    listener.settimeout(5)
                    b = self.run_bridge("127.0.0.1", listener.getsockname()[1], "-f", pty.path)
                    peer, _ = listener.accept()
                    self.assertTrue(b.wait_for(".working", 5), b.out)
                self.addCleanup(peer.close)

                source = Source(pty, total, 1 << 40)
                self.addCleanup(source.stop)
                got = bytearray(recv_exactly(peer, 1 << 20, 10))
                time.sleep(3.5)
                got += recv_exactly(peer, total - len(got), 60)
                self.assertEqual(len(got), total, "%d of %d bytes:\n%s" % (len(got), total, b.out))
                self.assertTrue(source.done.wait(5), "the serial side stalled")
                self.assertEqual(hashlib.sha256(got).hexdigest(),
                                 hashlib.sha256(source.data).hexdigest(), "other bytes came")
                self.assertNotIn("!!", b.out)
                b.stop()


if __name__ == "__main__":
    unittest.main()
