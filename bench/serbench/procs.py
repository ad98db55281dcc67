"""Process helpers: free ports, readiness by /proc/net/tcp, CPU time from
/proc/PID/stat, and a registry so every started child is stopped at exit."""
import atexit
import os
import signal
import socket
import subprocess
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
_children = set()


def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_listening(port):
    """True when some socket listens on `port` (IPv4 or IPv6, any address)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            continue
    return False


def cpu_seconds(pid):
    """utime+stime of a process (all its threads), in seconds; None if gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Child:
    """A started program: output captured, stoppable, registered for cleanup."""

    def __init__(self, argv, log_path, watch_stdout=False, pass_fds=(), cwd=None):
        self.argv = argv
        self.log_path = log_path
        self.lines = []
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if watch_stdout else self._log,
            stderr=self._log, start_new_session=True, pass_fds=pass_fds, cwd=cwd)
        _children.add(self)
        self._reader = None
        if watch_stdout:
            self._reader = threading.Thread(target=self._drain, daemon=True)
            self._reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _drain(self):
        for raw in self.proc.stdout:
            self._log.write(raw)
            self._log.flush()
            self.lines.append(raw.decode(errors="replace"))

    def wait_line(self, text, deadline):
        """Wait until a stdout line contains `text`; False on exit/timeout."""
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.005)
        return False

    def wait_listening(self, port, deadline):
        while time.monotonic() < deadline:
            if is_listening(port):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.005)
        return False

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def stop(self, grace=3.0):
        """SIGTERM, then SIGKILL after `grace` s; returns the exit code."""
        if self.proc.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.proc.wait(5)
        self._signal(signal.SIGKILL)  # leftovers of its process group
        if self._reader:
            self._reader.join(1)
        self._log.close()
        _children.discard(self)
        return self.proc.returncode

    def _signal(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def tail(self, n=5):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""
        return " | ".join(text.strip().splitlines()[-n:])


def stop_all():
    for child in list(_children):
        try:
            child.stop(grace=1.0)
        except Exception:  # cleanup must go on
            pass


atexit.register(stop_all)
