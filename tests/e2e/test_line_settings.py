#!/usr/bin/python3
"""End-to-end tests of the serial line as the sessions share it: the real
bridge binary listens on 127.0.0.1 with remote port control (-R) and the
console page (-C) and a pseudo-terminal as its serial port. Its clients are
Debian's python3-serial (rfc2217://), a hand-written Telnet client that
records every COM-PORT-OPTION message, and python3-websockets speaking the
console protocol. What is checked is what a peer sees: the rates the pty
holds (both speeds, read with TCGETS2), its framing, what the next client
is told, and the lines the bridge prints.

A pseudo-terminal takes a break without a trace (it has no line to hold
low), so a break is seen as the next client sees it: the state of the break
it is answered with, and the notices the other clients hear."""
import fcntl
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import Bridge, Pty, recv_exactly, sanitizer, wait_until  # noqa: E402
from telnetclient import ANSWER, SET_BAUDRATE, SET_CONTROL, SET_STOPSIZE  # noqa: E402
from test_page import PROTOCOL, STATUS, PageTest  # noqa: E402
from test_rfc2217 import Rfc2217Test  # noqa: E402
from wsclient import WsClient  # noqa: E402

TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2) on x86-64
# SET-CONTROL values: the break asked for, on and off; DTR on and off.
BREAK_ASK, BREAK_ON, BREAK_OFF, DTR_ON, DTR_OFF = 4, 5, 6, 8, 9
BACK = ":: server_%s  line settings back to the command line's: %s\n"
BREAK_CLEARED = ":: server_%s  break cleared, as the session that set it has ended\n"


def speeds(fd):
    """The input and output rates a tty runs at, as termios2 holds them."""
    buf = bytearray(44)
    fcntl.ioctl(fd, TCGETS2, buf)
    return struct.unpack_from("2I", buf, 36)


def rate(n):
    return struct.pack("!I", n)


class LineTest(PageTest, Rfc2217Test):
    """A bridge with remote port control and the console page on one pty."""

    def start_line(self, *options, **popen):
        return self.start("-R", "-C", *options, **popen)

    def telnet_task(self, client):
        return self.kind_of(client.sock.getsockname()[1], "TELNET")

    def pyserial_task(self, s):
        return self.kind_of(s._socket.getsockname()[1], "TELNET")

    def stop_bits(self):
        return bool(termios.tcgetattr(self.pty.slave)[2] & termios.CSTOPB)

    def next_status(self, console, after, timeout=5.0):
        """The console session's message at index after, a status."""
        self.assertTrue(wait_until(lambda: len(console.messages) > after, timeout),
                        "no message for the page")
        kind, payload = console.messages[after]
        self.assertEqual(kind, "text")
        status = json.loads(payload)
        self.assertEqual(status["type"], "status", status)
        return status

    def page_sets(self, console, **fields):
        """Sends a line message and waits for its answer, a status."""
        count = len(console.messages)
        console.send(json.dumps(dict(type="line", **fields)))
        return self.next_status(console, count)


class BothSpeeds(LineTest):

    def test_a_rate_set_is_both_speeds_whoever_sets_it(self):
        # The command line: a bridge on a pty left at 250000 by an earlier
        # run, then one with -r 9600.
        self.pty = Pty()
        self.addCleanup(self.pty.close)
        for r in (250000, 9600):
            b = Bridge("-T", "-r", r, "-f", self.pty.path)
            self.addCleanup(b.proc.stderr.close)
            self.addCleanup(b.proc.stdout.close)
            self.addCleanup(b.stop)
            self.assertTrue(b.wait_for(":: serial endpoint: %s  %d 8N1\n" % (self.pty.path, r)),
                            b.out)
            self.assertEqual(speeds(self.pty.slave), (r, r))
            b.proc.send_signal(signal.SIGTERM)
            self.assertEqual(b.wait_exit(10), 0, b.out)

        # Remote port control and the console page, each from a rate that
        # has no termios constant back to one that has.
        self.start_line()
        client = self.telnet()
        console = self.console_client()
        for who in ("RFC 2217", "console page"):
            for r in (250000, 9600, 31250, 115200):
                with self.subTest(who=who, rate=r):
                    # Each hears the other's change: the next change waits
                    # for it.
                    heard, count = len(client.messages), len(console.messages)
                    if who == "RFC 2217":
                        self.assertEqual(client.ask(SET_BAUDRATE, rate(r)), rate(r))
                        self.assertEqual(self.next_status(console, count)["baud"], r)
                    else:
                        self.assertEqual(self.page_sets(console, baud=r)["baud"], r)
                        self.assertEqual(client.wait_message(SET_BAUDRATE + ANSWER, after=heard),
                                         rate(r))
                    self.assertEqual(speeds(self.pty.slave), (r, r))


