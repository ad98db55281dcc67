"""Bounded I/O loops on raw file descriptors (sockets and pty ends alike).

Every loop has a deadline; none blocks past it.  The sender runs in a forked
process, receivers feed StreamCheckers and stop at the first wrong byte."""
import json
import os
import select
import signal
import time

CHUNK = 65536
RECV_BUF = 1 << 20
_ERRMASK = select.POLLERR | select.POLLHUP | select.POLLNVAL


class Sender:
    """Writes `data` to every fd in `fds` (each gets the whole stream) from a
    forked process, so that the sender never competes with the receivers
    for the interpreter lock.  Times are CLOCK_MONOTONIC, shared by both."""

    def __init__(self, fds, data, deadline, chunk=CHUNK):
        self.fds, self.data, self.deadline, self.chunk = fds, data, deadline, chunk
        self.pid = None
        self.error = None
        self.t_start = None
        self.t_end = None

    def start(self):
        rfd, wfd = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # child: send, report, leave without cleanup
            code = 0
            try:
                os.close(rfd)
                result = send_stream(self.fds, self.data, self.deadline, self.chunk)
                os.write(wfd, json.dumps(result).encode())
            except BaseException:
                code = 1
            finally:
                os._exit(code)
        os.close(wfd)
        self._rfd = rfd

    def stop(self):
        if self.pid is not None and self.t_end is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def join(self, timeout):
        """Wait for the child's report; on failure, set `error`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.waitpid(self.pid, os.WNOHANG)[0] != 0:
                break
            time.sleep(0.002)
        else:
            self.stop()
            os.waitpid(self.pid, 0)
        with os.fdopen(self._rfd, "rb") as pipe:
            report = pipe.read()
        if not report:
            self.error = self.error or "sender: ended without a report"
            return
        self.t_start, self.t_end, self.error = json.loads(report)


def send_stream(fds, data, deadline, chunk=CHUNK):
    """Write the whole of `data` to each fd; returns (t_start, t_end, error)."""
    mv = memoryview(data)
    size = len(data)
    offsets = {fd: 0 for fd in fds}
    poller = select.poll()
    for fd in fds:
        os.set_blocking(fd, False)
        poller.register(fd, select.POLLOUT)
    t_start = time.perf_counter()
    while offsets:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return t_start, None, (f"sender: timed out with {size - min(offsets.values())} "
                                   f"bytes not written")
        for fd, ev in poller.poll(min(remaining, 0.2) * 1000):
            if ev & _ERRMASK and not ev & select.POLLOUT:
                return t_start, None, f"sender: fd {fd} poll error {ev:#x}"
            off = offsets[fd]
            try:
                n = os.write(fd, mv[off:off + chunk])
            except BlockingIOError:
                continue
            except OSError as e:
                return t_start, None, f"sender: write failed at byte {off}: {e}"
            offsets[fd] = off + n
            if off + n == size:
                poller.unregister(fd)
                del offsets[fd]
    return t_start, time.perf_counter(), None


def receive(pairs, deadline, stall=None):
    """Read every (fd, checker) pair until all checkers are complete.

    Returns None on success, else the first error (wrong byte, extra byte,
    EOF, timeout, or no byte at all for `stall` seconds)."""
    buf = bytearray(RECV_BUF)
    mv = memoryview(buf)
    active = dict(pairs)
    poller = select.poll()
    for fd in active:
        os.set_blocking(fd, False)
        poller.register(fd, select.POLLIN)
    last_progress = time.monotonic()
    while active:
        now = time.monotonic()
        if now >= deadline or (stall is not None and now - last_progress > stall):
            for checker in active.values():
                checker.fail_timeout()
            return next(iter(active.values())).error + (
                "" if now >= deadline else f" (no data for {stall:g} s)")
        for fd, _ev in poller.poll(min(deadline - now, 0.2) * 1000):
            error = _read_once(fd, active[fd], mv)
            if error:
                return error
            last_progress = time.monotonic()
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
