"""The programs under test: serbridge and its peers socat and ser2net.

A Contender knows how to start itself fresh on a given device and TCP port
and how to tell it is ready without opening a client connection (a stdout
line, or the port showing up as listening in /proc/net/tcp)."""
import os
import subprocess
import time

from .procs import Child

READY_TIMEOUT = 10.0


class StartError(Exception):
    pass


PLAIN_WORKLOADS = ("W1", "W2", "W3")


class Contender:
    """A program under test: `argv_fn(port, device, workdir) -> argv`.

    `workloads` are the workloads it takes part in; `workload_args` adds
    arguments for some of them; `banner` maps a workload to a word that the
    contender's start-up line must show when it serves that workload (a
    contender without it does not support the workload)."""

    def __init__(self, name, argv_fn, ready_line=None, max_clients=None,
                 devices=("pty", "unix"), scale=1.0, clean_exit=False,
                 workloads=PLAIN_WORKLOADS, min_clients=1, workload_args=None,
                 banner=None, tls_cwd=False):
        self.name = name
        self.clean_exit = clean_exit  # must exit 0 on SIGTERM (noted if not)
        self.scale = scale  # fraction of the data / pings it is given (slow peers)
        self.argv_fn = argv_fn
        self.ready_line = ready_line
        self.max_clients = max_clients
        self.min_clients = min_clients
        self.devices = devices
        self.workloads = workloads
        self.workload_args = workload_args or {}
        self.banner = banner or {}
        self.tls_cwd = tls_cwd  # TLS runs start in the directory of the test certificate

    def supports(self, device_kind, clients, workload="W1"):
        if device_kind not in self.devices or workload not in self.workloads:
            return False
        if clients < self.min_clients:
            return False
        return self.max_clients is None or clients <= self.max_clients

    def start(self, device, port, workdir, workload=None):
        argv = self.argv_fn(port, device, workdir) + self.workload_args.get(workload, [])
        cwd = tls_dir(workdir) if workload == "tls" and self.tls_cwd else None
        log = os.path.join(workdir, f"{self.name}-{port}.log")
        child = Child(argv, log, watch_stdout=self.ready_line is not None, cwd=cwd)
        deadline = time.monotonic() + READY_TIMEOUT
        if self.ready_line is not None:
            ok = child.wait_line(self.ready_line, deadline)
        else:
            ok = child.wait_listening(port, deadline)
        if not ok:
            child.stop()
            raise StartError(f"{self.name} not ready (exit={child.proc.returncode}): "
                             f"{child.tail()}")
        return child

    def lacks(self, lines, workload):
        """Why a contender whose output began with `lines` does not serve
        `workload`, or None: its start-up line (":: bind(...)  RAW TLS WS WSS
        ...") names what it serves."""
        word = self.banner.get(workload)
        line = next((ln for ln in lines if ln.startswith(":: bind(")), None)
        if word is None or line is None:
            return None
        served = line.split(")", 1)[1].split("max connections")[0].split()
        if word in served:
            return None
        return f"its start-up line names no {word}: '{line.strip()}'"


def bridge(binary, extra_args=()):
    """The bridge; WebSocket runs add -w -b (binary frames), Telnet runs and
    the RAW runs beside them -R, TLS runs start it in the directory that
    holds its serbridge.pem."""
    def argv(port, device, workdir):
        dev = ["-f", device.arg] if device.kind == "pty" else ["-i", device.arg]
        return [binary, "-q", "-lp", str(port), *dev, *extra_args]
    return Contender("serbridge", argv, ready_line=":: waiting for client connection",
                     clean_exit=True, workloads=PLAIN_WORKLOADS + FANOUT_WORKLOADS,
                     workload_args={"ws": ["-w", "-b"], "telnet": ["-R"], "telnetraw": ["-R"]},
                     banner={"ws": "WS", "tls": "TLS", "telnet": "TELNET", "telnetraw": "TELNET"},
                     tls_cwd=True)


def socat(buffer_size=None):
    def argv(port, device, workdir):
        opts = ["-b", str(buffer_size)] if buffer_size else []
        if device.kind == "pty":
            dev = f"OPEN:{device.arg},rawer"
        else:
            dev = f"UNIX-CONNECT:{device.arg}"
        return ["socat", *opts, f"TCP-LISTEN:{port},reuseaddr,bind=127.0.0.1", dev]
    name = f"socat-b{buffer_size // 1024}k" if buffer_size else "socat"
    return Contender(name, argv, max_clients=1)


