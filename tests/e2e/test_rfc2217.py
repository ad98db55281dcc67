#!/usr/bin/python3
"""End-to-end tests of remote port control: the real bridge binary listens
on 127.0.0.1 with -R and a pseudo-terminal (or a pipe) as its serial port.
Its clients are Debian's python3-serial opening rfc2217://127.0.0.1:PORT,
the same over a TLS transport made by socat, a hand-written Telnet client
(plain and over Python's ssl) where the wire itself is under test, and RAW
and WebSocket clients beside them on the same port. Settings are read back
on the device with termios; what a pseudo-terminal cannot hold (modem
lines, data bits, the parity bit) is checked to be answered with the value
in force."""
import fcntl
import hashlib
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import DETECT, Bridge, connect, listening_on, free_port, pattern, recv_exactly, sees_end, wait_until  # noqa: E402
from telnetclient import (ANSWER, BINARY, COM_PORT, DO, FLOWCONTROL_RESUME,  # noqa: E402
                          FLOWCONTROL_SUSPEND, IAC, NOTIFY_LINESTATE, NOTIFY_MODEMSTATE,
                          PURGE_DATA, SB, SE, SET_BAUDRATE, SET_CONTROL, SET_DATASIZE,
                          SET_LINESTATE_MASK, SET_MODEMSTATE_MASK, SET_PARITY, SET_STOPSIZE,
                          SIGNATURE, WILL, TelnetClient, com_port_command, negotiation)
from test_server import Collector, ServerTest, describe_mismatch, readable  # noqa: E402
from wsclient import WsClient  # noqa: E402

# The bridge gives up on a client that takes no bytes for this long.
STALL = 5.0
TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2)
REFUSED_LINE = "\n!! server_%s  RFC 2217: %s refused by the device: %s in force\n"
NO_MODEM_LINES = ("RFC 2217: the serial device has no modem lines: "
                  "DTR and RTS are answered as asked\n")
NO_SETTINGS = "RFC 2217: the serial endpoint has no line settings: they are answered as asked\n"
KIND_RE = r":: SYN from 127\.0\.0\.1:%d  :: server_(\d\d)\.working  active \d\d/\d\d  so \d+  %s\n"


def every_byte_stream(n, seed):
    """n bytes that hold every byte value many times, 0xFF among them."""
    head = bytes(range(256)) * 4 + b"\xff" * 64
    return (head + pattern(n, seed))[:n]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def speed_of(fd):
    """The rate a tty runs at, any rate, as termios2 holds it."""
    buf = bytearray(44)
    fcntl.ioctl(fd, TCGETS2, buf)
    return struct.unpack_from("I", buf, 40)[0]


def read_all(port, n, timeout=120.0):
    """n bytes from a python3-serial port, whose single read gives up after
    its own timeout (python3-serial takes one byte at a time: a few MiB take
    seconds on a loaded machine)."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        out += port.read(n - len(out))
    return bytes(out)


def cflag_of(fd):
    return termios.tcgetattr(fd)[2]


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 in directory/serbridge.pem
    (as the bridge loads it); returns the certificate's path."""
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    bundle = os.path.join(directory, "serbridge.pem")
    with open(bundle, "wb") as out:
        for part in (cert, key):
            with open(part, "rb") as f:
                out.write(f.read())
    os.chmod(bundle, 0o600)
    return cert


