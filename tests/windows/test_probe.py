#!/usr/bin/python3
"""Checks the Windows build's ground under Wine with the probe program
(tests/windows/probe): OpenSSL linked in statically and no DLL but the
system's, a COM port that is a pseudo-terminal driven from both sides, named
pipes between two processes, Winsock against a Linux peer and on loopback,
locked memory, console control events, exit codes and what standard output
looks like from Linux. Where Wine differs from Windows, the test says so.

PROBE names the probe's .exe; WINE_PREFIX_DIR the prefix to use (made on
first use)."""
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine import Wine  # noqa: E402

PROBE = os.environ.get("PROBE", "build-windows/probe/probe.exe")
PREFIX = os.environ.get("WINE_PREFIX_DIR", "build-windows/probe/wineprefix")
OBJDUMP = "x86_64-w64-mingw32-objdump"

# DLLs that every 64-bit Windows has; the probe, like the bridge, may import
# nothing else (no libstdc++, libgcc or winpthread DLL).
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "bcrypt.dll", "crypt32.dll", "user32.dll",
               "ws2_32.dll", "msvcrt.dll", "gdi32.dll", "ntdll.dll", "shell32.dll", "ole32.dll"}


def pattern(n):
    """The probe's pattern bytes (pattern_byte in probe.h)."""
    return bytes((k * 31 + 7) & 0xFF for k in range(n))


