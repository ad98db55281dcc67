#!/usr/bin/python3
"""A tiny TCP <-> device relay used only to test the bench's verifier.

It forwards one TCP client to a device (pty path or Unix socket path) and
back, and can corrupt exactly one byte at position --at of each direction:
  --fault none | drop | flip | dup | late-dup    --direction both | to-client | to-device
A correct verifier must accept 'none' and reject every other fault."""
import argparse
import os
import select
import socket
import termios
import time
import tty


def corrupt(chunk, start, at, fault):
    """Apply `fault` to `chunk` if absolute byte `at` lies in it."""
    if fault == "none" or not start <= at < start + len(chunk):
        return chunk
    i = at - start
    if fault == "drop":
        return chunk[:i] + chunk[i + 1:]
    if fault == "flip":
        return chunk[:i] + bytes([chunk[i] ^ 0x01]) + chunk[i + 1:]
    if fault == "dup":
        return chunk[:i + 1] + chunk[i:]
    if fault == "late-dup":  # the copy goes out on its own, 20 ms later
        return chunk
    raise ValueError(fault)


def open_device(device):
    kind, path = device.split(":", 1)
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s, s.fileno()
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    return None, fd


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def relay(client_fd, device_fd, at, fault, direction):
    counts = {client_fd: 0, device_fd: 0}
    peer = {client_fd: device_fd, device_fd: client_fd}
    faulty = {client_fd: direction in ("both", "to-device"),
              device_fd: direction in ("both", "to-client")}
    while True:
        readable, _, _ = select.select([client_fd, device_fd], [], [])
        for fd in readable:
            data = os.read(fd, 65536)
            if not data:
                return
            out = corrupt(data, counts[fd], at, fault) if faulty[fd] else data
            late = fault == "late-dup" and faulty[fd] and counts[fd] <= at < counts[fd] + len(data)
            counts[fd] += len(data)
            write_all(peer[fd], out)
            if late:
                time.sleep(0.02)
                write_all(peer[fd], data[at - counts[fd] + len(data):][:1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--device", required=True, help="unix:/path or pty:/dev/pts/N")
    ap.add_argument("--fault", default="none", choices=["none", "drop", "flip", "dup", "late-dup"])
    ap.add_argument("--at", type=int, default=1000)
    ap.add_argument("--direction", default="both", choices=["both", "to-client", "to-device"])
    args = ap.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    holder, device_fd = open_device(args.device)
    try:
        relay(client.fileno(), device_fd, args.at, args.fault, args.direction)
    except OSError:
        pass


if __name__ == "__main__":
    main()
