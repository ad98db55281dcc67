"""Runs Windows programs under Wine for the tests of the Windows build.

One Wine prefix per build folder, made once (later runs reuse it); COM ports
are links in the prefix's dosdevices folder to pseudo-terminals that the test
holds; every program runs with a time bound, and the prefix's wineserver is
stopped at the end. Console programs need no display: nothing here starts X.

As a module:
    with Wine(prefix_dir) as wine:
        port = wine.serial_port(5)              # \\\\.\\COM5 is now a pty
        done = wine.run(exe, ["serial", r"\\\\.\\COM5"], timeout=60)
As a command (a CMake CROSSCOMPILING_EMULATOR, or by hand):
    python3 wine.py [--prefix DIR] [--timeout S] [-- program.exe [args...]]
It exits with the program's exit code as Linux sees it (the low 8 bits, a
non-zero code with a zero low byte shows as 1), or 124 after the time-out.
"""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from bridge import Pty  # noqa: E402

WINE = shutil.which("wine") or "/usr/bin/wine"
WINESERVER = shutil.which("wineserver") or "/usr/bin/wineserver"


class Wine:
    """A Wine prefix at `prefix_dir`, made on first use."""

    def __init__(self, prefix_dir):
        self.prefix = os.path.abspath(prefix_dir)
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=self.prefix,
            WINEDEBUG="-all",
            # No Mono or Gecko installer prompts while the prefix is made.
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.ports = []
        self.procs = []

    def __enter__(self):
        self.ensure_prefix()
        self.start_server()
        return self

    def __exit__(self, *exc):
        self.stop()

    def ensure_prefix(self, timeout=300):
        """Makes the prefix with `wineboot -i` unless a finished one is there.
        A lock file keeps two test processes from making it at once."""
        os.makedirs(os.path.dirname(self.prefix) or ".", exist_ok=True)
        stamp = os.path.join(self.prefix, ".serbridge-ready")
        with open(self.prefix + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.exists(stamp):
                return
            subprocess.run([WINE, "wineboot", "-i"], env=self.env, timeout=timeout,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            # wineboot returns before the prefix is written out: wait for
            # its wineserver to end.
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=timeout, check=True)
            with open(stamp, "w"):
                pass

    def start_server(self, linger=None):
        """Starts the prefix's wineserver ahead of the programs, to stay
        `linger` seconds after the last program ended (None: until stop()).
        Without it every program starts a server and Wine's own services
        anew, about 2 to 9 s per program on a busy machine instead of 1 to
        2. A server that already runs is kept as it is."""
        flag = "-p" if linger is None else "-p%d" % linger
        subprocess.run([WINESERVER, flag], env=self.env, timeout=60, check=True)
        # The first program of a server brings up Wine's services, which
        # inherit its standard streams and outlive it: a test reading the
        # program's stdout to its end would wait for them. Let a program
        # with no streams of ours be that first one.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, timeout=120,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def serial_port(self, n):
        """A new pty linked as COMn (\\\\.\\COMn in the program); the test
        talks on its master. The pty stays open here until stop(), so the
        master sees no hang-up each time the program closes the port."""
        port = Pty()
        link = os.path.join(self.prefix, "dosdevices", "com%d" % n)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(port.path, link)
        self.ports.append(port)
        return port

    def start(self, exe, args=(), **kw):
        """Starts `exe` with pipes for its standard streams (unless given in
        `kw`); the caller ends it, or stop() does."""
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen([WINE, exe, *args], env=self.env, **kw)
        self.procs.append(proc)
        return proc

    def run(self, exe, args=(), timeout=60, input=None):
        """Runs `exe` to its end within `timeout` seconds (TimeoutExpired
        after killing it otherwise); returns the CompletedProcess, bytes."""
        proc = self.start(exe, args)
        try:
            out, err = proc.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def stop(self):
        """Kills what is still running, stops the prefix's wineserver (and
        with it every Windows process of the prefix), closes the ptys."""
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.communicate(timeout=10)
            except (subprocess.TimeoutExpired, ValueError):
                pass
        self.procs = []
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in self.ports:
            port.close()
        self.ports = []


def main():
    parser = argparse.ArgumentParser(description="Run a Windows program under Wine.")
    parser.add_argument("--prefix", default=os.environ.get("WINE_PREFIX_DIR", "wineprefix"))
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("program", nargs="?", help="without one, only the prefix is made")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    wine = Wine(opts.prefix)
    wine.ensure_prefix()
    if opts.program is None:
        return 0
    # One server for a run of programs (ctest starting one test after the
    # other): it ends by itself a minute after the last one.
    wine.start_server(linger=60)
    proc = subprocess.Popen([WINE, opts.program, *opts.args], env=wine.env)
    try:
        return proc.wait(timeout=opts.timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        print("wine.py: %s ran longer than %g s" % (opts.program, opts.timeout), file=sys.stderr)
        return 124


if __name__ == "__main__":
    sys.exit(main())
