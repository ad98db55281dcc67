#!/usr/bin/python3
"""End-to-end tests of what a person sees of a run: its exit code, the
lines that say how the command line was read, --version and the usage text,
the start-up lines about the serial endpoint and the memory lock, and the
journal's form of every message.

Run standalone: /usr/bin/python3 tests/e2e/test_command_line.py
(BRIDGE = path of the binary, default ../../build/serbridge)."""
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import (BRIDGE, Bridge, Pty, connect, free_port, recv_exactly, sanitizer,  # noqa: E402
                    serial_line, started, wait_until)

ENV = dict(os.environ, LC_ALL="C")
CORRECTION = "!! K_SOCKET::config()  "


class Run(unittest.TestCase):

    def start(self, *args, **popen):
        return started(self, *args, env=popen.pop("env", ENV), **popen)

    def pty(self):
        p = Pty()
        self.addCleanup(p.close)
        return p

    def exit_code(self, b, timeout=8.0):
        code = b.wait_exit(timeout)
        self.assertIsNotNone(code, "the bridge did not end:\n" + b.out)
        return code


class ExitCodes(Run):

    def test_a_run_that_cannot_start_exits_1(self):
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        busy = held.getsockname()[1]
        # (what, arguments, a text the output holds)
        cases = [
            ("no such device", ["-lp", free_port(), "-f", "/dev/ttyUSB97"], "^ERROR: 2,"),
            ("port in use", ["-lp", busy, "-s", "127.0.0.1"], "^ERROR: 98,"),
            ("no such pipe", ["-lp", free_port(), "-i", "/nonexistent/pipe.sock"], "^ERROR: 2,"),
            ("nobody listens", ["127.0.0.1", free_port()], "^ERROR: 111,"),
        ]
        for what, args, text in cases:
            with self.subTest(what):
                p = self.pty()
                b = self.start(*args, *([] if "-i" in args or "-f" in args else ["-f", p.path]))
                self.assertEqual(self.exit_code(b), 1, b.out)
                self.assertIn(text, b.out)

    def test_a_privileged_port_without_the_right_exits_1(self):
        nobody = pwd.getpwnam("nobody")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            self.skipTest("setpriv is not installed")
        if int(open("/proc/sys/net/ipv4/ip_unprivileged_port_start").read()) <= 80:
            self.skipTest("port 80 needs no right on this machine")
        b = Bridge("-lp", 80, "-s", "127.0.0.1", "-f", "/dev/null", env=ENV,
                   tracer=[setpriv, "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid),
                           "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"],
                   cwd="/")
        self.addCleanup(b.stop)
        self.assertEqual(self.exit_code(b), 1, b.out)
        self.assertIn("^ERROR: 13, Permission denied", b.out)

    def test_an_orderly_end_exits_0(self):
        # A signal, and the serial side ending after a run.
        for how in ("signal", "serial side ends"):
            with self.subTest(how):
                p = self.pty()
                port = free_port()
                b = self.start("-lp", port, "-s", "127.0.0.1", "-f", p.path)
                self.assertTrue(b.wait_for("waiting for client connection"), b.out)
                c = connect(port)
                self.addCleanup(c.close)
                self.assertTrue(b.wait_for("RAW\n"), b.out)
                if how == "signal":
                    b.proc.send_signal(signal.SIGTERM)
                else:
                    os.close(p.master)
                    p.master = -1
                self.assertEqual(self.exit_code(b), 0, b.out)


