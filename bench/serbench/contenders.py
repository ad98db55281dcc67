"""The programs under test: serbridge and its peers socat and ser2net.

A Contender knows how to start itself fresh on a given device and TCP port
and how to tell it is ready without opening a client connection (a stdout
line, or the port showing up as listening in /proc/net/tcp)."""
import os
import time

from .procs import Child

READY_TIMEOUT = 10.0


class StartError(Exception):
    pass


class Contender:
    """A program under test: `argv_fn(port, device, workdir) -> argv`."""

    def __init__(self, name, argv_fn, ready_line=None, max_clients=None,
                 devices=("pty", "unix"), scale=1.0, clean_exit=False):
        self.name = name
        self.clean_exit = clean_exit  # must exit 0 on SIGTERM (noted if not)
        self.scale = scale  # fraction of the data / pings it is given (slow peers)
        self.argv_fn = argv_fn
        self.ready_line = ready_line
        self.max_clients = max_clients
        self.devices = devices

    def supports(self, device_kind, clients):
        if device_kind not in self.devices:
            return False
        return self.max_clients is None or clients <= self.max_clients

    def start(self, device, port, workdir):
        argv = self.argv_fn(port, device, workdir)
        log = os.path.join(workdir, f"{self.name}-{port}.log")
        child = Child(argv, log, watch_stdout=self.ready_line is not None)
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


def bridge(binary, extra_args=()):
    def argv(port, device, workdir):
        dev = ["-f", device.arg] if device.kind == "pty" else ["-i", device.arg]
        return [binary, "-q", "-lp", str(port), *dev, *extra_args]
    return Contender("serbridge", argv, ready_line=":: waiting for client connection",
                     clean_exit=True)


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


def ser2net(tuned=False):
    def argv(port, device, workdir):
        config = os.path.join(workdir, f"ser2net-{port}.yaml")
        with open(config, "w") as f:
            f.write(ser2net_config(port, device, tuned))
        return ["ser2net", "-n", "-d", "-u", "-c", config]
    # untuned ser2net moves 64-byte chunks with a per-chunk delay: it gets an
    # eighth of the data so that a full run stays within its time budget
    return Contender("ser2net-tuned" if tuned else "ser2net", argv,
                     scale=1.0 if tuned else 0.125)


def ser2net_config(port, device, tuned):
    if device.kind == "pty":
        connector = f"serialdev,{device.arg},115200n81,local"
    else:
        connector = f"unix,{device.arg}"
    options = ["max-connections: 32"]
    if tuned:
        options += ["chardelay: false",
                    "dev-to-net-bufsize: 65536",
                    "net-to-dev-bufsize: 65536"]
    opts = "".join(f"    {o}\n" for o in options)
    return ("%YAML 1.1\n---\n"
            "connection: &bench\n"
            f"  accepter: tcp,127.0.0.1,{port}\n"
            "  enable: on\n"
            "  options:\n"
            f"{opts}"
            f"  connector: {connector}\n")


def command(name, argv_template, max_clients=None):
    """A contender given as an argv template with {port}, {kind}, {device}."""
    def argv(port, device, workdir):
        return [a.format(port=port, kind=device.kind, device=device.arg)
                for a in argv_template]
    return Contender(name, argv, max_clients=max_clients)


def peers():
    return [socat(), socat(65536), ser2net(), ser2net(tuned=True)]
