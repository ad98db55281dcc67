"""Helpers shared by the end-to-end tests: start the real bridge binary as a
separate process against a pseudo-terminal or a Unix socket, talk to it over
127.0.0.1, and stop it, everything bounded in time."""
import fcntl
import os
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import termios
import threading
import time
import tty

BRIDGE = os.environ.get("BRIDGE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "serbridge")


def sanitizer():
    """The sanitizer the bridge under test was built with ("address",
    "thread"), or "" for a plain build."""
    cache = os.path.join(os.path.dirname(os.path.abspath(BRIDGE)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


# How long a test lets a silent client wait before it counts on it being
# served as RAW: the bridge's 500 ms detection window and time to print it,
# more under a sanitizer, which slows every thread of the bridge.
DETECT = 1.5 if sanitizer() else 0.7

# How long a bridge may take to print its start lines: a sanitizer build
# maps its shadow memory and instruments every call before it gets there.
START_BOUND = {"thread": 30.0, "address": 20.0}.get(sanitizer(), 10.0)


def serial_line(path, settings="115200 8N1"):
    """The line the bridge prints once its serial endpoint is open."""
    return f":: serial endpoint: {path}  {settings}\n"


# The first line a listening bridge prints: the TLS library's version, as
# the same library tells it here.
TLS_VERSION_LINE = ssl.OPENSSL_VERSION + "\n"


# Test scripts run side by side, so the ports they hand to bridges come from
# blocks that each script holds alone (an flock on a file per block, let go
# when the script ends), below the kernel's ephemeral range: a port the
# kernel gave out for bind(0) or a client's connect could otherwise be the
# one another script is about to pass to its bridge. Ports go out in steps,
# so a test may use a few consecutive ports from the one it got.
PORT_BLOCKS = (10240, 32768)
PORT_BLOCK_SIZE = 1024
PORT_STEP = 8
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "serbridge-e2e-ports")
_port_block = {"held": [], "next": 0, "end": 0}


def listening_on(port):
    """Whether a TCP socket listens on the port, without connecting to it (a
    peer may serve one connection) or binding it (which could take the port
    from under a peer that is about to bind it)."""
    with open("/proc/net/tcp") as f:
        return any(line.split()[1].endswith(":%04X" % port) and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return PORT_BLOCKS[1]


def _claim_port_block():
    """Takes a further block of ports that no other process holds; the
    blocks taken before stay held, as bridges may still use their ports."""
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    end = min(PORT_BLOCKS[1], _ephemeral_low())
    for first in range(PORT_BLOCKS[0], end - PORT_BLOCK_SIZE + 1, PORT_BLOCK_SIZE):
        if first < _port_block["end"]:
            continue
        fd = os.open(os.path.join(PORT_LOCK_DIR, "%d.lock" % first), os.O_RDWR | os.O_CREAT)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        _port_block["held"].append(fd)
        _port_block.update(next=first, end=first + PORT_BLOCK_SIZE)
        return
    raise RuntimeError("no block of test ports is free under " + PORT_LOCK_DIR)


def _port_is_free(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free on 127.0.0.1 right now and that no other test
    process is given."""
    while True:
        if _port_block["next"] + PORT_STEP > _port_block["end"]:
            _claim_port_block()
        port = _port_block["next"]
        _port_block["next"] += PORT_STEP
        if _port_is_free(port, kind):
            return port


def _unlocked_pty():
    """A pty pair whose name no running process holds a lock file for. The
    kernel gives a closed pty's number to the next pty, and a bridge of
    another test script, still running, may hold the lock of that name."""
    held = []
    try:
        for _ in range(64):
            master, slave = os.openpty()
            if not _lock_holder_runs(os.ttyname(slave)):
                return master, slave
            held.append((master, slave))  # so that the next pty gets another number
        raise RuntimeError("every pty opened has a lock file of a running process")
    finally:
        for fd in (fd for pair in held for fd in pair):
            os.close(fd)


class Pty:
    """A pseudo-terminal pair standing in for a serial port: the bridge opens
    the slave by its path, the test reads and writes the master."""

    def __init__(self):
        self.master, self.slave = _unlocked_pty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def read_exactly(self, n, timeout=10.0):
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    chunk = os.read(self.master, n - len(out))
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        return bytes(out)

    def slave_attrs(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        """Hangs the terminal up (its master closes) but keeps its number
        taken until this process ends: a bridge that opens the old path
        later then fails, instead of opening, and locking, the pty that
        another test script got under the same number."""
        try:
            os.close(self.master)
        except OSError:
            pass
        if self.slave >= 0:
            _retired_slaves.append(self.slave)
            self.slave = -1
        remove_stale_lock_file(self.path)


# The slaves of closed ptys, which keep their numbers from being reused.
_retired_slaves = []


# The system's lock directory, where a bridge keeps its device's lock file.
LOCK_DIR = "/run/lock"


def lock_file(device):
    """The UUCP lock file of a device path: LCK.. and the device's name."""
    return os.path.join(LOCK_DIR, "LCK.." + os.path.basename(os.path.realpath(device)))


def process_gone(pid):
    """Whether no process pid runs (a zombie runs no more)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def _lock_holder_runs(device):
    """Whether device's lock file names a process that runs."""
    try:
        with open(lock_file(device)) as f:
            return not process_gone(int(f.read().strip()))
    except (OSError, ValueError):
        return False


def remove_stale_lock_file(device):
    """Removes the lock file a killed bridge left for device, never one whose
    process still runs."""
    path = lock_file(device)
    try:
        with open(path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    if process_gone(pid):
        try:
            os.unlink(path)
        except OSError:
            pass


class Bridge:
    """The bridge process with its stdout and stderr collected by threads."""

    def __init__(self, *args, stdin=subprocess.DEVNULL, env=None, tracer=(), **popen):
        """tracer: a command line that runs the bridge (strace ...). A traced
        bridge runs in a process group of its own, which stop() ends whole:
        killing the tracer alone would leave the bridge running."""
        self.group = bool(tracer)
        if self.group:
            popen["start_new_session"] = True
        self.proc = subprocess.Popen([*tracer, BRIDGE, *map(str, args)], stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, **popen)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
        for t in self._threads:
            t.start()

    def _pump(self, f, buf):
        while True:
            chunk = f.read1(65536)
            if not chunk:
                return
            with self._lock:
                buf += chunk

    @property
    def out(self):
        with self._lock:
            return self._out.decode(errors="replace")

    @property
    def err_bytes(self):
        with self._lock:
            return bytes(self._err)

    def wait_for(self, text, timeout=None, stream="out"):
        """Waits until text appears on stdout (or stderr); True when it did.
        Without a timeout it waits up to START_BOUND, long enough for a
        sanitizer build to start on a busy machine."""
        if timeout is None:
            timeout = START_BOUND
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                buf = self._out if stream == "out" else self._err
                if text.encode() in buf:
                    return True
            if self.proc.poll() is not None:
                time.sleep(0.05)
                with self._lock:
                    buf = self._out if stream == "out" else self._err
                    return text.encode() in buf
            time.sleep(0.01)
        return False

    def count(self, text):
        return self.out.count(text)

    def wait_exit(self, timeout=10.0):
        """The exit code, or None when the process did not end in time."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._threads:
            t.join(2)
        return code

    def stop(self):
        if self.group:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for t in self._threads:
            t.join(2)


def started(test, *args, **popen):
    """A Bridge that test stops and cleans up after itself."""
    b = Bridge(*args, **popen)
    test.addCleanup(b.proc.stderr.close)
    test.addCleanup(b.proc.stdout.close)
    test.addCleanup(b.stop)
    return b


def open_fds(pid):
    """How many descriptors the process holds."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def recv_exactly(sock, n, timeout=10.0):
    out = bytearray()
    deadline = time.monotonic() + timeout
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(min(1 << 20, n - len(out)))
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def pattern(n, seed=1):
    """n reproducible pseudo-random bytes."""
    import random
    return random.Random(seed).randbytes(n)


def sees_end(sock, timeout=2.0):
    """True when sock reaches end of stream or a reset within timeout,
    reading away whatever data is still on the way."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(1 << 20):
                return True
        except ConnectionResetError:
            return True
        except (socket.timeout, OSError):
            return False


class Flood:
    """Writes to the pty from a thread until stopped, never blocking for
    long; stalled() tells when the bridge has stopped taking the bytes."""

    def __init__(self, p):
        self.p = p
        self.stop_flag = threading.Event()
        self.last = time.monotonic()
        self.written = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        os.set_blocking(self.p.master, False)
        chunk = pattern(4096, seed=5)
        while not self.stop_flag.is_set():
            _, w, _ = select.select([], [self.p.master], [], 0.05)
            if w:
                try:
                    self.written += os.write(self.p.master, chunk)
                    self.last = time.monotonic()
                except OSError:
                    time.sleep(0.01)

    def stalled(self, quiet=0.3):
        """True once bytes have flowed and then none went in for quiet s."""
        return self.written > (64 << 10) and time.monotonic() - self.last > quiet

    def stop(self):
        self.stop_flag.set()
        self.thread.join(2)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