class LeftBehind(LineTest):

    def test_a_break_left_on_by_pyserial_is_cleared_when_it_leaves(self):
        self.start_line()
        witness = self.telnet()
        s = self.open_serial(baudrate=115200)
        task = self.pyserial_task(s)
        heard = len(witness.messages)
        s.break_condition = True
        self.assertEqual(witness.wait_message(SET_CONTROL + ANSWER, after=heard),
                         bytes([BREAK_ON]))
        heard = len(witness.messages)
        s.close()
        self.assertTrue(self.wait_fin(task, 5), self.bridge.out)
        self.assertTrue(self.bridge.wait_for(BACK % (task, "115200 8N1"), 5), self.bridge.out)
        self.assertEqual(witness.wait_message(SET_CONTROL + ANSWER, after=heard),
                         bytes([BREAK_OFF]))
        # The next client is told the break is off.
        self.assertEqual(self.telnet().ask(SET_CONTROL, bytes([BREAK_ASK])), bytes([BREAK_OFF]))
        self.assertEqual(self.bridge.count("line settings back"), 1, self.bridge.out)

    def test_a_break_goes_with_its_session_and_the_rest_with_the_last_one(self):
        self.start_line()
        a, b = self.telnet(), self.telnet()
        task_a, task_b = self.telnet_task(a), self.telnet_task(b)
        self.assertEqual(b.ask(SET_BAUDRATE, rate(57600)), rate(57600))
        heard = len(b.messages)
        self.assertEqual(a.ask(SET_CONTROL, bytes([BREAK_ON])), bytes([BREAK_ON]))
        self.assertEqual(b.wait_message(SET_CONTROL + ANSWER, after=heard), bytes([BREAK_ON]))
        heard = len(b.messages)
        a.close()
        # b changed the line too: only a's break goes.
        self.assertTrue(self.bridge.wait_for(BREAK_CLEARED % task_a, 5), self.bridge.out)
        self.assertEqual(b.wait_message(SET_CONTROL + ANSWER, after=heard), bytes([BREAK_OFF]))
        self.assertEqual(speeds(self.pty.slave), (57600, 57600))
        self.assertNotIn("line settings back", self.bridge.out)
        self.assertEqual(b.ask(SET_CONTROL, bytes([BREAK_ASK])), bytes([BREAK_OFF]))
        # The last one that changed it ends: the command line's settings.
        b.close()
        self.assertTrue(self.bridge.wait_for(BACK % (task_b, "115200 8N1"), 5), self.bridge.out)
        self.assertEqual(speeds(self.pty.slave), (115200, 115200))

    def test_settings_go_back_when_the_last_session_that_changed_them_ends(self):
        self.start_line()
        raw, _ = self.raw_client()  # changes nothing, and stays
        for who in ("pyserial", "console page"):
            with self.subTest(who=who):
                if who == "pyserial":
                    s = self.open_serial(baudrate=9600, stopbits=serial.STOPBITS_TWO)
                    task = self.pyserial_task(s)
                else:
                    s = self.console_client()
                    task = s.task
                    self.assertEqual(self.page_sets(s, baud=9600, framing="8N2")["settings"],
                                     "9600 8N2")
                self.assertEqual(speeds(self.pty.slave), (9600, 9600))
                self.assertTrue(self.stop_bits())
                s.close()
                self.assertTrue(self.bridge.wait_for(BACK % (task, "115200 8N1"), 5),
                                self.bridge.out)
                self.assertEqual(speeds(self.pty.slave), (115200, 115200))
                self.assertFalse(self.stop_bits())
                # The plain client is served as before, at the rate it expects.
                self.pty.write(b"after %s" % who.encode())
                self.assertEqual(recv_exactly(raw, 6 + len(who), 5), b"after %s" % who.encode())

    def test_sigterm_during_a_long_break_from_the_page_ends_the_run_at_once(self):
        # The break is seen begun in the bridge's own calls.
        trace = os.path.join(tempfile.mkdtemp(prefix="serbridge-trace-"), "ioctl")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), True)
        # LeakSanitizer cannot run under a tracer: an ASan build checks no
        # leaks in this run.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
        self.start_line(tracer=("strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=ioctl",
                                "-o", trace), env=env)
        console = self.console_client()
        console.send(json.dumps({"type": "line", "break": 5000}))

        def calls():
            with open(trace) as f:
                return f.read()
        self.assertTrue(wait_until(lambda: "TIOCSBRK" in calls(), 10), calls()[-2000:])
        children = "/proc/%d/task/%d/children" % (self.bridge.proc.pid, self.bridge.proc.pid)
        with open(children) as f:
            bridge_pid = int(f.read().split()[0])
        start = time.monotonic()
        os.kill(bridge_pid, signal.SIGTERM)
        self.assertEqual(self.bridge.wait_exit(10), 0, self.bridge.out)
        elapsed = time.monotonic() - start
        # Half a second; a sanitizer build's own teardown takes longer on a
        # busy machine, and still ends far inside the break's 5 s.
        limit = 1.5 if sanitizer() else 0.5
        self.assertLess(elapsed, limit, "the run took %.2f s to end" % elapsed)
        self.assertIn("TIOCCBRK", calls())  # the break did not outlive the run


