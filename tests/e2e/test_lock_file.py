#!/usr/bin/python3
"""End-to-end tests of the UUCP lock file the bridge keeps for its serial
device in /run/lock, as serial programs on Linux do: the real bridge binary
on a pseudo-terminal of the test's own (whose lock file name, LCK.. and the
pty's number, no other test uses meanwhile), beside lock files of other
programs that the test lays out: a live holder, one that is gone, one that
names nobody. A lock directory that cannot be written is a read-only
filesystem mounted over /run/lock in a mount namespace of the bridge's own.
Each test removes what it put there."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import LOCK_DIR, Bridge, Pty, connect, free_port, lock_file, recv_exactly  # noqa: E402

ENV = dict(os.environ, LC_ALL="C")
WAITING = ":: waiting for client connection..."


def lock_text(pid):
    return "%10d\n" % pid


def gone_pid():
    """The pid of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@unittest.skipUnless(os.access(LOCK_DIR, os.W_OK), "needs to write " + LOCK_DIR)
class LockFile(unittest.TestCase):

    def setUp(self):
        self.pty = Pty()
        self.addCleanup(self.pty.close)
        self.lock = lock_file(self.pty.path)
        self.addCleanup(self.remove_lock)
        self.remove_lock()  # one a killed bridge left on a pty of this number

    def remove_lock(self):
        try:
            os.unlink(self.lock)
        except FileNotFoundError:
            pass

    def put_lock(self, text):
        with open(self.lock, "w") as f:
            f.write(text)

    def read_lock(self):
        try:
            with open(self.lock) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def start(self, *args, device=None, wrapper=()):
        """The bridge on the pty (or device), under wrapper's command when
        one is given."""
        b = Bridge(*args, "-f", device or self.pty.path, env=ENV, tracer=wrapper)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        return b

    def server(self, **kw):
        port = free_port()
        b = self.start("-lp", port, "-s", "127.0.0.1", **kw)
        self.assertTrue(b.wait_for(WAITING, 10), b.out)
        return b, port

    def stop(self, b):
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait_exit(10), 0, b.out)

    def test_a_live_holders_lock_refuses_the_device_with_its_pid(self):
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        for args in (["-T"], ["-lp", free_port(), "-s", "127.0.0.1"]):
            with self.subTest(args=args):
                self.put_lock(lock_text(holder.pid))
                b = self.start(*args)
                self.assertEqual(b.wait_exit(10), 1, b.out)
                self.assertIn("!! open(%s)  the device is in use: another program holds its lock "
                              "file %s (pid %d, sleep)\n" % (self.pty.path, self.lock, holder.pid),
                              b.out)
                self.assertNotIn(":: serial endpoint", b.out)
                self.assertEqual(self.read_lock(), lock_text(holder.pid))
        # A lock file that names no process is no one's to remove.
        self.put_lock("\n")
        b = self.start("-T")
        self.assertEqual(b.wait_exit(10), 1, b.out)
        self.assertIn("its lock file %s names no process" % self.lock, b.out)
        self.assertEqual(self.read_lock(), "\n")

    def test_ours_is_written_while_the_device_is_open_and_removed_at_the_end(self):
        link_dir = tempfile.mkdtemp(prefix="serbridge-lock-")
        self.addCleanup(shutil.rmtree, link_dir, True)
        by_id = os.path.join(link_dir, "usb-Vendor_Serial-if00")
        os.symlink(self.pty.path, by_id)
        gone = gone_pid()
        cases = [
            ("no lock file before", None, self.pty.path, None),
            ("a stale one of a program that is gone", lock_text(gone), self.pty.path,
             ":: open(%s)  stale lock file %s of pid %d removed\n" % (self.pty.path, self.lock,
                                                                     gone)),
            # The lock names the device a link leads to, as other programs
            # that open it by its own name look for it.
            ("the device by a link", None, by_id, None),
        ]
        for what, before, device, line in cases:
            with self.subTest(what):
                if before is not None:
                    self.put_lock(before)
                b, port = self.server(device=device)
                if line:
                    self.assertIn(line, b.out)
                self.assertEqual(self.read_lock(), lock_text(b.proc.pid))
                self.assertEqual(os.stat(self.lock).st_mode & 0o7777, 0o644)
                c = connect(port)
                self.addCleanup(c.close)
                self.assertTrue(b.wait_for("RAW\n", 5), b.out)
                self.pty.write(b"served")
                self.assertEqual(recv_exactly(c, 6, 5), b"served")
                self.stop(b)
                self.assertIsNone(self.read_lock())
        self.assertEqual([f for f in os.listdir(LOCK_DIR) if f.startswith("LTMP.")], [])

    def test_a_second_bridge_is_refused_by_the_lock_file_and_else_by_the_device_lock(self):
        first, _ = self.server()
        second = self.start("-T")
        self.assertEqual(second.wait_exit(10), 1, second.out)
        self.assertIn("another program holds its lock file %s (pid %d, serbridge)\n"
                      % (self.lock, first.proc.pid), second.out)
        # A program that knows no lock files still meets the device's own
        # advisory lock.
        os.unlink(self.lock)
        third = self.start("-T")
        self.assertEqual(third.wait_exit(10), 1, third.out)
        self.assertIn("another program holds its lock (pid %d, serbridge)\n" % first.proc.pid,
                      third.out)
        self.assertIsNone(self.read_lock())  # the one it wrote went with it

    @unittest.skipUnless(shutil.which("unshare"), "needs unshare")
    def test_a_lock_directory_that_cannot_be_written_is_said_and_the_device_served(self):
        ro = ["unshare", "-m", "sh", "-c",
              "mount -o ro -t tmpfs none %s && exec \"$0\" \"$@\"" % LOCK_DIR]
        b, port = self.server(wrapper=ro)
        self.assertIn("!! open(%s)  lock file %s not written (Read-only file system): other "
                      "serial programs cannot see that the device is in use\n"
                      % (self.pty.path, self.lock), b.out)
        c = connect(port)
        self.addCleanup(c.close)
        self.assertTrue(b.wait_for("RAW\n", 5), b.out)
        self.pty.write(b"served")
        self.assertEqual(recv_exactly(c, 6, 5), b"served")
        self.assertIsNone(self.read_lock())

    def test_no_lock_file_for_the_terminal_on_stdio(self):
        b = Bridge("-lp", free_port(), "-s", "127.0.0.1", "-f", "-", stdin=self.pty.slave,
                   env=ENV)
        self.addCleanup(b.proc.stderr.close)
        self.addCleanup(b.proc.stdout.close)
        self.addCleanup(b.stop)
        self.assertTrue(b.wait_for(WAITING, 10, stream="err"), b.err_bytes)
        self.assertIsNone(self.read_lock())
        ours = []
        for name in os.listdir(LOCK_DIR):
            try:
                with open(os.path.join(LOCK_DIR, name)) as f:
                    if f.read() == lock_text(b.proc.pid):
                        ours.append(name)
            except OSError:
                pass
        self.assertEqual(ours, [])

if __name__ == "__main__":
    unittest.main(verbosity=2)
