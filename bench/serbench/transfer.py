"""Bounded I/O loops on raw file descriptors (sockets and pty ends alike).

Every loop has a deadline; none blocks past it.  Senders run in a thread,
receivers feed StreamCheckers and stop at the first wrong byte."""
import os
import select
import threading
import time

CHUNK = 65536
RECV_BUF = 1 << 20
_ERRMASK = select.POLLERR | select.POLLHUP | select.POLLNVAL


class Sender(threading.Thread):
    """Writes `data` to every fd in `fds` (each gets the whole stream)."""

    def __init__(self, fds, data, deadline, chunk=CHUNK):
        super().__init__(daemon=True)
        self.fds, self.data, self.deadline, self.chunk = fds, data, deadline, chunk
        self.stop_event = threading.Event()
        self.error = None
        self.t_start = None
        self.t_end = None

    def run(self):
        try:
            self._send()
        except Exception as e:  # reported as a failed measurement
            self.error = f"sender: {e!r}"

    def _send(self):
        mv = memoryview(self.data)
        size = len(self.data)
        offsets = {fd: 0 for fd in self.fds}
        poller = select.poll()
        for fd in self.fds:
            os.set_blocking(fd, False)
            poller.register(fd, select.POLLOUT)
        self.t_start = time.perf_counter()
        while offsets:
            if self.stop_event.is_set():
                self.error = self.error or "sender: stopped"
                return
            remaining = self.deadline - time.monotonic()
            if remaining <= 0:
                self.error = (f"sender: timed out with {size - min(offsets.values())} "
                              f"bytes not written")
                return
            for fd, ev in poller.poll(min(remaining, 0.2) * 1000):
                if ev & _ERRMASK and not ev & select.POLLOUT:
                    self.error = f"sender: fd {fd} poll error {ev:#x}"
                    return
                off = offsets[fd]
                try:
                    n = os.write(fd, mv[off:off + self.chunk])
                except BlockingIOError:
                    continue
                except OSError as e:
                    self.error = f"sender: write failed at byte {off}: {e}"
                    return
                offsets[fd] = off + n
                if off + n == size:
                    poller.unregister(fd)
                    del offsets[fd]
        self.t_end = time.perf_counter()


def receive(pairs, deadline, stop_event=None):
    """Read every (fd, checker) pair until all checkers are complete.

    Returns None on success, else the first error (wrong byte, extra byte,
    EOF, timeout)."""
    buf = bytearray(RECV_BUF)
    mv = memoryview(buf)
    active = dict(pairs)
    poller = select.poll()
    for fd in active:
        os.set_blocking(fd, False)
        poller.register(fd, select.POLLIN)
    while active:
        if stop_event is not None and stop_event.is_set():
            return "receiver: stopped (sender failed)"
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            for checker in active.values():
                checker.fail_timeout()
            return next(iter(active.values())).error
        for fd, _ev in poller.poll(min(remaining, 0.2) * 1000):
            error = _read_once(fd, active[fd], mv)
            if error:
                return error
            if active[fd].complete:
                poller.unregister(fd)
                del active[fd]
    return None


def _read_once(fd, checker, mv):
    try:
        n = os.readv(fd, [mv])
    except BlockingIOError:
        return None
    except OSError as e:
        return f"{checker.name}: read failed after {checker.offset} bytes: {e}"
    if n == 0:
        checker.fail_eof()
        return checker.error
    if not checker.feed(mv[:n], time.perf_counter()):
        return checker.error
    return None


def check_quiet(pairs, duration):
    """After completion: any further byte on any fd is an error (duplicates)."""
    buf = bytearray(RECV_BUF)
    mv = memoryview(buf)
    active = dict(pairs)
    poller = select.poll()
    for fd in active:
        poller.register(fd, select.POLLIN)
    end = time.monotonic() + duration
    while active and time.monotonic() < end:
        for fd, _ev in poller.poll(max(0.0, end - time.monotonic()) * 1000):
            try:
                n = os.readv(fd, [mv])
            except BlockingIOError:
                continue
            except OSError:
                n = 0
            if n == 0:  # closed: nothing more can come
                poller.unregister(fd)
                del active[fd]
            elif not active[fd].feed(mv[:n]):
                return active[fd].error
    return None


def ping_pong(fd, payloads, deadline, op_timeout=2.0):
    """Send each payload, wait for its echo, verify it; returns (ns list, error)."""
    os.set_blocking(fd, False)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    buf = bytearray(max(len(p) for p in payloads))
    mv = memoryview(buf)
    times = []
    for i, payload in enumerate(payloads):
        if time.monotonic() > deadline:
            return times, f"ping-pong: timed out after {i} round trips"
        t0 = time.perf_counter_ns()
        error = _write_all(fd, payload, time.monotonic() + op_timeout)
        if error is None:
            error = _read_exact(fd, poller, mv[:len(payload)], time.monotonic() + op_timeout)
        t1 = time.perf_counter_ns()
        if error:
            return times, f"ping-pong {i}: {error}"
        if mv[:len(payload)].tobytes() != payload:
            return times, f"ping-pong {i}: echo differs from what was sent"
        times.append(t1 - t0)
    return times, None


def _write_all(fd, data, deadline):
    mv = memoryview(data)
    off = 0
    while off < len(data):
        try:
            off += os.write(fd, mv[off:])
        except BlockingIOError:
            if not select.select([], [fd], [], max(0.0, deadline - time.monotonic()))[1]:
                return "write timed out"
        except OSError as e:
            return f"write failed: {e}"
    return None


def _read_exact(fd, poller, mv, deadline):
    got = 0
    while got < len(mv):
        try:
            n = os.readv(fd, [mv[got:]])
        except BlockingIOError:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return f"no echo within the time limit ({got}/{len(mv)} bytes)"
            poller.poll(remaining * 1000)
            continue
        except OSError as e:
            return f"read failed: {e}"
        if n == 0:
            return f"connection closed ({got}/{len(mv)} bytes)"
        got += n
    return None
