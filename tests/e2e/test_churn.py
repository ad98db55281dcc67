#!/usr/bin/python3
"""End-to-end churn test: a bridge with few session slots, TLS and
WebSocket on, streams serial text without a pause while WebSocket clients
connect, read a little and reset their connections over and over, and plain
and TLS clients come and go beside them. Each new session must start clean:
whatever its slot held for the session before it is never sent to it."""
import os
import socket
import ssl
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tls  # noqa: E402
from bridge import recv_exactly  # noqa: E402
from test_tls import HOST, TlsServerTest, reset  # noqa: E402
from wsclient import read_response_head, upgrade_request  # noqa: E402

CHURN_SECONDS = 20.0
SLOTS = 3
# The serial stream: lines of printable ASCII, so that a plain client can
# tell a WebSocket frame header or a TLS record in what it gets (either has
# bytes from 0x80 up).
LINE = b"".join(bytes([33 + (i * 7 + j) % 94 for j in range(63)]) + b"\n" for i in range(64))
STREAM_BYTES = frozenset(LINE)
FIRST_BYTES = 512  # what each client checks of its stream


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


def show(data):
    return data[:48].hex(" ")


class Churner(threading.Thread):
    """Runs one kind of client over and over until stop is set or a client
    finds a fault; counts the clients it ran."""

    def __init__(self, port, kind, stop, faults):
        super().__init__(daemon=True)
        self.port, self.kind, self.stop_flag, self.faults = port, kind, stop, faults
        self.tls_context = test_tls.PKI.client_context()
        self.count = 0
        self.start()

    def run(self):
        while not self.stop_flag.is_set():
            try:
                fault = getattr(self, self.kind)()
            except (OSError, ssl.SSLError) as e:  # the bridge may be ending
                fault = None if self.stop_flag.is_set() else "%s: %r" % (self.kind, e)
            if fault is None:
                self.count += 1
                continue
            self.faults.append(fault)
            self.stop_flag.set()

    def connect(self):
        s = socket.create_connection((HOST, self.port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def websocket(self):
        """Upgrades, checks the first frames, reads a little more and
        resets the connection with the rest on its way."""
        s = self.connect()
        try:
            s.sendall(upgrade_request())
            got = read_response_head(s)
            end = got.find(b"\r\n\r\n")
            if not got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n") or end < 0:
                return "a WebSocket client got %r" % got[:200]
            got = got[end + 4:]
            got += recv_exactly(s, FIRST_BYTES - len(got), 5)
            fault = self.check_frames(got)
            if fault:
                return fault
            s.recv(4096)
        finally:
            reset(s)

    @staticmethod
    def check_frames(data):
        """The stream as text frames of the serial text (the last frame may
        be cut short); a fault's description, or None."""
        at = 0
        while at + 2 <= len(data):
            first, size = data[at], data[at + 1]
            head = 2
            if size == 126:
                size, head = int.from_bytes(data[at + 2:at + 4], "big"), 4
            elif size == 127:
                size, head = int.from_bytes(data[at + 2:at + 10], "big"), 10
            if first != 0x81 or data[at + 1] & 0x80:
                return "a WebSocket client got a frame header %s at byte %d: %s" % (
                    show(data[at:at + head]), at, show(data))
            payload = data[at + head:at + head + size]
            if not set(payload) <= STREAM_BYTES:
                return "a WebSocket client got other bytes in a frame at %d: %s" % (
                    at, show(data))
            at += head + size
        return None

    def plain(self):
        """A plain client: its first byte tells the bridge it is neither
        TLS nor WebSocket; what it gets is serial text only."""
        s = self.connect()
        try:
            s.sendall(b"x")
            got = recv_exactly(s, FIRST_BYTES, 5)
            if len(got) < FIRST_BYTES:
                return "a plain client got %d bytes" % len(got)
            if not set(got) <= STREAM_BYTES | {ord("x")}:
                return "a plain client got bytes of another session: %s" % show(got)
        finally:
            reset(s)

    def tls(self):
        """A TLS client: the handshake, then serial text."""
        try:
            s = self.tls_context.wrap_socket(self.connect(), server_hostname=HOST)
        except (ssl.SSLError, ConnectionError) as e:
            return "a TLS handshake failed: %r" % e
        try:
            got = recv_exactly(s, FIRST_BYTES, 5)
            if len(got) < FIRST_BYTES or not set(got) <= STREAM_BYTES | {ord("x")}:
                return "a TLS client got %d bytes: %s" % (len(got), show(got))
        finally:
            reset(s)


class SlotReuse(TlsServerTest):

    def test_a_new_session_never_gets_what_its_slot_held_before(self):
        self.start_with({"serbridge.pem": test_tls.PKI.server}, "-w", "-a", "-c", SLOTS, "-q")
        feeder = self.feed(LINE, timeout=CHURN_SECONDS + 30, loop=True)
        # The serial side's bytes that clients send are read away.
        stop = threading.Event()
        self.addCleanup(stop.set)

        def drain_pty():
            while not stop.is_set():
                self.pty_read(1 << 20, 0.1)
        threading.Thread(target=drain_pty, daemon=True).start()

        faults = []
        churners = [Churner(self.port, kind, stop, faults)
                    for kind in ("websocket", "websocket", "plain", "tls")]
        stop.wait(CHURN_SECONDS)
        stop.set()
        for c in churners:
            c.join(10)
        feeder.stop()
        counts = {kind: sum(c.count for c in churners if c.kind == kind)
                  for kind in ("websocket", "plain", "tls")}
        self.assertEqual(faults, [], "after %s clients:\n%s" % (counts, self.bridge.out[-2000:]))
        self.assertGreater(min(counts.values()), 0, counts)
        self.assertIsNone(self.bridge.proc.poll(), self.bridge.out[-2000:])


if __name__ == "__main__":
    unittest.main()
