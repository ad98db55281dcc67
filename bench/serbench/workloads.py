"""One measurement = one fresh contender (or baseline) + one workload.

W1 serial->network: the device writes S MiB; K TCP clients must each get it.
W2 network->serial: one client writes S MiB; the device must get it.
W3 latency: the device echoes; one client does N ping-pongs per size.

A measurement returns a Result: ok with figures, or failed with the reason
(wrong/missing/extra byte, timeout, start failure) and no figures."""
import os
import random
import socket
import sys
import time
from dataclasses import dataclass, field

from . import transfer
from .contenders import StartError
from .devices import DEVICES
from .procs import Child, free_port
from .stream import StreamChecker, make_stream

GIB = float(1 << 30)
MIB = float(1 << 20)
ECHO_SCRIPT = os.path.join(os.path.dirname(__file__), "echo.py")


@dataclass
class Params:
    size_mib: float = 64
    settle: float = 1.0          # after connecting, before any data moves
    timeout: float = 60.0        # per measurement, transfer phase
    stall: float = 10.0          # fail when no byte arrives for this long
    quiet: float = 0.05          # watch for extra bytes after completion
    pings: int = 2000
    warmup: int = 50
    ping_sizes: tuple = (1, 64)
    seed: int = 1
    workdir: str = "/tmp"


@dataclass
class Scenario:
    workload: str        # "W1", "W2", "W3", or the lean client's "slow", "ws", "tls"
    device: str          # "pty" or "unix"
    clients: int = 1
    stallers: int = 0    # "slow": how many of the clients never read

    @property
    def key(self):
        key = f"{self.workload} {self.device} K={self.clients}"
        return key + (f" stallers={self.stallers}" if self.workload == "slow" else "")


@dataclass
class Result:
    ok: bool
    error: str = ""
    figures: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)
    info: dict = field(default_factory=dict)  # texts such as the TLS cipher
    unsupported: bool = False  # the contender lacks the feature the workload needs


class MeasureError(Exception):
    pass


# ---------------------------------------------------------------- contenders

def run_contender(contender, scenario, params):
    """Start `contender` fresh on a new device, run the workload, stop it."""
    return run_fresh(contender, scenario, params, _measure_contender)


def run_fresh(contender, scenario, params, measure):
    """One measurement on a new device: `measure(contender, scenario, params,
    device, started, clients)` starts the contender (appending its Child to
    `started`) and returns a Result; afterwards the contender is stopped, the
    clients and the device are closed, and an unclean exit is noted."""
    device = DEVICES[scenario.device](params.workdir)
    started = []  # the Child, once it is up
    clients = []
    try:
        result = measure(contender, scenario, params, device, started, clients)
    finally:
        for c in clients:
            c.close()
        exit_code = started[0].stop() if started else None
        device.close()
    if contender.clean_exit and exit_code not in (None, 0):
        result.notes.append(f"{contender.name} exit code {exit_code} after SIGTERM")
    return result


def _measure_contender(contender, scenario, params, device, started, clients):
    child = None
    try:
        port = free_port()
        child = contender.start(device, port, params.workdir)
        started.append(child)
        deadline = time.monotonic() + 10
        clients += [_connect(port, deadline) for _ in range(scenario.clients)]
        if not device.wait_connected(deadline):
            raise MeasureError("the contender never connected to the device socket")
        time.sleep(params.settle)
        figures = _run_workload(scenario, params, device.fd, [device.fd],
                                [c.fileno() for c in clients])
        cpu = child.cpu_seconds()  # just before it is stopped
        if child.proc.poll() is not None:
            raise MeasureError(f"{contender.name} exited during the measurement")
        add_cpu(figures, cpu)
        return Result(True, figures=figures)
    except (MeasureError, StartError, OSError) as e:
        detail = f" [log: {child.tail(3)}]" if child is not None else ""
        return Result(False, error=f"{e}{detail}")


def _run_workload(scenario, params, device_fd, device_out_fds, client_fds):
    if scenario.workload == "W1":
        return w1_core(device_out_fds, client_fds, params)
    if scenario.workload == "W2":
        return w2_core(client_fds[0], device_fd, params)
    return w3_core(client_fds[0], device_fd, params)


def add_cpu(figures, cpu):
    """Adds the contender's CPU seconds, and per GiB delivered, to `figures`."""
    if cpu is None:
        return
    figures["cpu_s"] = cpu
    delivered = figures.get("delivered_bytes")
    if delivered:
        figures["cpu_s_per_gib"] = cpu / (delivered / GIB)


