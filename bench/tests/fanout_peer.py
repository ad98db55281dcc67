#!/usr/bin/python3
"""A small fan-out relay used only to test the lean fan-out client: it
connects to a Unix-socket device and sends what it reads there to every
client it has accepted, as RAW bytes, WebSocket frames, over TLS, or both,
or as a Telnet server does (0xFF doubled, a negotiation first and a
modem-state notification after every chunk, the last one after the end).

It can spoil one thing at stream byte --at of every client's stream:
  --fault none | flip | drop | dup | late-dup      (the bytes; over TLS, the plaintext)
          rsv | mask | nofin | text | short | wide  (the WebSocket frame that holds it)
          lone-iac                                   (Telnet: an undoubled IAC before it)
  --answer good | bad-accept | not-101 | junk      (the WebSocket upgrade answer)
          close                                     (end each client's connection there)
  --pause-at N --pause-ms MS                       (hold the stream back once)
  --stall-end SEC          end a client that has bytes waiting and took none for SEC
A correct client accepts only 'none' with a good answer, sees the pause, and
takes no offence when a client that never reads is ended."""
import argparse
import base64
import hashlib
import os
import queue
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lossy_relay import corrupt  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BYTE_FAULTS = ("none", "flip", "drop", "dup", "late-dup", "close")
CLOSE = None  # a queue item: end the connection
FRAME_FAULTS = ("rsv", "mask", "nofin", "text", "short", "wide")
TELNET_FAULTS = ("lone-iac",)
IAC = b"\xff"
# WILL BINARY, DO BINARY; NOTIFY-MODEMSTATE with the value 0xFF, doubled.
TELNET_OPENING = b"\xff\xfb\x00\xff\xfd\x00"
TELNET_NOTICE = b"\xff\xfa\x2c\x6b\xff\xff\xff\xf0"


def telnet(data, lone_at=None):
    """Data as a Telnet server sends it, then a notification; with lone_at,
    an undoubled IAC goes before the byte at that offset."""
    if lone_at is None:
        return data.replace(IAC, IAC + IAC) + TELNET_NOTICE
    return (data[:lone_at].replace(IAC, IAC + IAC) + IAC
            + data[lone_at:].replace(IAC, IAC + IAC) + TELNET_NOTICE)


