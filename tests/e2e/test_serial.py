"""End-to-end tests of the serial side of the bridge: test mode on a
pseudo-terminal, the line settings that reach the tty, Unix-socket pipes,
devices that cannot be opened or are no tty, the stdio endpoint, the buffer
block messages and stopping a run with SIGINT or SIGTERM.

Run standalone: /usr/bin/python3 tests/e2e/test_serial.py
(BRIDGE = path of the binary, default ../../build/serbridge)."""
import errno
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import tempfile
import termios
import threading
import time
import unittest

from bridge import (LOCK_DIR, TLS_VERSION_LINE, Bridge, Flood, Pty, connect,  # noqa: E402
                    free_port, lock_file, pattern, recv_exactly, sees_end, serial_line,
                    wait_until)

# Error texts are compared exactly, so the bridge runs in the C locale.
ENV = dict(os.environ, LC_ALL="C")
ENV.pop("XDG_RUNTIME_DIR", None)

CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)
TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2) on x86-64
READ_CONTEXT = "K_SO_TASK::h_pipe.read()"
CREATE_CONTEXT = "K_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create)"
WAITING = ":: waiting for the pipe to connect...\n"


def report(context, code):
    return f"{context}\n   ^ERROR: {code}, {os.strerror(code)}\n"


def cooked_attrs():
    """The termios of a fresh pseudo-terminal: canonical, echo, XON/XOFF."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)


COOKED = cooked_attrs()


def termios2_speeds(fd):
    buf = bytearray(44)
    fcntl.ioctl(fd, TCGETS2, buf)
    return struct.unpack_from("2I", buf, 36)


def huge_page_mb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("Hugepagesize:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 2


def can_lock(size):
    """Whether this process could lock size bytes (root or a big enough limit)."""
    if os.geteuid() == 0:
        return True
    hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
    return hard == resource.RLIM_INFINITY or hard >= size


def listening(path):
    """Whether a Unix stream socket bound to path is listening."""
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) == 8 and fields[7] == path and int(fields[3], 16) & 0x10000:
                return True
    return False


def remove_if_there(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def out_bytes(b):
    with b._lock:
        return bytes(b._out)


class SerialCase(unittest.TestCase):

    def start(self, *args, env=ENV, stdin=None, **popen):
        kw = dict(popen, env=env)
        if stdin is not None:
            kw["stdin"] = stdin
        b = Bridge(*args, **kw)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        return b

    def pty(self, attrs=None):
        p = Pty()
        self.addCleanup(p.close)
        if attrs is not None:
            termios.tcsetattr(p.slave, termios.TCSANOW, attrs)
        return p

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="serbridge-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def sync(self, b, p):
        """Writes probe bytes to the pty until test mode copies one, so the
        port is configured and flushed before the real data goes in.
        Returns the number of probe bytes on stderr."""
        deadline = time.monotonic() + 5
        while not b.err_bytes:
            self.assertIsNone(b.proc.poll(), b.out)
            self.assertLess(time.monotonic(), deadline, "test mode copied nothing")
            p.write(b"\0")
            time.sleep(0.05)
        time.sleep(0.1)
        n = len(b.err_bytes)
        self.assertEqual(b.err_bytes, b"\0" * n)
        return n

    def wait_err(self, b, n, timeout=10.0):
        wait_until(lambda: len(b.err_bytes) >= n or b.proc.poll() is not None, timeout)

    def ends(self, b, timeout=5.0, code=0):
        got = b.wait_exit(timeout)
        self.assertIsNotNone(got, "the bridge did not end:\n" + b.out)
        self.assertEqual(got, code, b.out)

    def stops_on(self, b, sig, limit=2.0):
        t = time.monotonic()
        b.proc.send_signal(sig)
        code = b.wait_exit(5)
        elapsed = time.monotonic() - t
        self.assertIsNotNone(code, f"{sig.name} did not end the run:\n{b.out}")
        self.assertEqual(code, 0, b.out)
        self.assertLess(elapsed, limit, f"{sig.name} took {elapsed:.2f} s")


class TestMode(SerialCase):

    def test_copies_every_byte_and_ends_when_the_far_side_closes(self):
        # The line starts cooked (canonical, echo, XON/XOFF): only a raw
        # line passes every byte value unchanged.
        p = self.pty(COOKED)
        b = self.start("-T", "-f", p.path)
        probes = self.sync(b, p)
        data = bytes(range(256)) + pattern(300_000, seed=7) + bytes(range(255, -1, -1))
        p.write(data)
        self.wait_err(b, probes + len(data))
        self.assertEqual(b.err_bytes[probes:], data)
        self.assertEqual(b.out, serial_line(p.path))

        os.close(p.master)
        p.master = -1
        self.ends(b)
        m = re.fullmatch(re.escape(serial_line(p.path) + READ_CONTEXT)
                         + r"\n   \^ERROR: (\d+), (.+)\n", b.out)
        self.assertTrue(m, b.out)
        code = int(m.group(1))
        self.assertIn(code, (errno.EPIPE, errno.EIO))
        self.assertEqual(m.group(2), os.strerror(code))
        self.assertEqual(len(b.err_bytes), probes + len(data))

    def test_line_settings_reach_the_tty(self):
        # (arguments, speed, CSTOPB, PARODD, CMSPAR); a pty forces CS8 and
        # clears PARENB, so neither is checked.
        cases = [
            ([], termios.B115200, False, False, False),
            (["-r", "9600", "-S", "2", "-y", "1"], termios.B9600, True, True, False),
            (["-r", "1200", "-S", "1", "-y", "2"], termios.B1200, True, False, False),
            (["-r", "19200", "-y", "3"], termios.B19200, False, True, True),
            (["-r", "57600", "-y", "4"], termios.B57600, False, False, True),
        ]
        start = list(COOKED)
        start[0] |= termios.IXON | termios.IXOFF
        start[2] |= termios.CRTSCTS
        for args, speed, cstopb, parodd, cmspar in cases:
            with self.subTest(args=args):
                p = self.pty(start)
                b = self.start("-T", "-f", p.path, *args)
                self.sync(b, p)
                iflag, _, cflag, lflag, ispeed, ospeed, _ = p.slave_attrs()
                self.assertEqual((ispeed, ospeed), (speed, speed))
                self.assertEqual(bool(cflag & termios.CSTOPB), cstopb)
                self.assertEqual(bool(cflag & termios.PARODD), parodd)
                self.assertEqual(bool(cflag & CMSPAR), cmspar)
                self.assertEqual(cflag & (termios.CLOCAL | termios.CREAD),
                                 termios.CLOCAL | termios.CREAD)
                self.assertFalse(cflag & termios.CRTSCTS)
                self.assertFalse(iflag & (termios.IXON | termios.IXOFF))
                self.assertFalse(lflag & (termios.ICANON | termios.ECHO))
                self.stops_on(b, signal.SIGTERM)

    def test_non_standard_rate(self):
        p = self.pty(COOKED)
        b = self.start("-T", "-f", p.path, "-r", "250000")
        probes = self.sync(b, p)
        self.assertEqual(termios2_speeds(p.slave), (250000, 250000))
        data = pattern(50_000, seed=3)
        p.write(data)
        self.wait_err(b, probes + len(data))
        self.assertEqual(b.err_bytes[probes:], data)
        self.stops_on(b, signal.SIGTERM)
        # The line says the rate the device holds.
        self.assertEqual(b.out, serial_line(p.path, "250000 8N1"))


class Pipes(SerialCase):

    def copy_through(self, b, sock, seed):
        data = bytes(range(256)) + pattern(200_000, seed=seed)
        sock.sendall(data)
        self.wait_err(b, len(data))
        self.assertEqual(b.err_bytes, data)
        sock.close()
        self.ends(b)
        self.assertTrue(b.out.endswith(report(READ_CONTEXT, errno.EPIPE)), b.out)

    def test_create_waits_for_one_client_and_copies_it(self):
        d = self.tempdir()
        tmp_name = f"serbridge-e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.addCleanup(remove_if_there, "/tmp/" + tmp_name)
        # (name given, environment, where the socket appears, what is there before)
        cases = [
            ("sbpipe", dict(ENV, XDG_RUNTIME_DIR=d), os.path.join(d, "sbpipe"), None),
            (os.path.join(d, "full.sock"), ENV, os.path.join(d, "full.sock"), None),
            (tmp_name, ENV, "/tmp/" + tmp_name, None),
            (os.path.join(d, "stale.sock"), ENV, os.path.join(d, "stale.sock"), "stale"),
        ]
        for seed, (name, env, path, before) in enumerate(cases):
            with self.subTest(name=name, before=before):
                if before == "stale":
                    s = socket.socket(socket.AF_UNIX)
                    s.bind(path)
                    s.close()  # the file stays, nobody accepts on it
                b = self.start("-T", "-I", name, env=env)
                self.assertTrue(b.wait_for(WAITING), b.out)

                self.assertTrue(wait_until(lambda: listening(path)), "nobody listens at " + path)
                mode = os.lstat(path).st_mode
                self.assertTrue(stat.S_ISSOCK(mode))
                self.assertEqual(mode & 0o077, 0, f"socket mode {oct(mode)} is not owner-only")

                c = socket.socket(socket.AF_UNIX)
                self.addCleanup(c.close)
                c.settimeout(5)
                c.connect(path)
                self.assertTrue(wait_until(lambda: not os.path.lexists(path)),
                                "the socket file stays after the client connected")
                opened = f":: serial endpoint: pipe {path}\n"
                self.assertTrue(b.wait_for(opened), b.out)
                self.assertEqual(b.out, WAITING + opened)
                self.copy_through(b, c, seed)

    def test_a_second_bridge_on_the_name_leaves_the_first_its_pipe(self):
        d = self.tempdir()
        env = dict(ENV, XDG_RUNTIME_DIR=d)
        path = os.path.join(d, "dupx")
        port = free_port()
        first = self.start("-lp", port, "-s", "127.0.0.1", "-I", "dupx", env=env)
        self.assertTrue(wait_until(lambda: listening(path)), first.out)
        second = self.start("-lp", free_port(), "-s", "127.0.0.1", "-I", "dupx", env=env)
        self.ends(second, code=1)
        self.assertTrue(second.out.endswith(report(CREATE_CONTEXT, errno.EADDRINUSE)), second.out)
        self.assertIsNone(first.proc.poll(), first.out)

        pipe = socket.socket(socket.AF_UNIX)
        self.addCleanup(pipe.close)
        pipe.settimeout(5)
        pipe.connect(path)
        self.assertTrue(first.wait_for("waiting for client connection"), first.out)
        c = connect(port)
        self.addCleanup(c.close)
        self.assertTrue(first.wait_for("RAW\n"), first.out)
        pipe.sendall(b"through the first bridge")
        self.assertEqual(recv_exactly(c, 24, 5), b"through the first bridge")
        c.sendall(b"and back")
        self.assertEqual(recv_exactly(pipe, 8, 5), b"and back")
        self.assertEqual(os.listdir(d), [], "a socket or lock file was left")

    def test_open_existing(self):
        d = self.tempdir()
        cases = [
            ("ext.sock", dict(ENV, XDG_RUNTIME_DIR=d), os.path.join(d, "ext.sock")),
            (os.path.join(d, "abs.sock"), ENV, os.path.join(d, "abs.sock")),
        ]
        for seed, (name, env, path) in enumerate(cases):
            with self.subTest(name=name):
                srv = socket.socket(socket.AF_UNIX)
                self.addCleanup(srv.close)
                srv.bind(path)
                srv.listen(1)
                srv.settimeout(5)
                b = self.start("-T", "-i", name, env=env)
                c, _ = srv.accept()
                self.addCleanup(c.close)
                self.assertNotIn("waiting", b.out)
                self.copy_through(b, c, seed + 10)

    def test_failures_end_the_run_and_never_destroy_what_is_there(self):
        d = self.tempdir()
        env = dict(ENV, XDG_RUNTIME_DIR=d)
        regular = os.path.join(d, "regular")
        with open(regular, "wb") as f:
            f.write(b"precious content")
        link = os.path.join(d, "link")
        os.symlink(regular, link)
        live = os.path.join(d, "live.sock")
        srv = socket.socket(socket.AF_UNIX)
        self.addCleanup(srv.close)
        srv.bind(live)
        srv.listen(4)
        long_name = "p" * 120  # with the directory in front: over 108 bytes
        missing = os.path.join(d, "missing.sock")
        # (arguments, expected output: exact text, or (context, code) with
        # any code when code is None)
        cases = [
            (["-i", missing], report(f"open({missing})", errno.ENOENT)),
            (["-i", long_name], ("open(", errno.ENAMETOOLONG)),
            (["-I", regular], (CREATE_CONTEXT, None)),
            (["-I", link], (CREATE_CONTEXT, None)),
            (["-I", live], (CREATE_CONTEXT, None)),
            (["-I", long_name], (CREATE_CONTEXT, errno.ENAMETOOLONG)),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                b = self.start("-T", *args, env=env)
                self.ends(b, code=1)  # a run that could not start
                if isinstance(expected, str):
                    self.assertEqual(b.out, expected)
                else:
                    context, code = expected
                    out = b.out
                    if args[0] == "-I":
                        self.assertTrue(out.startswith(WAITING), out)
                        out = out[len(WAITING):]
                    m = re.fullmatch(r"(.*)\n   \^ERROR: (\d+), (.+)\n", out)
                    self.assertTrue(m, b.out)
                    if args[0] == "-I":
                        self.assertEqual(m.group(1), context)
                    else:
                        self.assertTrue(m.group(1).startswith(context), b.out)
                    if code is not None:
                        self.assertEqual(int(m.group(2)), code, b.out)
                    self.assertEqual(m.group(3), os.strerror(int(m.group(2))))
                self.assertEqual(b.err_bytes, b"")
        with open(regular, "rb") as f:
            self.assertEqual(f.read(), b"precious content")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), regular)
        # the live server still owns its socket
        c = socket.socket(socket.AF_UNIX)
        c.settimeout(2)
        c.connect(live)
        c.close()


class Devices(SerialCase):

    def test_devices_that_cannot_be_opened(self):
        port = free_port()
        com1 = "/dev/ttyS0"
        try:
            os.close(os.open(com1, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
            com1_error = None  # it opens: not run, a real port is not touched
        except OSError as e:
            com1_error = e.errno
        # (arguments, device named in the report, error code)
        cases = [
            (["-T", "-f", "/nonexistent"], "/nonexistent", errno.ENOENT),
            (["-lp", port, "-s", "127.0.0.1", "-f", "/nonexistent"], "/nonexistent", errno.ENOENT),
            (["-T", "-f", "COM200"], "/dev/ttyS199", errno.ENOENT),
            (["-T", "-f", "\\\\.\\COM200"], "/dev/ttyS199", errno.ENOENT),
            (["-T", "-f", "COM1"], com1, com1_error),
        ]
        for args, device, code in cases:
            with self.subTest(args=args):
                if code is None:
                    self.skipTest(f"{device} opens here")
                if code == errno.ENOENT and device != "/nonexistent" and os.path.exists(device):
                    self.skipTest(f"{device} exists here")
                b = self.start(*args)
                self.ends(b, code=1)  # a run that could not start
                version = TLS_VERSION_LINE if "-lp" in args else ""
                self.assertEqual(b.out, version + report(f"open({device})", code))
                # nothing else started: no buffer block, no listening socket
                self.assertEqual(b.err_bytes, b"")
                if "-lp" in args:
                    with self.assertRaises(ConnectionRefusedError):
                        connect(port, timeout=1).close()

    def test_a_tty_is_opened_without_waiting_for_carrier(self):
        # Without O_NONBLOCK a tty with CLOCAL clear and no carrier blocks the
        # open for good, and no signal ends it; the flag shows in the call.
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is not installed")
        d = self.tempdir()
        for i, args in enumerate((["-T"], ["-lp", free_port(), "-s", "127.0.0.1"])):
            with self.subTest(args=args):
                p = self.pty()
                trace = os.path.join(d, "trace-%d" % i)
                b = self.start(*args, "-f", p.path, start_new_session=True,
                               tracer=[strace, "-f", "-e", "trace=openat", "-o", trace])
                self.addCleanup(lambda: b.proc.poll() is None and os.killpg(b.proc.pid, 9))

                def opens():
                    if not os.path.exists(trace):
                        return []
                    with open(trace) as f:
                        return [line for line in f if f'"{p.path}"' in line]
                # strace writes a line when the call has returned: a blocked
                # open would show nothing.
                self.assertTrue(wait_until(opens, 10), "the device was not opened")
                os.killpg(b.proc.pid, signal.SIGKILL)
                b.wait_exit(5)
                self.assertTrue(all("O_NONBLOCK" in line for line in opens()), opens())

    def test_an_event_that_cannot_be_made_ends_the_set_up_in_order(self):
        # Room for the device and nothing more: its cancel events cannot be
        # made. That is reported, and the run ends without a thread started.
        p = self.pty()
        limit = (4, 4)
        b = self.start("-T", "-f", p.path,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit))
        self.ends(b, code=1)
        self.assertEqual(b.out, report("async_r/w.hEvent = CreateEvent()", errno.EMFILE))
        self.assertEqual(b.err_bytes, b"")

    def test_a_file_that_is_no_tty_stays_the_endpoint(self):
        d = self.tempdir()
        path = os.path.join(d, "capture.bin")
        data = bytes(range(256)) + pattern(150_000, seed=5)
        with open(path, "wb") as f:
            f.write(data)
        b = self.start("-T", "-f", path)
        self.ends(b)
        self.assertEqual(b.err_bytes, data)
        self.assertEqual(b.out, serial_line(path, "(no tty: no serial settings)")
                         + report(READ_CONTEXT, errno.EPIPE))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)


class DeviceEnds(SerialCase):
    """The device is the bridge's alone, and its end is noticed whether or
    not a client is connected."""

    def test_a_second_bridge_on_the_device_is_refused_naming_the_holder(self):
        p = self.pty()
        first = self.start("-lp", free_port(), "-s", "127.0.0.1", "-f", p.path)
        self.assertTrue(first.wait_for(":: waiting for client connection..."), first.out)
        # Its UUCP lock file says so first (where the lock directory can be
        # written), else the device's own lock.
        lock = f"lock file {lock_file(p.path)}" if os.access(LOCK_DIR, os.W_OK) else "lock"
        for args in (["-T"], ["-lp", free_port(), "-s", "127.0.0.1"]):
            with self.subTest(args=args):
                second = self.start(*args, "-f", p.path)
                self.ends(second, code=1)
                self.assertIn(f"!! open({p.path})  the device is in use: another program holds "
                              f"its {lock} (pid {first.proc.pid}, serbridge)\n", second.out)
                self.assertNotIn("waiting for client connection", second.out)
        # The first one still has the whole device.
        c = connect(int(re.search(r"bind\(127.0.0.1:(\d+)\)", first.out).group(1)))
        self.addCleanup(c.close)
        self.assertTrue(first.wait_for("RAW\n"), first.out)
        p.write(b"all mine")
        self.assertEqual(recv_exactly(c, 8, 5), b"all mine")
        self.stops_on(first, signal.SIGTERM)
        # Once it has ended the device is free again.
        third = self.start("-T", "-f", p.path)
        self.assertTrue(third.wait_for(serial_line(p.path)), third.out)
        self.stops_on(third, signal.SIGTERM)

    def test_a_device_that_goes_away_ends_the_run_without_a_client(self):
        # The pseudo-terminal's other side closes as when an adapter is
        # pulled out; no client ever connects.
        for args in ([], ["-w"]):
            with self.subTest(args=args):
                p = self.pty()
                b = self.start("-lp", free_port(), "-s", "127.0.0.1", "-f", p.path, *args)
                self.assertTrue(b.wait_for(":: waiting for client connection..."), b.out)
                os.close(p.master)
                p.master = -1
                t = time.monotonic()
                code = b.wait_exit(5)
                self.assertIsNotNone(code, "the run went on without its device:\n" + b.out)
                self.assertLess(time.monotonic() - t, 1.5, b.out)
                self.assertEqual(code, 0, b.out)  # the serial side ended: an orderly end
                m = re.search(r"h_pipe\.(?:read|async_wait_r)\(\)\n   \^ERROR: (\d+), ", b.out)
                self.assertTrue(m, b.out)
                self.assertIn(int(m.group(1)), (errno.EPIPE, errno.EIO))


class Stdio(SerialCase):

    def test_test_mode_copies_stdin_to_stderr(self):
        r, w = os.pipe()
        b = self.start("-T", "-f", "-", stdin=r)
        os.close(r)
        data = bytes(range(256)) + pattern(200_000, seed=11)
        with os.fdopen(w, "wb") as f:
            f.write(data)
        self.ends(b)
        # once stdout is the data channel, the report goes to stderr too
        self.assertEqual(b.err_bytes, data + report(READ_CONTEXT, errno.EPIPE).encode())
        self.assertEqual(b.out, "")

    def test_server_carries_stdin_and_stdout(self):
        port = free_port()
        r, w = os.pipe()
        b = self.start("-lp", port, "-s", "127.0.0.1", "-f", "-", stdin=r)
        os.close(r)
        stdin = os.fdopen(w, "wb")
        self.addCleanup(lambda: stdin.closed or stdin.close())
        self.assertTrue(b.wait_for("waiting for client connection", stream="err"),
                        b.err_bytes.decode(errors="replace"))
        c = connect(port)
        self.addCleanup(c.close)
        self.assertTrue(b.wait_for("working", stream="err"))

        down = bytes(range(256)) + pattern(256_000, seed=21)
        up = bytes(range(255, -1, -1)) + pattern(256_000, seed=22)
        got = []
        reader = threading.Thread(target=lambda: got.append(recv_exactly(c, len(down))))
        reader.start()
        sender = threading.Thread(target=c.sendall, args=(up,))
        sender.start()
        stdin.write(down)
        stdin.flush()
        reader.join(15)
        sender.join(15)
        self.assertEqual(got, [down])
        self.assertTrue(wait_until(lambda: len(out_bytes(b)) >= len(up)
                                   or b.proc.poll() is not None, 10))
        # stdout holds the client's bytes and nothing else
        self.assertEqual(out_bytes(b), up)
        err = b.err_bytes.decode(errors="replace")
        self.assertIn(":: bind(", err)

        stdin.close()  # end of the serial endpoint ends the run
        self.ends(b)
        c.settimeout(2)
        self.assertEqual(c.recv(1), b"")
        self.assertEqual(out_bytes(b), up)


class BufferBlock(SerialCase):

    def test_block_messages_and_clean_stop(self):
        if huge_page_mb() != 2:
            self.skipTest("sizes below are for 2 MB large pages")
        # (arguments, block size in MB)
        cases = [([], 4), (["-L", "2097152"], 128), (["-u"], 4)]
        for args, size in cases:
            with self.subTest(args=args):
                p = self.pty()
                b = self.start("-lp", free_port(), "-s", "127.0.0.1", "-f", p.path, *args)
                line = re.compile(rf":: page size   2 MB  :: align {size:4d} MB RAM at: "
                                  rf"0x([0-9a-f]{{16}}) (\[LOCKED\])?\n".encode())
                self.assertTrue(wait_until(lambda: line.match(b.err_bytes)
                                           or b.proc.poll() is not None), b.err_bytes)
                m = line.match(b.err_bytes)
                self.assertTrue(m, b.err_bytes)
                self.assertEqual(int(m.group(1), 16) % (2 << 20), 0, "block not aligned")
                if can_lock(size << 20):
                    self.assertEqual(m.group(2), b"[LOCKED]")
                self.assertTrue(b.wait_for(":: bind("), b.out)
                self.stops_on(b, signal.SIGTERM)


class Stopping(SerialCase):

    def run_test_mode(self, d):
        p = self.pty()
        b = self.start("-T", "-f", p.path)
        self.sync(b, p)
        return b, []

    def run_server(self, d, clients=0, flood=False):
        p = self.pty()
        port = free_port()
        b = self.start("-lp", port, "-s", "127.0.0.1", "-f", p.path)
        self.assertTrue(b.wait_for("waiting for client connection"), b.out)
        socks = []
        for i in range(clients):
            c = connect(port)
            self.addCleanup(c.close)
            socks.append(c)
            self.assertTrue(wait_until(lambda: b.count(".working") == i + 1), b.out)
        if flood:
            # a byte from the client ends the protocol detection at once
            socks[0].sendall(b"\0")
            self.assertTrue(b.wait_for("RAW\n"), b.out)
            # serial data keeps coming while the client takes none of it,
            # until the bridge is stuck sending
            f = Flood(p)
            self.addCleanup(f.stop)
            self.assertTrue(wait_until(f.stalled, 10), "the bridge never stopped reading")
        return b, socks

    def run_pipe_wait(self, d):
        b = self.start("-T", "-I", "stop.sock", env=dict(ENV, XDG_RUNTIME_DIR=d))
        self.assertTrue(b.wait_for(WAITING))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(d, "stop.sock"))))
        return b, []

    def test_stop_signals_end_the_run(self):
        d = self.tempdir()
        runs = [
            ("test mode", self.run_test_mode),
            ("server, no client", self.run_server),
            ("server, two clients", lambda d: self.run_server(d, 2)),
            ("server, a client that does not read", lambda d: self.run_server(d, 1, True)),
            ("waiting for the pipe", self.run_pipe_wait),
        ]
        for name, run in runs:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(run=name, signal=sig.name):
                    b, socks = run(d)
                    self.stops_on(b, sig)
                    self.assertNotIn("^ERROR", b.out)
                    self.assertEqual(b.count(".fin"), len(socks), b.out)
                    for i, c in enumerate(socks):
                        self.assertTrue(sees_end(c), f"client {i} saw no end")
                    self.assertEqual(os.listdir(d), [], "a pipe socket file was left")


    def test_hangup_gives_the_terminal_back_as_it_was(self):
        # The terminal is the serial endpoint (-f -); closing it sends SIGHUP.
        p = self.pty()
        before = fcntl.fcntl(p.slave, fcntl.F_GETFL)
        self.assertEqual(before & os.O_NONBLOCK, 0)
        b = self.start("-lp", free_port(), "-s", "127.0.0.1", "-f", "-", stdin=p.slave)
        self.assertTrue(b.wait_for("waiting for client connection", stream="err"),
                        b.err_bytes.decode(errors="replace"))
        self.assertNotEqual(fcntl.fcntl(p.slave, fcntl.F_GETFL) & os.O_NONBLOCK, 0,
                            "the bridge reads its terminal without blocking")
        self.stops_on(b, signal.SIGHUP)
        self.assertEqual(fcntl.fcntl(p.slave, fcntl.F_GETFL), before)


class Usage(SerialCase):

    def test_no_arguments_prints_usage(self):
        b = self.start()
        self.ends(b)
        self.assertIn("::usage::", b.out)
        self.assertIn("\t[-f /dev/ttyS0|-f /dev/ttyUSB0|-f /dev/ttyACM0]\n", b.out)
        self.assertIn("\t[-i pipe|/path/name]  -i open existing pipe, use -I to create\n", b.out)
        self.assertEqual(b.err_bytes, b"")

    def test_an_address_that_is_none_is_refused(self):
        port = free_port()
        line = "!! K_SOCKET::config()  %s IP is not a dotted IPv4 address: %s\n\n"
        # A name is resolved at start; one that does not resolve is refused
        # the same way, with the resolver's reason.
        unresolved = "!! K_SOCKET::config()  %s name does not resolve: no-such-host.invalid  ("
        cases = [
            (["-lp", port, "-s", "1.2.3.999"], line % ("source", "1.2.3.999")),
            (["-lp", port, "-s", "::1::2"],
             "!! K_SOCKET::config()  source IP is not an IPv6 address: ::1::2\n\n"),
            (["-lp", port, "-s", "no-such-host.invalid"], unresolved % "source"),
            (["no-such-host.invalid", port], unresolved % "host"),
            (["127.1", port], line % ("host", "127.1")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                p = self.pty()
                b = self.start(*args, "-f", p.path)
                code = b.wait_exit(5)
                self.assertEqual(code, 2, b.out)
                if expected.endswith("("):
                    self.assertIn(expected, b.out)
                    self.assertTrue(b.out.endswith(")\n\n"), b.out)
                else:
                    self.assertTrue(b.out.endswith(expected), b.out)
                self.assertNotIn(":: bind(", b.out)
                self.assertNotIn(":: connecting", b.out)
                self.assertEqual(b.err_bytes, b"")


if __name__ == "__main__":
    unittest.main()
