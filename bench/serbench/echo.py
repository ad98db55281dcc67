"""Echo device for the latency workload, run as its own process so that the
bench's client and the echoing device do not share an interpreter.

usage: echo.py FD LIFETIME_SECONDS  -- echoes FD until EOF or the lifetime ends."""
import os
import select
import sys
import time


def echo(fd, lifetime):
    end = time.monotonic() + lifetime
    os.set_blocking(fd, True)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while time.monotonic() < end:
        if not poller.poll(max(0.0, end - time.monotonic()) * 1000):
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]


if __name__ == "__main__":
    echo(int(sys.argv[1]), float(sys.argv[2]))