def frame(payload, fault=None):
    """One server frame (binary, FIN, unmasked), spoiled as `fault` says."""
    b0, n = 0x82, len(payload) - (fault == "short")
    if fault == "rsv":
        b0 |= 0x40
    elif fault == "nofin":
        b0 &= 0x7F
    elif fault == "text":
        b0 = 0x81
    mask = 0x80 if fault == "mask" else 0
    if fault == "wide" or n > 0xFFFF:
        head = bytes([b0, mask | 127]) + n.to_bytes(8, "big")
    elif n >= 126:
        head = bytes([b0, mask | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([b0, mask | n])
    return head + payload


def answer_upgrade(conn, how):
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            raise OSError("closed during the upgrade")
        request += data
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if how == "bad-accept":
        accept = base64.b64encode(hashlib.sha1(key).digest())
    if how == "junk":
        conn.sendall(b"SSH-2.0-not-a-web-server\r\n")
        return
    status = b"200 OK" if how == "not-101" else b"101 Switching Protocols"
    conn.sendall(b"HTTP/1.1 " + status + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


class Client:
    """One accepted client: a queue of what to send and a thread that sends it."""

    def __init__(self, conn, stall_end):
        self.conn = conn
        self.out = queue.Queue()
        self.lock = threading.Lock()
        self.waiting = 0  # bytes queued and not yet sent, under lock
        self.progress = time.monotonic()  # when the last piece went out, under lock
        threading.Thread(target=self._send, daemon=True).start()
        if stall_end:
            threading.Thread(target=self._watch, args=(stall_end,), daemon=True).start()

    def put(self, item):
        if isinstance(item, bytes):
            with self.lock:
                self.waiting += len(item)
        self.out.put(item)

    def _send(self):
        try:
            while True:
                item = self.out.get()
                if item is CLOSE:
                    self.conn.shutdown(socket.SHUT_RDWR)
                    return
                if isinstance(item, float):  # a pause before what follows, no stall
                    with self.lock:
                        self.progress = time.monotonic() + item
                    time.sleep(item)
                    continue
                self.conn.sendall(item)
                with self.lock:
                    self.waiting -= len(item)
                    self.progress = time.monotonic()
        except OSError:
            pass

    def _watch(self, limit):
        """Ends the connection of a client that takes nothing, as a bridge would."""
        while True:
            time.sleep(limit / 4)
            with self.lock:
                stuck = self.waiting > 0 and time.monotonic() - self.progress > limit
            if stuck:
                self.conn.shutdown(socket.SHUT_RDWR)
                return


def spoil(data, start, args):
    """The bytes of a chunk at stream offset `start` as this client gets them:
    a list of pieces, each a chunk to send or a float pause in seconds."""
    hit = start <= args.at < start + len(data)
    if args.fault == "close":
        out = data[:args.at - start] if hit else data if start < args.at else b""
    else:
        out = corrupt(data, start, args.at, args.fault) if args.fault in BYTE_FAULTS else data
    pieces = []
    if args.telnet:
        lone = args.at - start if hit and args.fault == "lone-iac" else None
        pieces.append(telnet(out, lone))
    elif args.ws:
        # the byte at --at starts a frame of its own, so that a header fault hits it
        cut = args.at - start if hit and args.fault in FRAME_FAULTS else len(out)
        for part, fault in ((out[:cut], None), (out[cut:], args.fault if hit else None)):
            if part:
                pieces.append(frame(part, fault))
    else:
        pieces.append(out)
    if hit and args.fault == "late-dup":  # the copy goes out on its own, 20 ms later
        extra = data[args.at - start:][:1]
        pieces += [0.02, frame(extra) if args.ws else telnet(extra) if args.telnet else extra]
    if hit and args.fault == "close":
        pieces.append(CLOSE)
    return pieces


def relay(device, clients, args):
    offset = 0
    while True:
        data = device.recv(65536)
        if not data:
            return
        if offset <= args.pause_at < offset + len(data):
            for c in list(clients):
                c.put(args.pause_ms / 1000)
        pieces = spoil(data, offset, args)
        for c in list(clients):
            for piece in pieces:
                c.put(piece)
        offset += len(data)


def serve(listener, clients, args):
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            if args.ws:
                answer_upgrade(conn, args.answer)
            if args.telnet:
                conn.sendall(TELNET_OPENING)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        clients.append(Client(conn, args.stall_end))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--device", required=True, help="Unix socket path")
    ap.add_argument("--proto", default="raw", choices=["raw", "ws", "tls", "wss", "telnet"])
    ap.add_argument("--cert", help="PEM with certificate and key (tls, wss)")
    ap.add_argument("--fault", default="none", choices=BYTE_FAULTS + FRAME_FAULTS + TELNET_FAULTS)
    ap.add_argument("--at", type=int, default=1000)
    ap.add_argument("--answer", default="good", choices=["good", "bad-accept", "not-101", "junk"])
    ap.add_argument("--pause-at", type=int, default=-1)
    ap.add_argument("--pause-ms", type=float, default=0)
    ap.add_argument("--stall-end", type=float, default=0)
    args = ap.parse_args()
    args.ws, args.tls = args.proto in ("ws", "wss"), args.proto in ("tls", "wss")
    args.telnet = args.proto == "telnet"
    device = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    device.connect(args.device)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    clients = []
    threading.Thread(target=serve, args=(listener, clients, args), daemon=True).start()
    relay(device, clients, args)
    time.sleep(1)  # let the senders finish before the process goes


if __name__ == "__main__":
    main()