class GatedRelay:
    """A TCP relay on 127.0.0.1 between one client and the bridge. What the
    client sends passes at once; what the bridge sends passes only while the
    gate is open, so a closed gate is a client that does not read. Its own
    buffers are small both ways, so that what the client has not taken
    waits in the bridge and not in the relay."""

    def __init__(self, bridge_port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.bridge_port = bridge_port
        self.gate = threading.Event()
        self.gate.set()
        self.stopped = threading.Event()
        self.socks, self.pumps = [], []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        self.listener.settimeout(10)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        upstream.connect(("127.0.0.1", self.bridge_port))
        self.socks = [client, upstream]
        for src, dst, gated in ((client, upstream, False), (upstream, client, True)):
            pump = threading.Thread(target=self._pump, args=(src, dst, gated), daemon=True)
            self.pumps.append(pump)
            pump.start()

    def _pump(self, src, dst, gated):
        # Both sockets stay blocking: a send to a slow reader waits for it.
        while not self.stopped.is_set():
            if gated and not self.gate.wait(0.2):
                continue
            if not readable(src, 0.2):
                continue
            try:
                data = src.recv(65536)
            except OSError:
                break
            if not data:
                break
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        """Stops the pumps before their sockets close: a pump still running
        could otherwise use a descriptor number that the next test reuses."""
        self.stopped.set()
        self.gate.set()
        self.acceptor.join(15)
        self.listener.close()
        for pump in self.pumps:
            pump.join(10)
        for sock in self.socks:
            sock.close()


class Rfc2217Test(ServerTest):
    """A bridge with remote port control on a pty, and its clients."""

    def start_telnet(self, *options, **popen):
        bridge = self.start("-R", *options, **popen)
        self.assertIn(" TELNET", bridge.out.split(":: bind(", 1)[1].split("\n", 1)[0])
        return bridge

    def open_serial(self, url_options="", **settings):
        url = "rfc2217://127.0.0.1:%d%s" % (self.port, url_options)
        s = serial.serial_for_url(url, timeout=10, **settings)
        self.addCleanup(s.close)
        return s

    def telnet(self, opened=True):
        """A hand-written client; opened: it has sent python3-serial's
        opening and heard the first modem-state notification."""
        client = TelnetClient(connect(self.port))
        self.addCleanup(client.close)
        if opened:
            client.open()
            self.assertIsNotNone(client.wait_message(NOTIFY_MODEMSTATE + ANSWER), self.bridge.out)
        return client

    def kind_of(self, sock_port, kind, timeout=5.0):
        pattern_ = KIND_RE % (sock_port, kind)
        self.assertTrue(wait_until(lambda: re.search(pattern_, self.bridge.out), timeout),
                        self.bridge.out)
        return re.search(pattern_, self.bridge.out).group(1)

    def device_gets(self, data, timeout=5.0):
        """The device receives exactly data (and nothing in its place)."""
        got = self.pty_read(len(data), timeout)
        self.assertEqual(got, data, describe_mismatch(got, data))

    def session_alive(self, s):
        """Data still passes both ways on a python3-serial session."""
        s.write(b"ping\xff")
        self.device_gets(b"ping\xff", 5)
        self.pty.write(b"pong\xff")
        self.assertEqual(s.read(5), b"pong\xff")


class PythonSerial(Rfc2217Test):

    def test_data_both_ways_byte_exact_with_every_byte_value(self):
        self.start_telnet()
        s = self.open_serial()
        self.kind_of(s._socket.getsockname()[1], "TELNET")
        # Runs of 0xFF longer than a serial read make chunks that escape to
        # twice their size.
        down = every_byte_stream(3 << 20, 1) + b"\xff" * (256 << 10) + b"end"
        feeder = self.feed(down, timeout=120)
        got = read_all(s, len(down))
        self.assertTrue(feeder.finish(10))
        self.assertEqual(digest(got), digest(down), describe_mismatch(got, down))
        up = every_byte_stream(4 << 20, 2)
        writer = threading.Thread(target=s.write, args=(up,), daemon=True)
        writer.start()
        got = self.pty_read(len(up), 60)
        writer.join(10)
        self.assertEqual(digest(got), digest(up), describe_mismatch(got, up))
        self.assertTrue(self.pty_silent(0.2))

    def test_settings_are_read_back_on_the_device(self):
        self.start_telnet()
        s = self.open_serial(baudrate=9600)
        task = self.kind_of(s._socket.getsockname()[1], "TELNET")
        slave = self.pty.slave
        self.assertEqual(speed_of(slave), 9600)
        for rate in (250000, 1200, 921600, 31250, 115200):
            s.baudrate = rate
            self.assertEqual(speed_of(slave), rate)
        s.stopbits = serial.STOPBITS_TWO
        self.assertTrue(cflag_of(slave) & termios.CSTOPB)
        self.assertEqual(speed_of(slave), 115200)
        s.stopbits = serial.STOPBITS_ONE
        self.assertFalse(cflag_of(slave) & termios.CSTOPB)

        # A pty keeps 8 data bits: the answer is the size in force, which
        # python3-serial takes as a refusal; said in one line however often.
        for _ in range(3):
            with self.assertRaisesRegex(ValueError, "remote rejected value for option 'datasize'"):
                s.bytesize = serial.SEVENBITS
        self.assertEqual(cflag_of(slave) & termios.CSIZE, termios.CS8)
        line = REFUSED_LINE % (task, "data size 7", "8")
        self.assertTrue(self.bridge.wait_for(line, 5), self.bridge.out)
        s.bytesize = serial.EIGHTBITS

        # It keeps the odd/even flag but not the parity bit: parity odd is
        # answered "none", and the flag shows on the device.
        with self.assertRaisesRegex(ValueError, "remote rejected value for option 'parity'"):
            s.parity = serial.PARITY_ODD
        self.assertTrue(cflag_of(slave) & termios.PARODD)
        self.assertFalse(cflag_of(slave) & termios.PARENB)
        s.parity = serial.PARITY_NONE
        self.assertTrue(self.bridge.wait_for(REFUSED_LINE % (task, "parity odd", "none"), 5))
        self.assertEqual(self.bridge.count("data size 7 refused"), 1, self.bridge.out)
        self.assertIn(":: server_%s  RFC 2217  baud rate 250000\n" % task, self.bridge.out)
        self.session_alive(s)

    def test_break_purge_and_lines_reach_the_device(self):
        trace = os.path.join(tempfile.mkdtemp(), "ioctl.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), True)
        bridge = self.start_telnet(tracer=["strace", "-f", "-qq", "-e", "trace=ioctl", "-o", trace],
                                   start_new_session=True)
        # The bridge and its tracer go together: a tracer killed alone would
        # leave the bridge holding the output pipes.
        self.addCleanup(lambda: bridge.proc.poll() is None and os.killpg(bridge.proc.pid, 9))
        s = self.open_serial()
        s.send_break(0.05)
        s.reset_input_buffer()
        s.reset_output_buffer()
        # python3-serial's queries of the modem lines are answered (a pty
        # has none up); with polling on they are asked for each time.
        self.assertEqual((s.cts, s.dsr, s.ri, s.cd), (False, False, False, False))
        polled = self.open_serial("?poll_modem")
        for _ in range(3):
            self.assertFalse(polled.cts)
            time.sleep(0.35)
        # DTR and RTS on a device without modem lines are answered as asked,
        # said once, and the session goes on.
        for state in (False, True, False):
            s.dtr = state
            s.rts = state
            polled.dtr = state
        self.assertEqual(self.bridge.count(NO_MODEM_LINES), 1, self.bridge.out)
        self.session_alive(s)
        # A Telnet client's BRK command is a break of the driver's length.
        keys = self.telnet()
        keys.send(bytes([IAC, 243]) + b"after the break")
        self.device_gets(b"after the break")

        def calls():
            with open(trace) as f:
                return f.read()
        for name in ("TIOCSBRK", "TIOCCBRK", "TCFLSH, TCIFLUSH", "TCFLSH, TCOFLUSH", "TCSBRK, 0"):
            self.assertTrue(wait_until(lambda: name in calls(), 5), name)

    def test_a_pipe_endpoint_answers_settings_as_asked(self):
        path = os.path.join(tempfile.mkdtemp(), "device")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(1)
        self.port = free_port()
        self.bridge = Bridge("-lp", self.port, "-s", "127.0.0.1", "-R", "-i", path)
        self.addCleanup(self.bridge.stop)
        listener.settimeout(5)
        device, _ = listener.accept()
        self.addCleanup(device.close)
        self.assertTrue(self.bridge.wait_for(":: waiting for client connection...", 5))
        s = self.open_serial(baudrate=250000, bytesize=serial.SEVENBITS,
                             parity=serial.PARITY_EVEN)
        s.baudrate = 9600
        s.dtr = False
        s.write(b"through\xff")
        self.assertEqual(recv_exactly(device, 8), b"through\xff")
        device.sendall(b"back\xff")
        self.assertEqual(s.read(5), b"back\xff")
        self.assertEqual(self.bridge.count(NO_SETTINGS), 1, self.bridge.out)
        self.assertEqual(self.bridge.count(NO_MODEM_LINES), 1, self.bridge.out)


class Answers(Rfc2217Test):

    def test_every_command_is_answered_with_what_the_pty_holds(self):
        self.start_telnet()
        client = self.telnet()
        slave = self.pty.slave
        iflag = lambda: termios.tcgetattr(slave)[0]  # noqa: E731
        # (command, value sent, answer, what the device shows afterwards)
        rows = [
            (SET_BAUDRATE, struct.pack("!I", 0), struct.pack("!I", 115200), None),
            (SET_DATASIZE, b"\x00", b"\x08", None),
            (SET_PARITY, b"\x00", b"\x01", None),
            (SET_STOPSIZE, b"\x00", b"\x01", None),
            (SET_STOPSIZE, b"\x02", b"\x02", lambda: cflag_of(slave) & termios.CSTOPB),
            (SET_STOPSIZE, b"\x03", b"\x02", None),              # 1.5: Linux sets two
            (SET_STOPSIZE, b"\x01", b"\x01", lambda: not cflag_of(slave) & termios.CSTOPB),
            (SET_PARITY, b"\x09", b"\x01", None),                # no such parity
            (SET_CONTROL, b"\x00", b"\x01", None),               # flow control: none
            (SET_CONTROL, b"\x02", b"\x02", lambda: iflag() & termios.IXON),
            (SET_CONTROL, b"\x0f", b"\x0f", lambda: iflag() & termios.IXOFF),
            (SET_CONTROL, b"\x03", b"\x03", lambda: cflag_of(slave) & termios.CRTSCTS),
            (SET_CONTROL, b"\x0d", b"\x10", None),               # inbound: hardware too
            (SET_CONTROL, b"\x01", b"\x01", lambda: not cflag_of(slave) & termios.CRTSCTS),
            (SET_CONTROL, b"\x0e", b"\x0e", lambda: not iflag() & termios.IXOFF),
            (SET_CONTROL, b"\x11", b"\x01", None),               # DCD flow control: refused
            (SET_CONTROL, b"\x12", b"\x0e", None),               # DTR flow control: refused
            (SET_CONTROL, b"\x04", b"\x06", None),               # break: off
            (SET_CONTROL, b"\x05", b"\x05", None),
            (SET_CONTROL, b"\x06", b"\x06", None),
            (SET_CONTROL, b"\x07", b"\x08", None),               # DTR: on, as opened
            (SET_CONTROL, b"\x09", b"\x09", None),
            (SET_CONTROL, b"\x07", b"\x09", None),
            (SET_CONTROL, b"\x0c", b"\x0c", None),               # RTS off
            (SET_CONTROL, b"\x0a", b"\x0c", None),
            (NOTIFY_LINESTATE, b"", b"\x60", None),               # all sent, nothing waiting
            (SET_LINESTATE_MASK, b"\x1e", b"\x1e", None),
            (SET_MODEMSTATE_MASK, b"\xff", b"\xff", None),
            (PURGE_DATA, b"\x03", b"\x03", None),
        ]
        for command, value, answer, shows in rows:
            with self.subTest(command=command, value=value):
                self.assertEqual(client.ask(command, value), answer)
                if shows:
                    self.assertTrue(shows())
        task = self.kind_of(client.sock.getsockname()[1], "TELNET")
        for what, held in (("stop size 1.5", "2"), ("parity 9", "none"),
                           ("flow control DCD", "none"), ("inbound flow control DTR", "none")):
            self.assertIn(REFUSED_LINE % (task, what, held), self.bridge.out)


class AnswersAheadOfData(Rfc2217Test):

    def test_answers_overtake_megabytes_queued_for_a_slow_client(self):
        """python3-serial waits 3 s for the answer to a change of settings;
        its own reader takes the data byte by byte, far slower than the
        device sends. The answers must not wait behind what is queued."""
        self.start_telnet()
        witness = self.client()
        relay = GatedRelay(self.port)
        self.addCleanup(relay.close)
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % relay.port, timeout=10)
        self.addCleanup(s.close)
        # Its own receive buffer would otherwise grow to megabytes, which
        # any answer waits behind, whatever the bridge does.
        s._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        # The witness reads at once, so the bridge reads the device as fast
        # as it can; it is served once the detection time has passed.
        self.wait_syn([witness])
        time.sleep(DETECT)
        stream = every_byte_stream(3 << 20, 6)
        collector = Collector(witness, size=len(stream), timeout=60)
        relay.gate.clear()
        self.feed(stream, timeout=60)
        got_raw = collector.result(60)
        self.assertEqual(got_raw, stream, describe_mismatch(got_raw, stream) + self.bridge.out)
        # The bridge has read the whole stream: nearly all of it waits in
        # the Telnet client's queue now.
        reader = {}
        reading = threading.Thread(
            target=lambda: reader.setdefault("data", read_all(s, len(stream), 90)), daemon=True)
        start = time.monotonic()
        relay.gate.set()
        reading.start()
        s.baudrate = 57600  # waits for the answers of all four settings
        settings_at = time.monotonic() - start
        s.dtr = False       # waits for its answer
        dtr_at = time.monotonic() - start
        reading.join(90)
        drained_at = time.monotonic() - start
        got = reader.get("data", b"")
        self.assertEqual(got, stream, describe_mismatch(got, stream))
        self.assertEqual(speed_of(self.pty.slave), 57600)
        timing = "answered after %.2f s and %.2f s; the queue took %.2f s to drain" % (
            settings_at, dtr_at, drained_at)
        self.assertGreater(drained_at, 1.0, "the queue was not large: " + timing)
        self.assertLess(dtr_at, drained_at / 4, timing)
        self.assertNotIn("output queue over its limit", self.bridge.out)
        self.session_alive(s)


class SharedPort(Rfc2217Test):

    def test_raw_and_websocket_streams_stay_exact_while_settings_change(self):
        self.start_telnet("-w", "-b")
        s = self.open_serial()
        raw = self.client()
        ws = WsClient("ws://127.0.0.1:%d/" % self.port)
        self.addCleanup(ws.close)
        time.sleep(DETECT)
        stream = every_byte_stream(1 << 20, 3)
        collector = Collector(raw, size=len(stream), timeout=60)
        stop = threading.Event()
        changes = {"count": 0, "error": None}

        def change_settings():
            rates = (9600, 250000, 115200, 57600)
            try:
                while not stop.is_set():
                    s.baudrate = rates[changes["count"] % len(rates)]
                    s.dtr = bool(changes["count"] % 2)
                    changes["count"] += 1
            except Exception as e:  # said by the test below, not lost with the thread
                changes["error"] = e
        changer = threading.Thread(target=change_settings, daemon=True)
        # The RFC 2217 client reads its data on its own thread while its
        # settings change from this one.
        reader = {}
        reading = threading.Thread(
            target=lambda: reader.setdefault("data", read_all(s, len(stream), 60)), daemon=True)
        reading.start()
        changer.start()
        self.feed(stream, timeout=60)
        got_ws = ws.read_exactly(len(stream), timeout=60)
        got_raw = collector.result(60)
        reading.join(60)
        stop.set()
        changer.join(10)
        self.assertIsNone(changes["error"], "a change of settings failed after %d of them: %r"
                          % (changes["count"], changes["error"]))
        self.assertGreater(changes["count"], 4)
        self.assertEqual(got_raw, stream, describe_mismatch(got_raw, stream))
        self.assertEqual(got_ws, stream, describe_mismatch(got_ws, stream))
        got_telnet = reader.get("data", b"")
        self.assertEqual(got_telnet, stream, describe_mismatch(got_telnet, stream))

        # The Telnet client's data goes to the others unframed.
        block = every_byte_stream(100000, 4)
        s.write(block)
        self.assertEqual(self.pty_read(len(block), 20), block)
        self.assertEqual(recv_exactly(raw, len(block)), block)
        self.assertEqual(ws.read_exactly(len(block)), block)

    def test_every_telnet_client_hears_a_changed_setting(self):
        self.start_telnet()
        a, b = self.telnet(), self.telnet()
        rate = struct.pack("!I", 57600)
        self.assertEqual(a.ask(SET_BAUDRATE, rate), rate)
        self.assertEqual(b.wait_message(SET_BAUDRATE + ANSWER), rate)
        self.assertEqual(speed_of(self.pty.slave), 57600)
        # The same value again changes nothing: nobody else hears of it.
        with b.cond:
            heard = len(b.messages)
        self.assertEqual(a.ask(SET_BAUDRATE, rate), rate)
        self.assertEqual(b.ask(SET_CONTROL, bytes([8])), bytes([8]))  # DTR on
        with b.cond:
            self.assertEqual([m for m in b.messages[heard:] if m[0] == SET_BAUDRATE + ANSWER], [])
        # A query is answered to the one who asked.
        self.assertEqual(a.ask(SET_DATASIZE, bytes([0])), bytes([8]))

    def test_the_signature_names_the_program(self):
        self.start_telnet()
        client = self.telnet()
        self.assertRegex(client.ask(SIGNATURE), rb"^serbridge \d+\.\d+\.\d+$")
        client.command(SIGNATURE, b"a client's own signature")  # nothing to answer
        self.assertEqual(client.ask(SET_MODEMSTATE_MASK, b"\x00"), b"\x00")

    def test_a_suspended_client_gets_nothing_until_it_resumes(self):
        self.start_telnet()
        client = self.telnet()
        witness = self.client()
        time.sleep(DETECT)
        client.command(FLOWCONTROL_SUSPEND)
        time.sleep(0.3)
        stream = every_byte_stream(200000, 5)
        self.feed(stream)
        self.assertEqual(recv_exactly(witness, len(stream), 20), stream)
        # Held past the stall time: a client's own pause does not end it.
        time.sleep(STALL + 1)
        with client.cond:
            self.assertEqual(len(client.data), 0)
        self.assertNotIn("no byte taken", self.bridge.out)
        client.command(FLOWCONTROL_RESUME)
        got = client.read_exactly(len(stream), 20)
        self.assertEqual(got, stream, describe_mismatch(got, stream))

    def test_the_opening_is_told_on_the_first_bytes_in_pieces(self):
        self.start_telnet()
        split = self.client()
        split.sendall(bytes([IAC]))
        time.sleep(0.2)
        split.sendall(bytes([DO, BINARY]) + b"\xff\xffdata")
        self.kind_of(split.getsockname()[1], "TELNET")
        self.device_gets(b"\xffdata")
        # An IAC that no negotiation follows is plain data, at once.
        plain = self.client()
        plain.sendall(b"\xff\xffraw")
        self.kind_of(plain.getsockname()[1], "RAW")
        self.device_gets(b"\xff\xffraw")

    def test_without_the_switch_a_telnet_opening_is_raw_data(self):
        self.start()
        sock = self.client()
        first = negotiation(DO, BINARY) + com_port_command(SET_BAUDRATE, b"\x00\x00\x25\x80")
        sock.sendall(first + b"\xff\xff data")
        self.assertEqual(self.pty_read(len(first) + 7, 5), first + b"\xff\xff data")
        self.kind_of(sock.getsockname()[1], "RAW")
        self.assertNotIn("TELNET", self.bridge.out)


class BadInput(Rfc2217Test):
    """Each fault on its own connection beside a plain witness that keeps
    receiving the device's stream (forwarding off, so that it gets only
    that): the fault ends only its own session, or is ignored with one line,
    and the Telnet client's data around it reaches the device exactly."""

    def start_telnet(self, *options, **popen):
        return super().start_telnet("-N", *options, **popen)

    def check_witness(self, witness, seed):
        block = pattern(50000, seed)
        self.feed(block)
        self.assertEqual(recv_exactly(witness, len(block), 10), block)

    def test_faults_that_are_ignored(self):
        self.start_telnet()
        witness = self.client()
        time.sleep(DETECT)
        cases = [
            ("SE without SB", bytes([IAC, SE])),
            ("a subnegotiation cut by a command", bytes([IAC, SB, COM_PORT, 1, 0]) +
             negotiation(WILL, 3)),
            ("a subnegotiation of option 24", bytes([IAC, SB, 24, 1, IAC, SE])),
            ("COM-PORT-OPTION command 77 of 0 bytes", com_port_command(77)),
            ("COM-PORT-OPTION command 1 of 2 bytes", com_port_command(SET_BAUDRATE, b"\x25\x80")),
            ("an unknown SET-CONTROL value", com_port_command(SET_CONTROL, b"\x63")),
        ]
        for i, (what, fault) in enumerate(cases):
            with self.subTest(what):
                client = self.telnet()
                client.send(b"before\xff\xff" + fault + fault + b"after")
                self.device_gets(b"before\xffafter", 5)
                line = "Telnet: %s ignored" % what
                self.assertTrue(self.bridge.wait_for(line, 5), self.bridge.out)
                self.assertEqual(self.bridge.count(line), 1)
                client.send(b"\xff\xffstill")
                self.device_gets(b"\xffstill", 5)
                self.check_witness(witness, i)
                client.close()

    def test_a_huge_subnegotiation_ends_only_its_session(self):
        self.start_telnet()
        witness = self.client()
        time.sleep(DETECT)
        client = self.telnet()
        try:
            client.send(bytes([IAC, SB, COM_PORT, SIGNATURE]) + b"x" * (8 << 20))
        except OSError:
            pass  # reset once the session ended
        self.assertTrue(client.wait_closed(10))
        self.assertTrue(self.bridge.wait_for(
            "Telnet subnegotiation longer than 256 bytes: session ended", 5), self.bridge.out)
        self.check_witness(witness, 7)
        self.assertTrue(self.pty_silent(0.2))  # nothing of it reached the device

    def test_floods_of_negotiations_and_truncated_subnegotiations(self):
        self.start_telnet()
        witness = self.client()
        time.sleep(DETECT)
        client = self.telnet()
        # Refused options asked for again and again, and ours toggled: each
        # request gets at most one answer; the session goes on.
        flood = (negotiation(DO, 24) + negotiation(WILL, BINARY) + bytes([IAC, 254, BINARY])) * 20000
        client.send(flood + b"after the flood")
        self.device_gets(b"after the flood", 20)
        # One refusal per DO 24, one acknowledgement of the first DONT.
        self.assertTrue(wait_until(lambda: len(client.negotiations) >= 20000, 10))
        time.sleep(0.5)
        self.assertLessEqual(len(client.negotiations), 20000 + 20)
        self.check_witness(witness, 8)
        # A subnegotiation that never ends, then the client leaves.
        client.send(bytes([IAC, SB, COM_PORT, SET_BAUDRATE, 0, 0]))
        client.close()
        self.assertTrue(wait_until(lambda: len(self.fins()) >= 1, 5), self.bridge.out)
        fresh = self.telnet()
        fresh.send(b"fresh")
        self.device_gets(b"fresh", 5)
        self.check_witness(witness, 9)


class OverTls(Rfc2217Test):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="serbridge-rfc2217-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cert = make_certificate(self.dir)

    def start_tls(self, *options):
        bridge = self.start_telnet(*options, cwd=self.dir)
        self.assertIn("TELNET TELNETS", bridge.out)
        return bridge

    def test_python_serial_through_a_tls_transport(self):
        self.start_tls()
        # socat carries python3-serial's stream over TLS to the bridge,
        # checking its certificate.
        relay_port = free_port()
        socat = subprocess.Popen(
            ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % relay_port,
             "OPENSSL:127.0.0.1:%d,cafile=%s,verify=1" % (self.port, self.cert)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (socat.kill(), socat.wait(5), socat.stderr.close()))
        self.assertTrue(wait_until(lambda: listening_on(relay_port), 5))
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % relay_port, timeout=10,
                                  baudrate=250000)
        self.addCleanup(s.close)
        self.assertTrue(self.bridge.wait_for("TELNETS\n", 5), self.bridge.out)
        self.assertEqual(speed_of(self.pty.slave), 250000)
        s.baudrate = 4800
        self.assertEqual(speed_of(self.pty.slave), 4800)
        down = every_byte_stream(1 << 20, 6)
        self.feed(down)
        got = read_all(s, len(down))
        self.assertEqual(digest(got), digest(down), describe_mismatch(got, down))
        up = every_byte_stream(1 << 20, 7)
        s.write(up)
        got = self.pty_read(len(up), 30)
        self.assertEqual(digest(got), digest(up), describe_mismatch(got, up))
        s.send_break(0.05)
        self.assertEqual(s.cts, False)


    def test_the_protocol_over_pythons_ssl(self):
        self.start_tls()
        ctx = ssl.create_default_context(cafile=self.cert)
        sock = ctx.wrap_socket(connect(self.port), server_hostname="127.0.0.1")
        client = TelnetClient(sock)
        self.addCleanup(client.close)
        client.open()
        self.assertIsNotNone(client.wait_message(NOTIFY_MODEMSTATE + ANSWER))
        self.kind_of(sock.getsockname()[1], "TELNETS")
        self.assertRegex(client.ask(SIGNATURE), rb"^serbridge ")
        self.assertEqual(client.ask(SET_BAUDRATE, struct.pack("!I", 230400)),
                         struct.pack("!I", 230400))
        self.assertEqual(speed_of(self.pty.slave), 230400)
        self.assertEqual(client.ask(SET_DATASIZE, b"\x07"), b"\x08")
        client.send(b"\xff\xff\x00tls")
        self.device_gets(b"\xff\x00tls", 5)
        self.pty.write(b"\xff\xfe")
        self.assertEqual(client.read_exactly(2), b"\xff\xfe")


if __name__ == "__main__":
    unittest.main(verbosity=2)