class Corrections(Run):

    def test_what_is_not_read_as_written_is_said(self):
        # A typo'd long option, a stray letter and a rate that is no number,
        # on a pseudo-terminal in test mode, where the rate can be read back.
        p = self.pty()
        b = self.start("-T", "-f", p.path, "-x", "-r", "abc")
        self.assertTrue(wait_until(lambda: serial_line(p.path) in b.out, 5), b.out)
        self.assertIn(CORRECTION + "x in -x is no option: skipped\n\n", b.out)
        self.assertIn(CORRECTION + "-r abc is not a number: read as 0\n\n", b.out)
        self.assertIn(CORRECTION + "baud rate corrected: 115200\n\n", b.out)
        # A rate of 0 would have dropped DTR: the line runs at the default.
        self.assertEqual(termios.tcgetattr(p.slave)[5], termios.B115200)
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.exit_code(b), 0, b.out)

    def test_the_spellings_the_usage_text_lists_do_what_it_says(self):
        # A server on the pty given, whose client gets a line from the
        # serial side: --8-bits is 8 data bits (it opened the pipe "ts"
        # once), and -H and --honeypot change nothing (--honeypot turned the
        # echo on once), each with one line that says so.
        no_honeypot = CORRECTION + "%s changes nothing: there is no honeypot mode\n\n"
        cases = [
            (["-B", "5", "--8-bits"], []),
            (["--honeypot"], [no_honeypot % "--honeypot"]),
            (["-H"], [no_honeypot % "-H"]),
            (["-lHN"], [no_honeypot % "-H"]),
        ]
        for options, lines in cases:
            with self.subTest(options=options):
                p = self.pty()
                port = free_port()
                b = self.start("-lp", port, "-s", "127.0.0.1", "-f", p.path, *options)
                self.assertTrue(b.wait_for("waiting for client connection"), b.out)
                self.assertIn(serial_line(p.path), b.out)
                c = connect(port)
                self.addCleanup(c.close)
                c.sendall(b"hi")
                self.assertEqual(p.read_exactly(2, 5), b"hi")
                p.write(b"from the device")
                self.assertEqual(recv_exactly(c, 15, 5), b"from the device")
                b.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.exit_code(b), 0, b.out)
                said = ["%s\n\n" % line for line in re.findall(r"^!! .*", b.out, re.M)]
                self.assertEqual(said, lines, b.out)
                self.assertNotIn(b"from the device", b.err_bytes, "the echo is on")

    def test_a_long_option_typo_names_the_letters_it_was_read_as(self):
        b = self.start("--baud", "9600")
        self.assertEqual(self.exit_code(b), 0, b.out)
        self.assertTrue(b.out.startswith(
            CORRECTION + "--baud is no option: read as the letters -b -a -u -d\n\n"
            + CORRECTION + "d in --baud is no option: skipped\n\n"), b.out)
        self.assertIn("::usage::", b.out)  # a host without a port: not enough to run

    def test_version_and_help(self):
        b = self.start("--version")
        self.assertEqual(self.exit_code(b), 0, b.out)
        self.assertRegex(b.out, r"\Aserbridge \d+\.\d+\.\d+\n")
        self.assertTrue(b.out.endswith(ssl.OPENSSL_VERSION + "\n"), b.out)
        usage = None
        for args in ([], ["-h"], ["--help"]):
            with self.subTest(args=args):
                h = self.start(*args)
                self.assertEqual(self.exit_code(h), 0, h.out)
                self.assertIn("::usage::", h.out)
                self.assertNotIn(CORRECTION, h.out)
                if usage is None:
                    usage = h.out
                self.assertEqual(h.out, usage)


class StartUpLines(Run):

    def test_memory_that_cannot_be_locked_is_said_with_the_limit(self):
        if sanitizer():
            self.skipTest("a sanitizer's runtime turns mlock into a no-op")
        setpriv, prlimit = shutil.which("setpriv"), shutil.which("prlimit")
        if not setpriv or not prlimit:
            self.skipTest("setpriv and prlimit are needed")
        # Without the right to lock, under the default limit of 8 MiB: the
        # block is locked, the 124 MiB of queues are not.
        p = self.pty()
        b = Bridge("-lp", free_port(), "-s", "127.0.0.1", "-f", p.path, env=ENV,
                   tracer=[setpriv, "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock",
                           prlimit, "--memlock=8388608:8388608"])
        self.addCleanup(b.stop)
        self.assertTrue(b.wait_for("waiting for client connection"), b.out)
        self.assertTrue(wait_until(lambda: b"memory" in b.err_bytes, 5), b.err_bytes)
        err = b.err_bytes.decode()
        self.assertIn("!! memory not locked: the output queues (up to 124 MB) can go to swap; "
                      "the lock limit is 8192 KB and 128 MB are needed: raise it with "
                      "ulimit -l, or LimitMEMLOCK= in a systemd unit\n", err)
        self.assertIn("[LOCKED]", err)  # the block itself fits the limit

    def test_memory_that_is_locked_is_said(self):
        if sanitizer():
            self.skipTest("a sanitizer's runtime turns mlock into a no-op")
        p = self.pty()
        b = self.start("-lp", free_port(), "-s", "127.0.0.1", "-c", "2", "-f", p.path)
        self.assertTrue(b.wait_for("waiting for client connection"), b.out)
        self.assertTrue(wait_until(lambda: b"memory" in b.err_bytes, 5), b.err_bytes)
        if os.geteuid() != 0:
            self.skipTest("whether it locks depends on this user's limit")
        self.assertIn(b":: memory locked: the buffer block (4 MB) and the output queues "
                      b"(up to 8 MB)\n", b.err_bytes)


