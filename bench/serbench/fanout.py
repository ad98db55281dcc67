"""Fan-out workloads measured by the lean C++ client (bench/crosscheck/fanout.cpp),
where Python clients would cost more than the contender:

  slow  W1 to K RAW clients of which some connect and never read
  ws    W1 to K WebSocket clients (binary frames, every header checked)
  tls   W1 to K TLS clients
  telnet     W1 to one Telnet client with remote port control (RFC 2217's opening,
             the data unescaped)
  telnetraw  W1 to K RAW clients of a bridge with remote port control on

The client plays the Unix-socket device too and checks every byte each
reading client gets; this module starts the contender fresh, hands the client
the device's listening socket, and turns its one line of output into a Result."""
import os
import select
import subprocess
import time

from .contenders import StartError
from .procs import free_port
from .workloads import MeasureError, Result, add_cpu, run_fresh

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTOCOLS = {"slow": "raw", "ws": "ws", "tls": "tls", "wss": "wss",  # by workload
             "telnet": "telnet", "telnetraw": "raw"}
BINARY_OPCODE = 2  # WebSocket runs ask for binary frames (-b) and accept no other
TEXT_INFO = ("cipher", "tls_version")  # words of the client's line that are no figures


def tool_path():
    """The client binary: $FANOUT, else the release build's."""
    return os.environ.get("FANOUT") or os.path.join(REPO, "build-release", "fanout")


def run_contender(contender, scenario, params):
    """Start `contender` fresh, measure `scenario` with the lean client, stop it."""
    return run_fresh(contender, scenario, params, _measure)


def _measure(contender, scenario, params, device, started, _clients):
    child = None
    try:
        port = free_port()
        child = contender.start(device, port, params.workdir, scenario.workload)
        started.append(child)
        missing = contender.lacks(child.lines, scenario.workload)
        if missing:
            return Result(False, error=f"not supported: {missing}", unsupported=True)
        with _Client(client_argv(scenario, params, port, device.listener.fileno()),
                     device.listener.fileno()) as client:
            result = parse_line(*client.result(params.timeout + params.settle + 60))
            if result.ok:
                cpu = child.cpu_seconds()  # while the client still holds the device open
                if child.proc.poll() is not None:
                    raise MeasureError(f"{contender.name} exited during the measurement")
                add_cpu(result.figures, cpu)
        if not result.ok and not result.unsupported and child.tail(3):
            result.error += f" [log: {child.tail(3)}]"
        return result
    except (MeasureError, StartError, OSError, subprocess.SubprocessError) as e:
        detail = f" [log: {child.tail(3)}]" if child is not None else ""
        return Result(False, error=f"{e}{detail}")


def client_argv(scenario, params, port, device_fd):
    opcode = BINARY_OPCODE if scenario.workload in ("ws", "wss") else 0
    return [tool_path(), "--port", str(port), "--device-fd", str(device_fd),
            "--proto", PROTOCOLS[scenario.workload], "--clients", str(scenario.clients),
            "--stallers", str(scenario.stallers), "--mib", f"{params.size_mib:g}",
            "--seed", str(params.seed), "--settle", f"{params.settle:g}",
            "--timeout", f"{params.timeout:g}", "--stall", f"{params.stall:g}",
            "--quiet-ms", f"{params.quiet * 1000:g}", "--opcode", str(opcode)]


class _Client:
    """The running fan-out client: its result line, then its exit once its
    stdin is closed (it keeps the device open until then)."""

    def __init__(self, argv, device_fd):
        self.proc = subprocess.Popen(argv, pass_fds=(device_fd,), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def result(self, timeout):
        """(first line, the rest of its output, exit code) - the code is 0
        while a client that reported success still holds the device."""
        line = b""
        end = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                raise MeasureError("the fan-out client did not finish in time")
            byte = os.read(self.proc.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
        if line.startswith(b"ok ") and self.proc.poll() is None:
            return line.decode(errors="replace"), "", 0
        code = self.proc.wait(10)
        return line.decode(errors="replace"), self.proc.stdout.read().decode(errors="replace"), code

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def parse_line(stdout, rest="", returncode=0):
    """The client's line -> Result: 'ok NAME VALUE ...' gives figures (and
    texts in `info`), 'FAIL why' a failed run, 'UNSUPPORTED why' a failed run
    marked unsupported."""
    words = stdout.split()
    if words and words[0] == "ok" and len(words) % 2 == 1 and returncode == 0:
        pairs = dict(zip(words[1::2], words[2::2]))
        info = {k: pairs.pop(k) for k in TEXT_INFO if k in pairs}
        try:
            figures = {k: float(v) for k, v in pairs.items()}
        except ValueError:
            return Result(False, error=f"fan-out client: unreadable line '{stdout.strip()}'")
        return Result(True, figures=figures, info=info)
    line = stdout.strip()
    if line.startswith("FAIL "):
        return Result(False, error=line[5:])
    if line.startswith("UNSUPPORTED "):
        return Result(False, error=f"not supported: {line[12:]}", unsupported=True)
    tail = " | ".join(rest.strip().splitlines()[-3:])
    return Result(False, error=f"fan-out client: no result (exit {returncode}): {line or tail}")


# ------------------------------------------------------------- TLS ceiling

def evp_cipher(suite):
    """The openssl speed -evp name of a TLS cipher suite's bulk cipher, or None."""
    name = suite.upper().replace("_", "-")
    for marker, evp in (("CHACHA20", "chacha20-poly1305"), ("AES-256-GCM", "aes-256-gcm"),
                        ("AES256-GCM", "aes-256-gcm"), ("AES-128-GCM", "aes-128-gcm"),
                        ("AES128-GCM", "aes-128-gcm")):
        if marker in name:
            return evp
    return None


def cipher_ceiling(suite, seconds=2):
    """(evp name, MiB/s) of `openssl speed -evp` on 16 KiB blocks (a full TLS
    record) on one core: what one TLS stream could reach at most here; None
    when the cipher is unknown or openssl fails."""
    evp = evp_cipher(suite)
    if evp is None:
        return None
    try:
        out = subprocess.run(["openssl", "speed", "-evp", evp, "-bytes", "16384",
                              "-seconds", str(seconds)], capture_output=True, text=True,
                             timeout=60).stdout
        last = out.strip().splitlines()[-1].split()[-1]
        return evp, float(last.rstrip("k")) * 1000 / (1 << 20)
    except (OSError, subprocess.SubprocessError, IndexError, ValueError):
        return None