def _connect(port, deadline, nodelay=True):
    s = socket.create_connection(("127.0.0.1", port),
                                 timeout=max(0.1, deadline - time.monotonic()))
    if nodelay:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(None)
    return s


# ----------------------------------------------------------------- baselines

def run_direct_tcp(scenario, params):
    """No bridge: the 'device' writes/reads K loopback TCP sockets itself."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    clients, servers = [], []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        deadline = time.monotonic() + 10
        for _ in range(scenario.clients):
            clients.append(_connect(port, deadline))
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            servers.append(conn)
        time.sleep(params.settle)
        server_fds = [s.fileno() for s in servers]
        figures = _run_workload(scenario, params, server_fds[0], server_fds,
                                [c.fileno() for c in clients])
        return Result(True, figures=figures)
    except (MeasureError, OSError) as e:
        return Result(False, error=str(e))
    finally:
        for s in clients + servers + [listener]:
            s.close()


def run_direct_pty(scenario, params):
    """No bridge: bench writes one end of a raw pty pair and reads the other."""
    if scenario.clients != 1:
        return None  # a pty has one reader: no fan-out baseline
    device = DEVICES["pty"](params.workdir)
    try:
        time.sleep(params.settle)
        figures = _run_workload(scenario, params, device.master, [device.master],
                                [device.slave])
        return Result(True, figures=figures)
    except (MeasureError, OSError) as e:
        return Result(False, error=str(e))
    finally:
        device.close()


# ----------------------------------------------------------------- workloads

def w1_core(sender_fds, receiver_fds, params):
    """Device -> K receivers; each receiver must get the whole stream."""
    data = make_stream(params.seed, int(params.size_mib * MIB))
    checkers = [StreamChecker(data, f"client {i + 1}") for i in range(len(receiver_fds))]
    return _stream(sender_fds, list(zip(receiver_fds, checkers)), data, params)


def w2_core(client_fd, device_fd, params):
    """One client -> device; the device must get the whole stream."""
    data = make_stream(params.seed + 1, int(params.size_mib * MIB))
    checker = StreamChecker(data, "device")
    return _stream([client_fd], [(device_fd, checker)], data, params)


def _stream(sender_fds, pairs, data, params):
    deadline = time.monotonic() + params.timeout
    sender = transfer.Sender(sender_fds, data, deadline)
    sender.start()
    error = transfer.receive(pairs, deadline, params.stall)
    if error:
        sender.stop()
    sender.join(max(1.0, deadline - time.monotonic() + 1))
    error = error or sender.error
    if error is None:
        error = transfer.check_quiet(pairs, params.quiet)
    if error:
        raise MeasureError(error)
    elapsed = max(c.done_at for _, c in pairs) - sender.t_start
    size = len(data)
    k = len(pairs)
    return {"seconds": elapsed,
            "mib_s_client": size / MIB / elapsed,
            "mib_s_total": k * size / MIB / elapsed,
            "delivered_bytes": k * size}


def w3_core(client_fd, device_fd, params):
    """Device echoes; ping-pong per payload size; p50/p99 in microseconds."""
    echo = Child([sys.executable, ECHO_SCRIPT, str(device_fd), str(params.timeout)],
                 os.path.join(params.workdir, "echo.log"), pass_fds=(device_fd,))
    try:
        figures = {}
        deadline = time.monotonic() + params.timeout
        for size in params.ping_sizes:
            payloads = _payloads(params.seed + size, size, params.warmup + params.pings)
            times, error = transfer.ping_pong(client_fd, payloads, deadline)
            if error:
                raise MeasureError(f"{size}-byte {error}")
            error = transfer.check_quiet([(client_fd, StreamChecker(b"", "client"))], params.quiet)
            if error:
                raise MeasureError(f"{size}-byte ping-pong: {error}")
            times = sorted(times[params.warmup:])
            figures[f"p50_{size}B_us"] = _percentile(times, 50) / 1000
            figures[f"p99_{size}B_us"] = _percentile(times, 99) / 1000
        return figures
    finally:
        echo.stop(grace=0.5)


def _payloads(seed, size, count):
    data = random.Random(seed).randbytes(size * count)
    return [data[i * size:(i + 1) * size] for i in range(count)]


def _percentile(sorted_values, pct):
    idx = min(len(sorted_values) - 1, max(0, round(pct / 100 * len(sorted_values)) - 1))
    return sorted_values[idx]