class Journal(Run):
    """The journal's form, with JOURNAL_STREAM naming a file the bridge
    writes its output to, as systemd names the journal's stream."""

    def start_to_journal(self, *args):
        d = tempfile.mkdtemp(prefix="serbridge-journal-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "journal")
        out = open(path, "wb")
        self.addCleanup(out.close)
        st = os.fstat(out.fileno())
        env = dict(ENV, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        proc = subprocess.Popen([BRIDGE, *map(str, args)], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(5)))
        return proc, path

    def test_every_event_is_one_whole_line_with_its_priority(self):
        p = self.pty()
        port = free_port()
        b, path = self.start_to_journal("-lp", port, "-s", "127.0.0.1", "-f", p.path, "-x")

        def text():
            with open(path, "rb") as f:
                return f.read().decode()
        self.assertTrue(wait_until(lambda: "waiting for client connection" in text(), 5), text())
        # Sessions that overlap: their lines must not merge.
        clients = []
        for _ in range(6):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            self.addCleanup(c.close)
            clients.append(c)
        clients[0].sendall(b"x")  # decided at once; the others wait out detection
        self.assertTrue(wait_until(lambda: text().count("RAW") + text().count(".working") >= 6, 5),
                        text())
        for c in clients[:3]:
            c.close()
        self.assertTrue(wait_until(lambda: text().count(".fin") >= 3, 5), text())
        os.close(p.master)  # the serial side ends: a report of the failed read
        p.master = -1
        self.assertEqual(b.wait(5), 0, text())
        lines = text().split("\n")
        self.assertEqual(lines[-1], "", "the last line has no line feed")
        for line in lines[:-1]:
            self.assertRegex(line, r"\A<[345]>(\S|   \^ERROR: )", "not one whole journal line")
            self.assertNotIn("\r", line)

        def priority(start):
            return {line[:3] for line in lines if line[3:].startswith(start)}
        self.assertEqual(priority("!! K_SOCKET::config()"), {"<4>"})
        self.assertEqual(priority("   ^ERROR:"), {"<3>"})
        # The report's first line, the failing step, is an error too.
        steps = [lines[i - 1] for i, line in enumerate(lines) if "^ERROR:" in line]
        self.assertTrue(steps and all(step.startswith("<3>h_pipe.") for step in steps), text())
        self.assertEqual(priority(":: bind("), {"<5>"})
        syn = [line for line in lines if ":: SYN from" in line]
        self.assertEqual(len(syn), 6, text())
        for line in syn:
            self.assertEqual(line.count(":: SYN from"), 1, line)
            self.assertRegex(line, r"\A<5>:: SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.working  "
                                   r"active \d\d/31  so \d+  (RAW)?\Z")
        self.assertRegex(text(), r"<5>:: bind\(127\.0\.0\.1:\d+\)  RAW  max connections: 31\n")

    def test_a_terminal_pipe_or_file_keeps_the_usual_form(self):
        # The same run without JOURNAL_STREAM (or naming another stream)
        # keeps its carriage returns and open lines.
        p = self.pty()
        port = free_port()
        env = dict(ENV, JOURNAL_STREAM="1:1")
        b = self.start("-lp", port, "-s", "127.0.0.1", "-f", p.path, env=env)
        self.assertTrue(b.wait_for("waiting for client connection"), b.out)
        c = connect(port)
        self.addCleanup(c.close)
        self.assertTrue(b.wait_for("RAW\n"), b.out)
        self.assertIn("\r:: SYN from 127.0.0.1:", b.out)
        self.assertNotIn("<5>", b.out)


if __name__ == "__main__":
    unittest.main()
