"""WebSocket clients for the end-to-end tests, usable from plain (threaded)
test code: a python3-websockets client that runs on an event loop of its own
thread and records every message, and the frames a hand-written client sends
where a library would refuse to (masked RFC 6455 frames with any header
bits, hixie-76 messages)."""
import asyncio
import logging
import os
import struct
import threading
import time

import websockets


class LoopThread:
    """An asyncio event loop running in a daemon thread; call() runs a
    coroutine there and waits for its result."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def submit(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop)

    def stop(self):
        """Stops the loop; a second call does nothing."""
        if self.loop.is_closed():
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        if not self.thread.is_alive():
            self.loop.close()


class ListHandler(logging.Handler):
    """Keeps the text of every record it is given."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


class WsClient:
    """A python3-websockets client connected to uri. Every message it
    receives is kept in `messages` as ("text" or "binary", payload bytes) and
    its payload appended to `data`, which read_exactly() consumes. With
    log=True the library's debug log (frames, keepalive pings and pongs) is
    kept in `log_lines`. Other keyword arguments go to websockets.connect."""

    def __init__(self, uri, ssl_context=None, timeout=5.0, log=False, **connect_args):
        self.runner = LoopThread()
        self.messages = []
        self.data = bytearray()
        self.total = 0  # payload bytes received in all
        self.closed = False
        self.cond = threading.Condition()
        self.ws = None
        self.log_lines = []
        if log:
            handler = ListHandler()
            self.log_lines = handler.lines
            logger = logging.getLogger("serbridge.e2e.ws.%x" % id(self))
            logger.setLevel(logging.DEBUG)
            logger.propagate = False
            logger.addHandler(handler)
            connect_args["logger"] = logger
        connect_args.setdefault("max_size", None)
        if ssl_context is not None:
            connect_args["ssl"] = ssl_context

        async def open_connection():
            return await websockets.connect(uri, open_timeout=timeout, **connect_args)
        try:
            self.ws = self.runner.call(open_connection(), timeout + 1)
        except BaseException:
            self.runner.stop()
            raise
        self.runner.submit(self._read_all())

    @property
    def local_port(self):
        return self.ws.local_address[1]

    async def _read_all(self):
        try:
            async for message in self.ws:
                text = isinstance(message, str)
                payload = message.encode() if text else bytes(message)
                with self.cond:
                    self.messages.append(("text" if text else "binary", payload))
                    self.data += payload
                    self.total += len(payload)
                    self.cond.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def received(self):
        """All payload bytes received so far (read_exactly aside)."""
        with self.cond:
            return b"".join(p for _, p in self.messages)

    def wait_bytes(self, n, timeout=20.0):
        """Waits until n payload bytes have come in all; True when they did."""
        with self.cond:
            self.cond.wait_for(lambda: self.total >= n or self.closed, timeout)
            return self.total >= n

    def read_exactly(self, n, timeout=20.0):
        """The next n payload bytes (fewer when the connection ends or the
        time runs out)."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.data) >= n or self.closed, timeout)
            out = bytes(self.data[:n])
            del self.data[:n]
            return out

    def send(self, message, timeout=10.0):
        """Sends one message: str as text, bytes as binary, an iterable of
        either as a fragmented message."""
        self.runner.call(self.ws.send(message), timeout)

    def send_in_background(self, messages):
        """Starts sending the messages in order without waiting; the future
        of the whole send."""
        async def send_all():
            for message in messages:
                await self.ws.send(message)
        return self.runner.submit(send_all())

    def ping(self, payload, timeout=5.0):
        """Sends a ping and waits for its pong; True when it came."""
        async def ping_pong():
            waiter = await self.ws.ping(payload)
            await asyncio.wait_for(waiter, timeout)
        try:
            self.runner.call(ping_pong(), timeout + 1)
            return True
        except (asyncio.TimeoutError, TimeoutError, websockets.ConnectionClosed):
            return False

    def close(self, timeout=5.0):
        """The close handshake (when still open); then the loop stops."""
        if self.ws is not None and not self.ws.closed:
            try:
                self.runner.call(self.ws.close(), timeout)
            except Exception:  # the bridge may have gone already
                pass
        self.runner.stop()


# --- hand-written frames -----------------------------------------------------

RFC6455_KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # the key of RFC 6455's section 1.3 example


def upgrade_request(host="127.0.0.1", key=RFC6455_KEY):
    return ("GET /chat HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, key)).encode()


def client_frame(first_byte, payload, mask=None, length=None):
    """A masked client frame: first_byte holds FIN, the reserved bits and the
    opcode; length overrides the length in the header (the payload is sent as
    given)."""
    mask = os.urandom(4) if mask is None else mask
    n = len(payload) if length is None else length
    if n <= 125:
        header = struct.pack("!BB", first_byte, 0x80 | n)
    elif n <= 0xFFFF:
        header = struct.pack("!BBH", first_byte, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", first_byte, 0x80 | 127, n)
    # XOR as one big number: a frame of megabytes takes no time.
    key = (mask * (len(payload) // 4 + 1))[:len(payload)]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(len(payload), "big")
    return header + mask + masked


def read_response_head(sock, timeout=5.0):
    """Reads an HTTP response head up to its blank line; the bytes read,
    which may run past it."""
    buf = bytearray()
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in buf and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
    return bytes(buf)