class Lines:
    """Reads a process's "key: value" lines in a thread; wait() blocks until
    a key shows up or the time is out."""

    def __init__(self, stream):
        self.values = {}
        self.text = b""
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        # The probe writes in the C library's text mode: lines end in CRLF.
        for line in iter(stream.readline, b""):
            with self.cond:
                self.text += line
                key, _, value = line.decode("utf-8", "replace").rstrip("\r\n").partition(": ")
                self.values.setdefault(key, value)
                self.cond.notify_all()

    def wait(self, key, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: key in self.values, timeout)
            if key not in self.values:
                raise AssertionError("no %r line within %g s; output so far:\n%s"
                                     % (key, timeout, self.text.decode("utf-8", "replace")))
            return self.values[key]


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = Wine(PREFIX)
        cls.wine.ensure_prefix()
        cls.wine.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()

    def start(self, *args):
        proc = self.wine.start(PROBE, list(args))
        return proc, Lines(proc.stdout)

    def finish(self, proc, timeout=60):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            self.fail("the probe did not end within %g s" % timeout)

    def test_links_openssl_statically_and_imports_only_system_dlls(self):
        done = self.wine.run(PROBE, ["version"], timeout=60)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out + done.stderr.decode())
        self.assertRegex(out, r"openssl: OpenSSL 3\.\d+\.\d+")
        self.assertIn("tls-context: ok", out)
        self.assertIn("sha1-bcrypt: " + hashlib.sha1(b"abc").hexdigest(), out)
        # The places libcrypto reads by itself lie where only an administrator
        # writes, not on a path that any user could create on drive C:.
        self.assertIn('openssldir: OPENSSLDIR: "C:/Program Files/Common Files/SSL"', out)
        dump = subprocess.run([OBJDUMP, "-p", PROBE], capture_output=True, text=True, check=True)
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump.stdout)}
        self.assertTrue(dlls, dump.stdout[:2000])
        self.assertLessEqual(dlls, SYSTEM_DLLS, "imports beyond the system's DLLs")

    def test_serial_port_on_a_pty_both_ways(self):
        """The bridge's COM settings and overlapped reads with its time-outs
        (1 ms between bytes, 10 ms in total), fed in bursts with idle gaps and
        in bulk. Every byte must arrive in order. A read that times out is a
        success with 0 bytes or fewer than asked on Windows; Wine 8 ends it
        with 1460 (ERROR_TIMEOUT) instead, the count still set, so the probe
        takes 1460 as a time-out too and reports how often each was seen."""
        port = self.wine.serial_port(5)
        bursts = [os.urandom(100) for _ in range(20)]
        bulk = os.urandom(2 * 1024 * 1024)
        size = sum(map(len, bursts)) + len(bulk)
        proc, lines = self.start("serial", r"\\.\COM5", "19200", str(size))
        self.assertEqual(lines.wait("open"), "ok")
        self.assertEqual(lines.wait("set-state"), "ok")
        self.assertEqual(lines.wait("ready"), str(size))
        # SetCommState's line settings reach the pty's termios.
        attrs = port.slave_attrs()
        self.assertEqual((attrs[4], attrs[5]), (termios.B19200, termios.B19200))
        self.assertEqual(attrs[2] & (termios.CSIZE | termios.PARENB | termios.CSTOPB), termios.CS8)
        greeting = b"greeting from the COM port\r\n"
        self.assertEqual(port.read_exactly(len(greeting)), greeting)

        def feed():
            for burst in bursts:  # idle gaps longer than the 10 ms time-out
                port.write(burst)
                time.sleep(0.03)
            port.write(bulk)

        writer = threading.Thread(target=feed)
        writer.start()
        self.assertEqual(lines.wait("received", 60), str(size))
        writer.join()
        self.assertEqual(lines.wait("sha1"), hashlib.sha1(b"".join(bursts) + bulk).hexdigest())
        # The idle line: every read ends by its time-out, none fails otherwise.
        self.assertRegex(lines.wait("idle-reads"), r"^full 0 partial 0 (empty \d+ timeout-empty \d+) "
                                                    r"timeout-data 0$")
        # A pending read that CancelIoEx ends, from the reading thread or
        # from another, reports 995.
        for key in ("cancel", "cancel-from-thread"):
            self.assertRegex(lines.wait(key), r"^aborted [1-9]\d* timed-out \d+ other 0$", key)
        self.assertEqual(lines.wait("set-break"), "ok")
        self.assertEqual(self.finish(proc), 0, lines.text.decode())
        print("\n  serial reads: %s; %s s for %d bytes; idle: %s, %s ms each; cancels: %s; %s" % (
            lines.values["reads"], lines.values["seconds"], size, lines.values["idle-reads"],
            lines.values["idle-read-ms"], lines.values["cancel"],
            lines.values["cancel-from-thread"]), file=sys.stderr)

    def test_modem_lines_on_a_pty(self):
        """A pty has no modem lines: Wine answers the calls of DTR, RTS and
        the line watcher with 50 (ERROR_NOT_SUPPORTED), where a real port on
        Windows answers ok. Wine also lets a second opener in, where Windows
        refuses it with 5 (ERROR_ACCESS_DENIED). Either answer is accepted;
        anything else is a fault."""
        self.wine.serial_port(6)
        proc, lines = self.start("modem", r"\\.\COM6")
        self.assertEqual(self.finish(proc), 0, lines.text.decode())
        for key in ("modem-status", "set-dtr", "clr-rts", "wait-event"):
            self.assertRegex(lines.wait(key), r"^(ok|50 \(.*\))$", key)
        self.assertEqual(lines.wait("set-mask"), "ok")
        self.assertRegex(lines.wait("second-open"), r"^(ok|5 \(.*\))$")

    def test_named_pipe_between_two_processes(self):
        size = 1024 * 1024
        server, server_lines = self.start("pipe-server", "probe-pipe", str(size))
        self.assertEqual(server_lines.wait("create"), "ok")
        client, client_lines = self.start("pipe-client", "probe-pipe", str(size))
        self.assertEqual(client_lines.wait("open"), "ok")
        expected = hashlib.sha1(pattern(size)).hexdigest()
        self.assertEqual(server_lines.wait("sha1", 60), expected)
        self.assertEqual(client_lines.wait("sha1", 60), expected)
        self.assertEqual(self.finish(server), 0, server_lines.text.decode())
        self.assertEqual(self.finish(client), 0, client_lines.text.decode())

    def test_tcp_with_a_linux_peer(self):
        size = 4 * 1024 * 1024
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(60)
        got = {}

        def peer():
            conn, _ = listener.accept()
            with conn:
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                got["data"] = data
                conn.sendall(pattern(size))

        thread = threading.Thread(target=peer)
        thread.start()
        done = self.wine.run(PROBE, ["tcp", str(listener.getsockname()[1]), str(size)], timeout=120)
        thread.join(30)
        listener.close()
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out)
        # Room to send on a fresh connection. Wine's first WSAPoll right
        # after connect may count the socket with no event bit set (1 revents
        # 0): a wait for room must look at revents, not at the count alone.
        self.assertIn("poll-room: 1 revents 16", out)  # POLLWRNORM
        self.assertEqual(got.get("data"), pattern(size))
        self.assertIn("sha1: " + hashlib.sha1(pattern(size)).hexdigest(), out)

    def test_winsock_waits_and_wakes(self):
        done = self.wine.run(PROBE, ["loopback"], timeout=60)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out)
        # A full send buffer: WSAPoll waits out its time (0); drained: room.
        self.assertIn("poll-full: 0 revents 0", out)
        self.assertIn("poll-drained: 1 revents 16", out)
        # The detection peek ends with WSAETIMEDOUT after about 500 ms.
        peek = re.search(r"peek-timeout: -1 10060 .* after ([\d.]+) s", out)
        self.assertTrue(peek, out)
        self.assertGreaterEqual(float(peek.group(1)), 0.45)
        # Under Wine, shutdown(SD_BOTH) does not end a recv or an accept that
        # blocks in another thread; CancelIoEx on the socket does (995).
        for key in ("recv-woken", "accept-woken"):
            self.assertRegex(out, r"%s: ended by (shutdown|CancelIoEx): " % key)

    def test_memory_is_locked(self):
        """VirtualLock within a raised working set locks for real: Linux
        counts the block in the process's VmLck. Without the lock-pages
        privilege AdjustTokenPrivileges leaves 1300, and Wine has no
        physical pages (AWE): AllocateUserPhysicalPages fails with 120."""
        proc, lines = self.start("memory", "64")
        self.assertEqual(lines.wait("working-set"), "ok")
        self.assertEqual(lines.wait("alloc"), "ok")
        self.assertEqual(lines.wait("locked"), "ok")
        with open("/proc/%d/status" % proc.pid) as f:
            vmlck = int(re.search(r"VmLck:\s+(\d+) kB", f.read()).group(1))
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        self.assertEqual(self.finish(proc), 0, lines.text.decode())
        self.assertGreaterEqual(vmlck, 64 * 1024)
        self.assertEqual(lines.wait("unlock"), "ok")
        self.assertRegex(lines.wait("large-page-minimum"), r"^\d+$")
        self.assertRegex(lines.wait("privilege"), r"^adjusted, last error (0|1300) ")
        self.assertRegex(lines.wait("physical-pages"), r"^(ok|120 )")

    def test_exit_codes_seen_from_linux(self):
        """Linux sees the low 8 bits of the 32-bit exit code, except that a
        non-zero code whose low byte is 0 shows as 1: a failure never reads
        as success."""
        for code, seen in ((0, 0), (1, 1), (3, 3), (255, 255), (256, 1), (257, 1),
                           (0xC000013A, 0x3A), (0xFFFFFFFF, 255)):
            with self.subTest(code=hex(code)):
                done = self.wine.run(PROBE, ["exit", str(code)], timeout=60)
                self.assertEqual(done.returncode, seen)

    def test_console_output_through_pipes(self):
        """With pipes for standard output and error, the C library's text
        mode writes CRLF, binary mode and WriteFile write bytes unchanged
        (UTF-8 included), and there is no console (WriteConsoleW: 6, no code
        page). Wine's C library passes a line on at once even when it is not
        flushed, where Windows' holds it in its buffer while stdout is a pipe:
        a missing fflush goes unnoticed under Wine."""
        proc = self.wine.start(PROBE, ["output"])
        arrivals = []
        for line in iter(proc.stdout.readline, b""):
            arrivals.append((time.monotonic(), line))
        err = proc.stderr.read()
        self.assertEqual(self.finish(proc), 0)
        self.assertEqual(b"".join(line for _, line in arrivals),
                         b"text mode line\r\nbinary mode line\n"
                         b"utf8: gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93\nbuffered line\n")
        self.assertEqual(err, b"stderr line\r\nwritefile: ok\r\n"
                              b"writeconsole: 6 (Invalid handle.)\r\n"
                              b"codepage: 12 (Invalid access.), now 0\r\n")
        held = arrivals[-1][0] - arrivals[1][0]
        self.assertLess(held, 1.0, "the unflushed line came %.2f s after the flushed one" % held)

    def test_ctrl_c_is_sigint(self):
        """SIGINT to the Wine process reaches the console control handler as
        CTRL_C_EVENT (0), with pipes for the standard streams and no console.
        SIGTERM and SIGHUP end the process without calling the handler, and
        SIGQUIT ends it with exit code 0, also without calling it: Wine has no
        signal for Ctrl+Break or a closed window."""
        for sig, code in ((signal.SIGINT, 3), (signal.SIGTERM, -signal.SIGTERM),
                          (signal.SIGHUP, -signal.SIGHUP), (signal.SIGQUIT, 0)):
            with self.subTest(signal=sig.name):
                proc, lines = self.start("ctrl")
                self.assertEqual(lines.wait("handler"), "ok")
                lines.wait("ready")
                proc.send_signal(sig)
                self.assertEqual(self.finish(proc, 30), code, lines.text.decode())
                if sig == signal.SIGINT:
                    self.assertEqual(lines.wait("ctrl"), "0")
                else:
                    self.assertNotIn("ctrl", lines.values)


if __name__ == "__main__":
    unittest.main()