class EveryoneHears(LineTest):

    def test_a_change_from_the_page_or_a_telnet_client_is_heard_by_the_other(self):
        self.start_line()
        client = self.telnet()
        console = self.console_client()
        # The page changes the rate, the stop bits and DTR: the Telnet
        # client hears each as its answer, unasked.
        heard = len(client.messages)
        self.page_sets(console, baud=57600, framing="8N2", dtr=False)
        self.assertEqual(client.wait_message(SET_BAUDRATE + ANSWER, after=heard), rate(57600))
        self.assertEqual(client.wait_message(SET_STOPSIZE + ANSWER, after=heard), b"\x02")
        self.assertEqual(client.wait_message(SET_CONTROL + ANSWER, after=heard), bytes([DTR_OFF]))
        # The Telnet client changes the rate: the page hears the status.
        count = len(console.messages)
        self.assertEqual(client.ask(SET_BAUDRATE, rate(230400)), rate(230400))
        status = self.next_status(console, count)
        self.assertEqual((status["settings"], status["baud"]), ("230400 8N2", 230400))
        self.assertFalse(status["dtr"])
        # DTR is shown on the page too: raising it is heard, and so is the
        # next change of the framing.
        self.assertEqual(client.ask(SET_CONTROL, bytes([DTR_ON])), bytes([DTR_ON]))
        status = self.next_status(console, count + 1)
        self.assertEqual((status["settings"], status["dtr"], status["rts"]),
                         ("230400 8N2", True, True))
        self.assertEqual(client.ask(SET_STOPSIZE, b"\x01"), b"\x01")
        self.assertEqual(self.next_status(console, count + 2)["settings"], "230400 8N1")
        # A second page hears the first one's change too.
        other = self.console_client_at("230400 8N1")
        count = len(other.messages)
        self.page_sets(console, baud=9600)
        self.assertEqual(self.next_status(other, count)["settings"], "9600 8N1")

    def console_client_at(self, settings):
        c = WsClient(self.page_url("ws"), subprotocols=[PROTOCOL])
        self.addCleanup(c.close)
        self.wait_line(c.local_port, "WS console")
        status = self.next_status(c, 0)
        self.assertEqual(status, dict(STATUS, settings=settings, baud=int(settings.split()[0]),
                                      framing=settings.split()[1]))
        c.messages.pop(0)
        return c


if __name__ == "__main__":
    unittest.main(verbosity=2)