def ser2net(tuned=False, tls=False, telnet=False):
    def argv(port, device, workdir):
        config = os.path.join(workdir, f"ser2net-{port}.yaml")
        with open(config, "w") as f:
            f.write(ser2net_config(port, device, tuned or tls or telnet,
                                    tls_dir(workdir) if tls else None, telnet))
        return ["ser2net", "-n", "-d", "-u", "-c", config]
    if telnet:  # tuned, its telnet(rfc2217) accepter, one client: some 20 MiB/s, so a
        # quarter of the data keeps a run well within its time limit
        return Contender("ser2net-telnet", argv, devices=("unix",), workloads=("telnet",),
                         max_clients=1, scale=0.25)
    if tls:  # tuned, TLS fan-out only (K=1 TLS is socat's); some 30 MiB/s in
        # all for 31 clients: an eighth of the data keeps a run within its budget
        return Contender("ser2net-tls", argv, devices=("unix",), workloads=("tls",),
                         min_clients=2, scale=0.125)
    # untuned ser2net moves 64-byte chunks with a per-chunk delay: it gets an
    # eighth of the data so that a full run stays within its time budget
    return Contender("ser2net-tuned" if tuned else "ser2net", argv,
                     scale=1.0 if tuned else 0.125,
                     workloads=PLAIN_WORKLOADS + (("slow",) if tuned else ()))


def ser2net_config(port, device, tuned, tls_directory=None, telnet=False):
    """ser2net 4 YAML: a TCP accepter, or with tls_directory its ssl gensio
    over TCP with the test certificate, or with telnet its telnet gensio with
    RFC 2217; tuned drops the per-chunk delay."""
    if device.kind == "pty":
        connector = f"serialdev,{device.arg},115200n81,local"
    else:
        connector = f"unix,{device.arg}"
    accepter = f"tcp,127.0.0.1,{port}"
    if tls_directory:
        key, cert = (os.path.join(tls_directory, n) for n in ("key.pem", "cert.pem"))
        accepter = f"ssl(key={key},cert={cert}),{accepter}"
    if telnet:
        accepter = f"telnet(rfc2217),{accepter}"
    options = ["max-connections: 32"]
    if tuned:
        options += ["chardelay: false",
                    "dev-to-net-bufsize: 65536",
                    "net-to-dev-bufsize: 65536"]
    opts = "".join(f"    {o}\n" for o in options)
    return ("%YAML 1.1\n---\n"
            "connection: &bench\n"
            f"  accepter: {accepter}\n"
            "  enable: on\n"
            "  options:\n"
            f"{opts}"
            f"  connector: {connector}\n")


def command(name, argv_template, max_clients=None, workloads=PLAIN_WORKLOADS):
    """A contender given as an argv template with {port}, {kind}, {device}
    and {tls} (the directory of the test certificate)."""
    def argv(port, device, workdir):
        tls = tls_dir(workdir) if any("{tls}" in a for a in argv_template) else ""
        return [a.format(port=port, kind=device.kind, device=device.arg, tls=tls)
                for a in argv_template]
    return Contender(name, argv, max_clients=max_clients, workloads=workloads)


def socat_tls(buffer_size=65536):
    """socat serving one TLS client with the test certificate."""
    def argv(port, device, workdir):
        pem = os.path.join(tls_dir(workdir), CERT_FILE)
        return ["socat", "-b", str(buffer_size),
                f"OPENSSL-LISTEN:{port},reuseaddr,bind=127.0.0.1,cert={pem},verify=0",
                f"UNIX-CONNECT:{device.arg}"]
    return Contender("socat-tls", argv, max_clients=1, devices=("unix",), workloads=("tls",))


def websockify():
    """Debian's websockify relaying one WebSocket client to the device socket;
    --run-once keeps that client in its main process, where its CPU time is read."""
    def argv(port, device, workdir):
        return ["websockify", "--run-once", f"--unix-target={device.arg}", f"127.0.0.1:{port}"]
    return Contender("websockify", argv, max_clients=1, devices=("unix",), workloads=("ws",))


def peers():
    return [socat(), socat(65536), ser2net(), ser2net(tuned=True),
            websockify(), socat_tls(), ser2net(tls=True), ser2net(telnet=True)]


# ------------------------------------------------------------ test certificate

FANOUT_WORKLOADS = ("slow", "ws", "tls", "telnet", "telnetraw")
CERT_FILE = "serbridge.pem"  # the name the bridge loads from its current directory


def tls_dir(workdir):
    """The directory of the run's self-signed test certificate, made on first
    use: cert.pem, key.pem, and serbridge.pem holding both."""
    path = os.path.join(workdir, "tls")
    if not os.path.exists(os.path.join(path, CERT_FILE)):
        os.makedirs(path, exist_ok=True)
        cert, key = os.path.join(path, "cert.pem"), os.path.join(path, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(path, CERT_FILE + ".tmp"), "w") as out:
            for part in (cert, key):
                with open(part) as f:
                    out.write(f.read())
        os.replace(os.path.join(path, CERT_FILE + ".tmp"), os.path.join(path, CERT_FILE))
    return path
