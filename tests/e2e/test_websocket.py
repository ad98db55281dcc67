#!/usr/bin/python3
"""End-to-end tests of the WebSocket server: the real bridge binary listens on
127.0.0.1 with -w (or -a, -b) and a pseudo-terminal as its serial port. Its
clients are Debian's python3-websockets, headless Chromium on a test page, a
hand-written hixie-76 client and hand-made frames, beside plain TCP clients on
the same port; client messages of any size, far larger than the receive
buffer, stream through. One client stays connected with the library's default
keepalive pings for a minute while the other tests run."""
import hashlib
import os
import random
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import Bridge, Pty, free_port, pattern, recv_exactly, sees_end, wait_until  # noqa: E402
from browser import Browser, WsProbe, built_message  # noqa: E402
from test_server import LONG_DETECT_MS, Collector, ServerTest, describe_mismatch, readable  # noqa: E402
from wsclient import WsClient, client_frame, read_response_head, upgrade_request  # noqa: E402

# A plain client that sends nothing is served after the 500 ms TLS peek and,
# with WebSocket on, up to 500 ms more waiting for "GET ".
SERVED = 1.3
REQUEST_TIMEOUT = 3.0
# The receive buffer is 65536 bytes with one spare byte: the largest client
# frame, header and masking key included, that arrives in one receive.
# Larger frames stream through in pieces.
LARGEST_FRAME = 65535
# Client messages as browsers and python3-websockets send them, one frame
# each: larger than the receive buffer, 1 MiB, 16 MiB.
LARGE_SIZES = (70_000, 1 << 20, 16 << 20)
SYN_RE = r"\r:: SYN from 127\.0\.0\.1:%d  :: server_(\d\d)\.working  active \d\d/\d\d  so (\d+)  "
# The kind, and what the session line adds to it (a WebSocket's Origin).
KIND_RE = r"(RAW|WS|TLS|WSS)(?:  [^\n]*)?\n"
INVALID_LINE = "\n\tInvalid or unsupported WebSocket handshake from the client!\n"
CLOSE_ANSWER = bytes([0x88, 0x02, 0x03, 0xE8])
# RFC 6455 section 1.3: the accept value of upgrade_request()'s key.
RFC6455_ACCEPT = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
# The example of the hixie-76 draft (section 1.3): its keys, body and answer.
HIXIE76_HEAD = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
                b"Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                b"Origin: http://example.com\r\n\r\n")
HIXIE76_BODY = b"^n:ds[4U"
HIXIE76_ANSWER = b"8jKS'y:G*Co,Wxa-"
HIXIE76_RESPONSE = (b"HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
                    b"Sec-WebSocket-Location: ws://example.com/\r\n"
                    b"Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n")
# Characters of one to four bytes in UTF-8: Latin, Cyrillic, Arabic, CJK,
# the euro sign and emoji.
TEXT_POOL = ("abcdefghijklmnop QRSTUVWXYZ 0123456789.,;\n" "éüßñ" "жЯю" "مرحبابالعالم"
             "漢字語€" "😀🎉𝄞🙂")


def mixed_text(size, seed):
    """Text of at least size UTF-8 bytes, many of its characters multi-byte."""
    rng = random.Random(seed)
    parts, n = [], 0
    while n < size:
        chunk = "".join(rng.choices(TEXT_POOL, k=1024))
        parts.append(chunk)
        n += len(chunk.encode())
    return "".join(parts)


def text_messages(text, largest, seed):
    """text cut at character boundaries into messages of 1 to largest UTF-8
    bytes each."""
    rng = random.Random(seed)
    messages, at = [], 0
    while at < len(text):
        budget = rng.randint(1, largest)
        end, size = at, 0
        while end < len(text) and size + len(text[end].encode()) <= budget:
            size += len(text[end].encode())
            end += 1
        end = max(end, at + 1)
        messages.append(text[at:end])
        at = end
    return messages


def cut_utf8(payload):
    """True when payload is UTF-8 cut inside a sequence at its start (up to
    three continuation bytes) or its end, and valid otherwise."""
    start = 0
    while start < min(3, len(payload)) and 0x80 <= payload[start] < 0xC0:
        start += 1
    body = payload[start:]
    try:
        body.decode()
        return start > 0
    except UnicodeDecodeError as e:
        return e.reason == "unexpected end of data" and e.end == len(body)


def hixie76_messages(stream):
    """The payloads of a stream of hixie-76 messages (0x00 payload 0xFF), and
    the bytes left after the last whole one."""
    out = []
    while stream:
        if stream[0] != 0:
            raise AssertionError("a hixie-76 message starts with %r" % stream[:8])
        end = stream.find(b"\xff")
        if end < 0:
            break
        out.append(stream[1:end])
        stream = stream[end + 1:]
    return out, stream


def read_hixie76(sock, size, timeout):
    """Reads hixie-76 messages from sock until their payloads hold size
    bytes (or the time runs out, or the peer closes); the payloads."""
    payloads, total, rest = [], 0, b""
    deadline = time.monotonic() + timeout
    while total < size or rest:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 20)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        more, rest = hixie76_messages(rest + chunk)
        payloads += more
        total += sum(map(len, more))
    return payloads


class WsTest(ServerTest):
    """ServerTest with WebSocket clients, which are closed at the end."""

    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    def syn(self, port):
        return re.search(SYN_RE % port, self.bridge.out)

    def wait_kind(self, port, kind, after=""):
        """Waits until the SYN line of the client on port shows kind (right
        after the text after); returns its task id."""
        line = re.compile(SYN_RE % port + re.escape(after) + KIND_RE)
        ok = wait_until(lambda: line.search(self.bridge.out), 5 + self.detect_seconds())
        self.assertTrue(ok, "no %s line for port %d:\n%s" % (kind, port, self.bridge.out))
        m = line.search(self.bridge.out)
        self.assertEqual(m.group(3), kind, self.bridge.out)
        return m.group(1)

    def ws_client(self, **kw):
        """A python3-websockets client, served once its SYN line says WS."""
        c = WsClient(self.url(), **kw)
        self.addCleanup(c.close)
        c.task = self.wait_kind(c.local_port, "WS")
        return c

    def raw_client(self):
        """A plain client, served once its SYN line says RAW; the socket
        and its task id."""
        s = self.client()
        return s, self.wait_kind(s.getsockname()[1], "RAW")

    def hand_client(self, request=None):
        """A socket that has made the RFC 6455 handshake itself (the request
        may come in pieces), served once its SYN line says WS; the socket and
        its task id."""
        s = self.client()
        for piece in request or [upgrade_request()]:
            s.sendall(piece)
            time.sleep(0.05)
        head = read_response_head(s)
        self.assertTrue(head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head)
        self.assertIn(b"\r\nSec-WebSocket-Accept: " + RFC6455_ACCEPT + b"\r\n", head)
        self.assertTrue(head.endswith(b"\r\n\r\n"), "bytes behind the response: %r" % head)
        return s, self.wait_kind(s.getsockname()[1], "WS")

    def put(self, data, timeout=10.0):
        """Writes data into the pty and waits until it is all written."""
        feeder = self.feed(data, timeout)
        self.assertTrue(feeder.finish(timeout), "pty write stalled at %d" % feeder.written)

    def assert_pty_gets(self, want, timeout=10.0):
        got = self.pty_read(len(want), timeout)
        self.assertTrue(got == want, "pty: " + describe_mismatch(got, want))

    def assert_text_stream(self, messages, text):
        """The messages carry text byte for byte: text messages, and binary
        ones only where a read cut a UTF-8 sequence."""
        got = b"".join(p for _, p in messages)
        self.assertTrue(got == text, describe_mismatch(got, text))
        binary = [p for kind, p in messages if kind == "binary"]
        for p in binary:
            self.assertTrue(cut_utf8(p), "a binary message that is not cut UTF-8: %r...%r"
                            % (p[:16], p[-16:]))
        self.assertGreater(len(messages) - len(binary), 0, "no text message at all")


class PythonClientData(WsTest):

    def test_serial_text_then_binary_reach_the_client_byte_exact(self):
        self.start("-w")
        c = self.ws_client()
        text = mixed_text(4 << 20, seed=1).encode()
        self.put(text, 30)
        self.assertTrue(c.wait_bytes(len(text), 30), "got %d of %d bytes" % (c.total, len(text)))
        text_part = list(c.messages)
        self.assertEqual(hashlib.sha256(b"".join(p for _, p in text_part)).hexdigest(),
                         hashlib.sha256(text).hexdigest())
        self.assert_text_stream(text_part, text)
        # After reads cut sequences the session is still in text mode.
        self.put(b"plain ASCII line\n")
        self.assertTrue(c.wait_bytes(len(text) + 17, 5))
        self.assertEqual(c.messages[-1], ("text", b"plain ASCII line\n"))

        binary = pattern(4 << 20, seed=2)
        before = len(c.messages)
        self.put(binary, 30)
        self.assertTrue(c.wait_bytes(len(text) + 17 + len(binary), 30))
        got = b"".join(p for _, p in c.messages[before:])
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(binary).hexdigest(),
                         describe_mismatch(got, binary))
        self.assertEqual({kind for kind, _ in c.messages[before:]}, {"binary"})
        # Invalid bytes turned the session binary for good.
        self.put(b"ASCII again")
        self.assertTrue(c.wait_bytes(len(text) + 17 + len(binary) + 11, 5))
        self.assertEqual(c.messages[-1], ("binary", b"ASCII again"))
        self.assertFalse(c.closed)

    def test_client_text_and_binary_reach_the_pty_byte_exact(self):
        self.start("-w")
        c = self.ws_client()
        # Every header form: 7-bit, 16-bit lengths, and the largest frame
        # that fits the receive buffer (4 header bytes, 4 key bytes).
        largest = LARGEST_FRAME - 8
        edges = [b"", b"\x00", pattern(125, 3), pattern(126, 4), pattern(127, 5),
                 pattern(largest, 6), pattern(largest, 7)]
        texts = text_messages(mixed_text(3 << 20, seed=8), largest, seed=9)
        rng = random.Random(10)
        binaries = [pattern(rng.randint(1, largest), seed=100 + i) for i in range(90)]
        messages = texts + edges + binaries
        want = b"".join(m.encode() if isinstance(m, str) else m for m in messages)
        sending = c.send_in_background(messages)
        got = self.pty_read(len(want), 60)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest(),
                         describe_mismatch(got, want))
        sending.result(10)
        self.assertTrue(self.pty_silent(0.2), "more bytes than were sent")
        self.assertFalse(c.closed)
        self.assertNotIn("!! recv", self.bridge.out)

    def test_forced_text_or_binary_and_the_rules_of_the_default_mode(self):
        # mode, the pty's writes one by one, the kind of each message
        cases = (
            ("-w", "0xFF and 0x00 0xFF go binary, the session stays text",
             [b"one", b"\xff", b"two", b"\x00\xff", b"three"],
             ["text", "binary", "text", "binary", "text"]),
            ("-w", "a sequence cut between two writes",
             ["caf\u00e9 \U0001F600".encode()[:7], "caf\u00e9 \U0001F600".encode()[7:], b"next"],
             ["binary", "binary", "text"]),
            ("-w", "invalid bytes: binary for good",
             [b"ok", b"\xfe bad", b"ascii again"], ["text", "binary", "binary"]),
            ("-a", "always text", [b"ascii", "\u0645\u0631\u062d\u0628\u0627".encode()],
             ["text", "text"]),
            ("-b", "always binary", [b"ascii", "\u00e9".encode()], ["binary", "binary"]),
        )
        started = None
        for mode, name, writes, kinds in cases:
            with self.subTest(name):
                if started != mode:
                    if started:
                        self.bridge.stop()
                    self.start(mode)
                    started = mode
                c = self.ws_client()
                for i, data in enumerate(writes):
                    self.put(data)
                    self.assertTrue(wait_until(lambda: len(c.messages) > i, 5),
                                    "message %d did not come" % i)
                self.assertEqual(c.messages, list(zip(kinds, writes)))
                c.close()

    def test_fragmented_message_and_ping(self):
        self.start("-w")
        a, b = self.ws_client(), self.ws_client()
        fragments = ["frag-one ", "frag-two ", "fr\u00e4g-three \U0001F600"]
        a.send(fragments)
        want = "".join(fragments).encode()
        self.assert_pty_gets(want)
        # Each fragment's payload goes on as it arrives.
        self.assertTrue(b.wait_bytes(len(want), 5))
        self.assertEqual(b.messages, [("text", f.encode()) for f in fragments])
        binary = [b"\x01\x02", b"\x80\xff", b"end"]
        a.send(binary)
        self.assert_pty_gets(b"".join(binary))

        self.assertTrue(a.ping(b"ping payload"), "no pong with the ping's payload")
        self.assertTrue(self.pty_silent(0.3), "a ping's payload reached the pty")
        want += b"".join(binary)
        self.assertTrue(b.wait_bytes(len(want), 5))
        self.assertTrue(b.wait_bytes(len(want) + 1, 0.3) is False, "a ping was forwarded")
        self.assertEqual(b.received(), want)
        self.assertEqual(a.total, 0, "a sender got its own messages")
        self.assertFalse(a.closed or b.closed)

    def test_the_first_requested_subprotocol_is_answered(self):
        self.start("-w")
        c = self.ws_client(subprotocols=["chat.v2", "chat.v1"])
        self.assertEqual(c.ws.subprotocol, "chat.v2")
        self.put(b"with a subprotocol")
        self.assertEqual(c.read_exactly(18, 5), b"with a subprotocol")

    def test_31_clients_upgrade_at_once_and_each_gets_every_byte(self):
        self.start("-w")
        clients = [None] * 31
        errors = []

        def connect_one(i):
            try:
                clients[i] = WsClient(self.url())
            except Exception as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=connect_one, args=(i,)) for i in range(31)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        for c in clients:
            if c:
                self.addCleanup(c.close)
        self.assertEqual(errors, [])
        self.assertTrue(wait_until(lambda: self.bridge.count("active 31/31") == 1, 5),
                        self.bridge.out)
        time.sleep(0.2)  # the last upgrade's answer is out before its session serves
        data = pattern(2 << 20, seed=21)
        self.put(data, 30)
        want = hashlib.sha256(data).hexdigest()
        for i, c in enumerate(clients):
            self.assertTrue(c.wait_bytes(len(data), 30), "client %d: %d bytes" % (i, c.total))
            self.assertEqual(hashlib.sha256(c.received()).hexdigest(), want, "client %d" % i)

    def test_close_handshake_ends_only_that_session(self):
        self.start("-w")
        a, b = self.ws_client(), self.ws_client()
        a.close()
        self.assertEqual(a.ws.close_code, 1000, "the bridge's close answer")
        self.assertTrue(self.wait_fin(a.task, 3), self.bridge.out)

        # A hand client whose request comes in two pieces closes with code
        # 1001 and a reason; the answer is exactly the four bytes of a close
        # with 1000, then the connection ends.
        request = upgrade_request()
        s, task = self.hand_client([request[:30], request[30:]])
        s.sendall(client_frame(0x88, struct.pack("!H", 1001) + b"going away"))
        answer = recv_exactly(s, 4, 3)
        self.assertEqual(answer, CLOSE_ANSWER)
        self.assertTrue(sees_end(s, 3))
        self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
        self.assertNotIn("!! recv", self.bridge.out)

        self.put(b"still served")
        self.assertEqual(b.read_exactly(12, 5), b"still served")
        self.assertFalse(b.closed)
        self.assertEqual(len(self.fins()), 2, self.bridge.out)


class PacketLength(WsTest):

    def test_a_packet_length_too_short_for_an_upgrade_is_raised(self):
        # An upgrade request does not fit 100 bytes; a browser's needs about
        # 500, more with cookies.
        bridge = self.start("-w", "-L", "100")
        self.assertIn("!! K_SOCKET::config()  packet length raised to: 4096\n", bridge.out)
        self.assertIn(":: bind(127.0.0.1:%d)  RAW WS  max connections: 31\n" % self.port,
                      bridge.out)
        s, _ = self.hand_client()
        s.sendall(client_frame(0x82, b"from a client"))
        self.assert_pty_gets(b"from a client")
        self.put(b"to a client")
        self.assertEqual(recv_exactly(s, 13, 5), b"\x81\x0bto a client")
        c = self.ws_client()
        self.put(b"to the library client")
        self.assertEqual(c.read_exactly(21, 5), b"to the library client")


class HandMadeFrames(WsTest):

    def test_frames_cut_anywhere_with_pings_between_fragments(self):
        self.start("-w")
        s, _ = self.hand_client()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rng = random.Random(81)
        stream, want, pongs = bytearray(), bytearray(), bytearray()

        def data(first_byte, payload):
            stream.extend(client_frame(first_byte, payload))
            want.extend(payload)

        def ping(payload):
            stream.extend(client_frame(0x89, payload))
            pongs.extend(bytes([0x8A, len(payload)]) + payload)

        for i in range(300):
            size = rng.choice([0, 1, 125, 126, 127, rng.randint(1, 3000),
                               rng.randint(1, LARGEST_FRAME - 8), LARGEST_FRAME - 8,
                               LARGEST_FRAME - 7, rng.randint(LARGEST_FRAME, 300_000)])
            payload = pattern(size, seed=1000 + i)
            kind = rng.random()
            if kind < 0.5:
                data(rng.choice([0x81, 0x82]), payload)
            elif kind < 0.75:
                # A fragmented message with control frames between its parts.
                third = size // 3
                data(0x02, payload[:third])
                ping(pattern(rng.randint(0, 125), seed=2000 + i))
                data(0x00, payload[third:2 * third])
                stream.extend(client_frame(0x8A, b"unasked pong"))  # ignored
                data(0x80, payload[2 * third:])
            elif kind < 0.9:
                ping(pattern(rng.randint(0, 125), seed=3000 + i))
            else:
                stream.extend(client_frame(0x8A, payload[:125]))
        cuts = sorted(rng.sample(range(1, len(stream)), 400))

        def send_in_pieces():
            for lo, hi in zip([0] + cuts, cuts + [len(stream)]):
                s.sendall(stream[lo:hi])
                time.sleep(0.001)

        threading.Thread(target=send_in_pieces, daemon=True).start()
        got = self.pty_read(len(want), 30)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest(),
                         describe_mismatch(got, want))
        answers = recv_exactly(s, len(pongs), 10)
        self.assertTrue(answers == pongs, "pongs: " + describe_mismatch(answers, pongs))
        self.assertFalse(readable(s, 0.2), "more than the pongs came back")
        self.assertTrue(self.pty_silent(0.2), "more than the data frames' payloads")
        self.put(b"x")
        self.assertEqual(recv_exactly(s, 3, 5), b"\x81\x01x")
        self.assertNotIn("!! recv", self.bridge.out)

    def test_continuation_after_a_finished_message_is_refused(self):
        # Once a fragmented message has had its final frame, no message is
        # in progress: a further continuation has none to continue.
        self.start("-w")
        s, task = self.hand_client()
        s.sendall(client_frame(0x01, b"first ") + client_frame(0x80, b"last"))
        self.assert_pty_gets(b"first last")
        s.sendall(client_frame(0x80, b"stray continuation"))
        text = "\n!! recv(%d)  WebSocket frame refused: a continuation without a message  " \
               "so %s %s\n" % ((int(task),) + (self.syn(s.getsockname()[1]).group(2),) * 2)
        self.assertTrue(self.bridge.wait_for(text, 3), "no line %r:\n%s" % (text, self.bridge.out))
        self.assertTrue(sees_end(s, 3), "the session did not end")
        self.assertTrue(self.pty_silent(0.2), "the stray continuation reached the pty")

    def test_first_frames_in_the_same_segment_as_the_request_are_passed_on(self):
        self.start("-w")
        cases = (
            ("RFC 6455", upgrade_request() + client_frame(0x82, b"first frame ") +
             client_frame(0x81, b"and a second"), b"first frame and a second",
             lambda head: head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")),
            ("hixie-76", HIXIE76_HEAD + HIXIE76_BODY + b"\x00first message\xff\x00 and more\xff",
             b"first message and more",
             lambda head: head == HIXIE76_RESPONSE),
        )
        for name, request, want, good_head in cases:
            with self.subTest(name):
                s = self.client()
                s.sendall(request)
                head = read_response_head(s)
                self.assertTrue(good_head(head[:head.find(b"\r\n\r\n") + 4]), head)
                self.assert_pty_gets(want)
                task = self.wait_kind(s.getsockname()[1], "WS")
                s.close()
                self.assertTrue(self.wait_fin(task, 3), self.bridge.out)


def recase_alternately(name):
    return "".join(c.upper() if i % 2 else c.lower() for i, c in enumerate(name))


def request_with_names(lines, recase, body=b""):
    """An upgrade request whose header names are recased, their values not."""
    head = "GET /chat HTTP/1.1\r\n" + "".join(
        "%s: %s\r\n" % (recase(name), value) for name, value in lines) + "\r\n"
    return head.encode() + body


class HeaderNamesInAnyCase(WsTest):

    def test_upgrades_whatever_the_case_of_the_header_names(self):
        rfc6455 = [("Host", "127.0.0.1"), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
                   ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), ("Sec-WebSocket-Version", "13"),
                   ("Sec-WebSocket-Protocol", "Chat.V2, chat")]
        hixie76 = [("Host", "example.com"), ("Connection", "Upgrade"),
                   ("Sec-WebSocket-Key2", "12998 5 Y3 1  .P00"), ("Upgrade", "WebSocket"),
                   ("Sec-WebSocket-Key1", "4 @1  46546xW%0l 1 5"), ("Origin", "http://example.com")]
        # name, the request, the response head it gets, how a message is framed
        cases = (
            ("RFC 6455, lower case as Envoy sends them", request_with_names(rfc6455, str.lower),
             None, lambda p: bytes([0x81, len(p)]) + p),
            ("RFC 6455, upper case", request_with_names(rfc6455, str.upper),
             None, lambda p: bytes([0x81, len(p)]) + p),
            ("RFC 6455, mixed case", request_with_names(rfc6455, recase_alternately),
             None, lambda p: bytes([0x81, len(p)]) + p),
            ("hixie-76, lower case", request_with_names(hixie76, str.lower, HIXIE76_BODY),
             HIXIE76_RESPONSE + HIXIE76_ANSWER, lambda p: b"\x00" + p + b"\xff"),
            ("hixie-76, upper case", request_with_names(hixie76, str.upper, HIXIE76_BODY),
             HIXIE76_RESPONSE + HIXIE76_ANSWER, lambda p: b"\x00" + p + b"\xff"),
        )
        self.start("-w")
        for i, (name, request, response, framed) in enumerate(cases):
            with self.subTest(name):
                s = self.client()
                s.sendall(request)
                if response is None:
                    head = read_response_head(s)
                    self.assertTrue(head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head)
                    self.assertIn(b"\r\nSec-WebSocket-Accept: " + RFC6455_ACCEPT + b"\r\n", head)
                    # The value keeps its case.
                    self.assertIn(b"\r\nSec-WebSocket-Protocol: Chat.V2\r\n\r\n", head)
                else:
                    self.assertEqual(recv_exactly(s, len(response), 5), response)
                task = self.wait_kind(s.getsockname()[1], "WS")
                up = b"up %d" % i
                s.sendall(client_frame(0x82, up) if response is None else b"\x00" + up + b"\xff")
                self.assert_pty_gets(up)
                down = b"down %d" % i
                self.put(down)
                self.assertEqual(recv_exactly(s, len(framed(down)), 5), framed(down))
                s.close()
                self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
        self.assertNotIn(INVALID_LINE, self.bridge.out)


def without_ff(data):
    return data.replace(b"\xff", b"\x7f")


class LargeMessages(WsTest):
    """Client messages far larger than the receive buffer, each one frame."""

    def test_python_client_messages_of_any_size_reach_everyone_whole_and_in_order(self):
        self.start("-w")
        raw, _ = self.raw_client()
        a, b = self.ws_client(), self.ws_client()
        messages = []
        for i, size in enumerate(LARGE_SIZES):
            messages += [mixed_text(size, seed=400 + i), pattern(size, seed=410 + i)]
        messages += ["a small one after them"]
        want = b"".join(m.encode() if isinstance(m, str) else m for m in messages)
        raw_reader = Collector(raw, size=len(want), timeout=120)
        sending = a.send_in_background(messages)
        got = self.pty_read(len(want), 120)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest(),
                         "pty: " + describe_mismatch(got, want))
        sending.result(10)
        self.assertTrue(self.pty_silent(0.2), "more bytes than were sent")
        # Forwarded as they came, in pieces: whole and in order all the same.
        got = raw_reader.result(60)
        self.assertTrue(got == want, "RAW: " + describe_mismatch(got, want))
        self.assertTrue(b.wait_bytes(len(want), 60), "WS: %d of %d bytes" % (b.total, len(want)))
        got = b.received()
        self.assertTrue(got == want, "WS: " + describe_mismatch(got, want))
        self.assertEqual(a.total, 0, "a sender got its own messages")
        self.assertFalse(a.closed or b.closed)
        self.assertNotIn("!! recv", self.bridge.out)
        a.close()
        self.assertEqual(a.ws.close_code, 1000, "the bridge's close answer")
        self.assertTrue(self.wait_fin(a.task, 3), self.bridge.out)

    def test_hand_made_frames_larger_than_the_buffer_cut_anywhere(self):
        self.start("-w", "-N")  # each client gets only what it is asked about
        s, task = self.hand_client()
        rng = random.Random(71)
        payloads = [pattern(size, seed=420 + i) for i, size in enumerate(LARGE_SIZES)]
        # The 16 MiB one fragmented, a ping between its parts; an unmasked
        # frame and a length in the 8-byte form too.
        big = payloads[2]
        stream = client_frame(0x82, payloads[0]) + client_frame(0x81, payloads[1]) + \
            client_frame(0x02, big[:5 << 20]) + client_frame(0x89, b"in between") + \
            client_frame(0x80, big[5 << 20:]) + \
            struct.pack("!BBQ", 0x82, 127, 70_000) + payloads[0][::-1]
        want = payloads[0] + payloads[1] + big + payloads[0][::-1]
        cuts = sorted(rng.sample(range(1, len(stream)), 2000))

        def send_in_pieces():
            for lo, hi in zip([0] + cuts, cuts + [len(stream)]):
                s.sendall(stream[lo:hi])

        threading.Thread(target=send_in_pieces, daemon=True).start()
        got = self.pty_read(len(want), 120)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest(),
                         describe_mismatch(got, want))
        self.assertEqual(recv_exactly(s, 12, 5), b"\x8a\x0ain between")
        self.assertNotIn("!! recv", self.bridge.out)

        # The largest length the protocol allows: what comes of it goes on
        # until the client leaves.
        s2, task2 = self.hand_client()
        s2.sendall(struct.pack("!BBQ", 0x82, 0x80 | 127, (1 << 63) - 1) + b"\x00\x00\x00\x00")
        endless = pattern(3 << 20, seed=430)
        threading.Thread(target=s2.sendall, args=(endless,), daemon=True).start()
        got = self.pty_read(len(endless), 60)
        self.assertTrue(got == endless, describe_mismatch(got, endless))
        s2.close()
        self.assertTrue(self.wait_fin(task2, 3), self.bridge.out)
        self.assertNotIn("!! recv", self.bridge.out)
        self.put(b"still served")
        self.assertEqual(recv_exactly(s, 14, 5), b"\x81\x0cstill served")

    def test_hixie76_messages_larger_than_the_buffer(self):
        self.start("-w")
        s = self.client()
        s.sendall(HIXIE76_HEAD + HIXIE76_BODY)
        self.assertEqual(recv_exactly(s, len(HIXIE76_RESPONSE) + 16, 5),
                         HIXIE76_RESPONSE + HIXIE76_ANSWER)
        self.wait_kind(s.getsockname()[1], "WS")
        payloads = [without_ff(pattern(size, seed=440 + i)) for i, size in enumerate(LARGE_SIZES[:2])]
        payloads.append(b"small")
        threading.Thread(target=s.sendall, daemon=True,
                         args=(b"".join(b"\x00" + p + b"\xff" for p in payloads),)).start()
        self.assert_pty_gets(b"".join(payloads), 30)
        self.put(b"back")
        self.assertEqual(recv_exactly(s, 6, 5), b"\x00back\xff")
        self.assertNotIn("!! recv", self.bridge.out)


class RawAndWebSocketClients(WsTest):

    def test_serial_bytes_fan_out_to_raw_and_websocket_clients_alike(self):
        bridge = self.start("-w")
        self.assertIn(":: bind(127.0.0.1:%d)  RAW WS  max connections: 31\n" % self.port,
                      bridge.out)
        raws = [self.client() for _ in range(2)]
        self.wait_syn(raws)
        wss = [self.ws_client() for _ in range(2)]
        time.sleep(SERVED)
        data = pattern(6 << 20, seed=31)
        readers = [Collector(s, size=len(data), timeout=60) for s in raws]
        self.put(data, 60)
        want = hashlib.sha256(data).hexdigest()
        for i, r in enumerate(readers):
            got = r.result(60)
            self.assertEqual(hashlib.sha256(got).hexdigest(), want,
                             "RAW client %d: %s" % (i, describe_mismatch(got, data)))
        for i, c in enumerate(wss):
            self.assertTrue(c.wait_bytes(len(data), 60), "WS client %d" % i)
            got = c.received()
            self.assertEqual(hashlib.sha256(got).hexdigest(), want,
                             "WS client %d: %s" % (i, describe_mismatch(got, data)))
            self.assertEqual({kind for kind, _ in c.messages}, {"binary"})

    def test_forwarding_between_websocket_and_raw_clients(self):
        rng = random.Random(41)
        from_ws = ["from ws \U0001F600 \u0645\u0631\u062d\u0628\u0627", b"\x00\x01\xfe\xff binary"] + \
            [pattern(rng.randint(1000, 60000), seed=200 + i) for i in range(20)]
        from_ws_bytes = b"".join(m.encode() if isinstance(m, str) else m for m in from_ws)
        from_raw = pattern(1 << 20, seed=42)
        marker = b"<<serial marker>>"
        for name, options, forwarded in (("forwarding on", (), True), ("-N", ("-N",), False)):
            with self.subTest(name):
                self.start("-w", *options)
                raw, _ = self.raw_client()
                a, b = self.ws_client(), self.ws_client()
                raw_reader = Collector(raw, until=marker, timeout=60)

                a.send_in_background(from_ws)
                self.assert_pty_gets(from_ws_bytes, 20)
                if forwarded:
                    self.assertTrue(b.wait_bytes(len(from_ws_bytes), 10))
                    self.assertEqual(b.messages[0], ("text", from_ws[0].encode()),
                                     "a text message is forwarded as text")

                threading.Thread(target=raw.sendall, args=(from_raw,), daemon=True).start()
                # Forwarding comes before the serial write: once the pty has
                # the bytes, the marker can only come after them.
                self.assert_pty_gets(from_raw, 20)
                self.put(marker)

                up = from_ws_bytes if forwarded else b""
                back = from_raw if forwarded else b""
                for who, c, want in (("sender", a, back + marker),
                                     ("other", b, up + back + marker)):
                    self.assertTrue(c.wait_bytes(len(want), 20), "%s: %d bytes" % (who, c.total))
                    got = c.received()
                    self.assertTrue(got == want, "WS %s: %s" % (who, describe_mismatch(got, want)))
                got = raw_reader.result(20)
                self.assertTrue(got == up + marker, "RAW: " + describe_mismatch(got, up + marker))
                self.assertEqual(self.close_pty_and_exit(), 0, self.bridge.out)

    def test_everyone_sends_at_once_and_every_stream_arrives_whole(self):
        # Each source sends bytes of its own quarter of the byte values, so
        # that each receiver's bytes can be sorted back into the streams.
        self.start("-w")
        raw, _ = self.raw_client()
        a, b = self.ws_client(), self.ws_client()
        size = 2 << 20
        ranges = {"serial": 0x00, "ws a": 0x40, "raw": 0x80, "ws b": 0xC0}
        streams = {name: bytes(base | (x & 0x3F) for x in pattern(size, seed=90 + base))
                   for name, base in ranges.items()}

        def sorted_out(data, name):
            keep = ranges[name]
            return data.translate(None, bytes(x for x in range(256) if x & 0xC0 != keep))

        def as_messages(data, seed):
            rng, out, at = random.Random(seed), [], 0
            while at < len(data):
                n = rng.randint(1, LARGEST_FRAME - 8)
                out.append(data[at:at + n])
                at += n
            return out

        raw_reader = Collector(raw, size=3 * size, timeout=60)
        self.feed(streams["serial"], 60)
        a.send_in_background(as_messages(streams["ws a"], 96))
        b.send_in_background(as_messages(streams["ws b"], 97))
        threading.Thread(target=raw.sendall, args=(streams["raw"],), daemon=True).start()

        at_pty = self.pty_read(3 * size, 60)
        received = {"pty": at_pty, "raw": raw_reader.result(60)}
        for name, c in (("ws a", a), ("ws b", b)):
            self.assertTrue(c.wait_bytes(3 * size, 60), "%s: %d bytes" % (name, c.total))
            received[name] = c.received()
        for receiver, data in received.items():
            self.assertEqual(len(data), 3 * size, receiver)
            for source in ranges:
                want = b"" if source == receiver or (receiver, source) == ("pty", "serial") \
                    else streams[source]
                got = sorted_out(data, source)
                self.assertTrue(got == want, "%s from %s: %s" % (receiver, source,
                                                                describe_mismatch(got, want)))
        self.assertFalse(a.closed or b.closed or raw_reader.eof)


class ChromiumClient(WsTest):
    DETECT_MS = 5000

    def test_chromium_page_receives_and_sends_text_and_binary(self):
        self.start("-w")
        with Browser() as browser:
            probe = WsProbe(browser, self.url())
            self.assertTrue(probe.wait_open(15), probe.failure())
            self.wait_kind(self.syn_port_of_last(), "WS")

            greeting = "Hello \U0001F600 \u0645\u0631\u062d\u0628\u0627 " \
                       "\u0628\u0627\u0644\u0639\u0627\u0644\u0645\n".encode()
            self.put(greeting)
            self.assertEqual(probe.wait_bytes(len(greeting)), len(greeting), probe.failure())
            self.assertEqual(probe.messages(), [("text", greeting)])

            # Reads cut the stream anywhere; a text frame that is not valid
            # UTF-8 would make the browser fail the connection.
            stream = mixed_text(2 << 20, seed=51).encode()
            self.put(stream, 30)
            total = len(greeting) + len(stream)
            self.assertEqual(probe.wait_bytes(total, 30), total, probe.failure())
            self.assertIsNone(probe.failure())
            self.assert_text_stream(probe.messages(1), stream)

            count = len(probe.messages())
            binary = bytes(range(256)) + pattern(4096, seed=52)
            self.put(binary)
            self.assertEqual(probe.wait_bytes(total + len(binary)), total + len(binary),
                             probe.failure())
            got = probe.messages(count)
            self.assertEqual(b"".join(p for _, p in got), binary)
            self.assertEqual({kind for kind, _ in got}, {"binary"})

            back_text = "back \U0001F44B \u0634\u0643\u0631\u0627 \u00e9\u00e8"
            probe.send_text(back_text)
            self.assert_pty_gets(back_text.encode())
            back_binary = bytes(range(255, -1, -1))
            probe.send_binary(back_binary)
            self.assert_pty_gets(back_binary)
            self.assertIsNone(probe.failure())

            closed = probe.close()
            self.assertEqual(closed, {"code": 1000, "reason": "", "wasClean": True})
            self.assertEqual(len(self.fins()), 1, self.bridge.out)

    def test_chromium_sends_messages_of_70kb_1mib_16mib(self):
        self.start("-w")
        raw, _ = self.raw_client()
        block = pattern(65521, seed=53)  # a prime length: no piece size lines up with it
        pool = "Hello \U0001F600 \u0645\u0631\u062d\u0628\u0627 \u6f22\u5b57 \u00e9\u00fc\u00df "
        sends = [("text", LARGE_SIZES[0], pool), ("binary", LARGE_SIZES[0], block),
                 ("text", LARGE_SIZES[1], pool), ("binary", LARGE_SIZES[1], block),
                 ("binary", LARGE_SIZES[2], block)]
        want = b"".join(built_message(*send) for send in sends)
        raw_reader = Collector(raw, size=len(want), timeout=120)
        with Browser() as browser:
            probe = WsProbe(browser, self.url())
            self.assertTrue(probe.wait_open(15), probe.failure())
            self.wait_kind(self.syn_port_of_last(), "WS")
            sent = sum(probe.send_built(*send) for send in sends)
            self.assertEqual(sent, len(want))
            got = self.pty_read(len(want), 120)
            self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest(),
                             "pty: " + describe_mismatch(got, want))
            got = raw_reader.result(60)
            self.assertTrue(got == want, "RAW: " + describe_mismatch(got, want))
            self.assertIsNone(probe.failure())
            self.assertNotIn("!! recv", self.bridge.out)
            closed = probe.close()
            self.assertEqual(closed, {"code": 1000, "reason": "", "wasClean": True})

    def syn_port_of_last(self):
        ports = re.findall(r"\r:: SYN from 127\.0\.0\.1:(\d+)", self.bridge.out)
        self.assertTrue(ports, self.bridge.out)
        return int(ports[-1])


def hixie76_answer(head, body):
    """The 16-byte answer computed from the request: for each key, its
    digits read as a number divided by its count of blanks, 4 bytes big
    endian; then the body; MD5 over the 16 bytes."""
    def key(name):
        value = re.search(rb"\r\n" + name + rb": ([^\r]*)\r\n", head).group(1)
        digits = int(b"".join(re.findall(rb"\d", value)))
        return struct.pack("!I", digits // value.count(b" "))
    return hashlib.md5(key(b"Sec-WebSocket-Key1") + key(b"Sec-WebSocket-Key2") + body).digest()


class Hixie76Client(WsTest):
    # Requests that come a byte at a time take longer than the bridge's own
    # window on a busy machine.
    DETECT_MS = LONG_DETECT_MS

    def test_draft_handshake_in_pieces_and_messages_both_ways(self):
        self.assertEqual(hixie76_answer(HIXIE76_HEAD, HIXIE76_BODY), HIXIE76_ANSWER)
        request = HIXIE76_HEAD + HIXIE76_BODY
        deliveries = (
            ("in one piece", [request]),
            ("the body in a later piece", [HIXIE76_HEAD, HIXIE76_BODY]),
            # "GET " whole: a shorter first piece makes a plain session.
            ("a byte at a time",
             [request[:4]] + [request[i:i + 1] for i in range(4, len(request))]),
        )
        self.start("-w")
        for name, pieces in deliveries:
            with self.subTest(name):
                s = self.client()
                for piece in pieces:
                    s.sendall(piece)
                    time.sleep(0.1 if len(pieces) == 2 else 0.002)
                response = recv_exactly(s, len(HIXIE76_RESPONSE) + 16, 5)
                self.assertEqual(response, HIXIE76_RESPONSE + HIXIE76_ANSWER)
                task = self.wait_kind(s.getsockname()[1], "WS")
                self.put(b"hello hixie")
                self.assertEqual(recv_exactly(s, 13, 5), b"\x00hello hixie\xff")
                s.sendall(b"\x00one\xff")
                self.assert_pty_gets(b"one")
                s.close()
                self.assertTrue(self.wait_fin(task, 3), self.bridge.out)

        s = self.client()
        s.sendall(request)
        self.assertEqual(recv_exactly(s, len(HIXIE76_RESPONSE) + 16, 5),
                         HIXIE76_RESPONSE + HIXIE76_ANSWER)
        self.wait_kind(s.getsockname()[1], "WS")
        # Down: every read of the pty is one message.
        text = mixed_text(1 << 20, seed=61).encode()
        feeder = self.feed(text, 30)
        got = b"".join(read_hixie76(s, len(text), 30))
        self.assertTrue(feeder.finish(5))
        self.assertTrue(got == text, describe_mismatch(got, text))

        # Up: messages alone, two in one send, one cut between sends, and
        # many messages in pieces that cut them anywhere.
        for sends, want in (([b"\x00two\xff\x00three\xff"], b"twothree"),
                            ([b"\x00fo", b"ur\xff"], b"four"),
                            ([b"\x00five\xff\x00s", b"ix\xff"], b"fivesix")):
            for piece in sends:
                s.sendall(piece)
                time.sleep(0.05)
            self.assert_pty_gets(want)
        # A plain client's whole reads are forwarded: larger than the framing
        # buffer, such a message goes out in pieces that must stay together.
        raw = self.client()
        from_raw = mixed_text(400000, seed=63).encode()
        threading.Thread(target=raw.sendall, args=(from_raw,), daemon=True).start()
        at_pty = []  # read beside the client, as the serial writes pace the forwarding
        reading = threading.Thread(target=lambda: at_pty.append(self.pty_read(len(from_raw), 20)))
        reading.start()
        got = b"".join(read_hixie76(s, len(from_raw), 20))
        reading.join(20)
        self.assertTrue(got == from_raw, "forwarded: " + describe_mismatch(got, from_raw))
        self.assertEqual(at_pty, [from_raw])
        raw.close()

        rng = random.Random(62)
        payloads = [mixed_text(rng.randint(1, 3000), seed=300 + i).encode() for i in range(200)]
        stream = b"".join(b"\x00" + p + b"\xff" for p in payloads)
        cuts = sorted(rng.sample(range(1, len(stream)), 100))

        def send_in_pieces():
            for lo, hi in zip([0] + cuts, cuts + [len(stream)]):
                s.sendall(stream[lo:hi])

        threading.Thread(target=send_in_pieces, daemon=True).start()
        self.assert_pty_gets(b"".join(payloads), 20)
        self.assertTrue(self.pty_silent(0.2))
        self.assertNotIn("!! recv", self.bridge.out)
        # The three handshake cases and the plain client ended; this one serves.
        self.assertEqual(len(self.fins()), 4, self.bridge.out)


class BadInput(WsTest):

    def test_bad_frames_and_requests_end_or_demote_only_their_own_session(self):
        self.start("-w")
        raw, _ = self.raw_client()
        good = self.ws_client()
        raw_reader = Collector(raw, size=1 << 40, timeout=120)
        expected = bytearray()

        def everyone_has(data):
            """data reaches the two good clients, after all before it."""
            expected.extend(data)
            self.assertTrue(wait_until(lambda: len(raw_reader.data) >= len(expected) and
                                       good.total >= len(expected), 10),
                            "RAW %d, WS %d of %d bytes" % (len(raw_reader.data), good.total,
                                                          len(expected)))

        block = iter(pattern(20000, seed=70 + i) for i in range(100))
        data = next(block)
        self.put(data)
        everyone_has(data)

        refused = "WebSocket frame refused: "
        frames = (
            ("a reserved bit", client_frame(0xC2, b"reserved bit payload"),
             refused + "a protocol error"),
            ("a continuation with no message", client_frame(0x80, b"orphan continuation"),
             refused + "a continuation without a message"),
            ("an unsupported opcode", client_frame(0x83, b"opcode 3 payload"),
             refused + "an unsupported opcode"),
            ("a ping longer than 125 bytes", client_frame(0x89, b"p" * 126),
             refused + "a protocol error"),
        )
        ended = 0
        for i, (name, frame, line) in enumerate(frames):
            with self.subTest(name):
                s, task = self.hand_client()
                data = next(block)
                self.put(data)
                everyone_has(data)
                ok = b"ok %d" % i
                s.sendall(client_frame(0x82, ok))
                self.assert_pty_gets(ok)
                everyone_has(ok)  # forwarded
                s.sendall(frame)
                text = "\n!! recv(%d)  %s  so %s %s\n" % (
                    int(task), line, self.syn(s.getsockname()[1]).group(2),
                    self.syn(s.getsockname()[1]).group(2))
                self.assertTrue(self.bridge.wait_for(text, 3),
                                "no line %r:\n%s" % (text, self.bridge.out))
                self.assertTrue(sees_end(s, 3), "the session did not end")
                self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
                ended += 1
                self.assertTrue(self.pty_silent(0.2), "a refused frame's bytes reached the pty")
                data = next(block)
                self.put(data)
                everyone_has(data)

        # A frame larger than the receive buffer is no fault: it streams
        # through to the serial side and the other clients, and its session
        # is served on.
        refusals = self.bridge.count("!! recv")
        s, task = self.hand_client()
        large = b"L" * (LARGEST_FRAME - 8 + 1) + next(block)
        s.sendall(client_frame(0x82, large))
        self.assert_pty_gets(large)
        everyone_has(large)
        s.sendall(client_frame(0x82, b"served on"))
        self.assert_pty_gets(b"served on")
        everyone_has(b"served on")
        self.assertEqual(self.bridge.count("!! recv"), refusals, self.bridge.out)
        s.close()
        self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
        ended += 1

        requests = (
            ("a request that never completes",
             b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", True),
            ("a hixie-76 request without its 8 body bytes", HIXIE76_HEAD, True),
            ("garbage after GET", b"GET \x00\x01\xfe\xff garbage \x80\x81\r\n\r\n", False),
            ("a plain HTTP request", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", False),
        )
        for i, (name, request, waits) in enumerate(requests):
            with self.subTest(name):
                lines = self.bridge.count(INVALID_LINE)
                s = self.client()
                sent = time.monotonic()
                s.sendall(request)
                self.assertTrue(wait_until(lambda: self.bridge.count(INVALID_LINE) > lines, 5),
                                self.bridge.out)
                took = time.monotonic() - sent
                if waits:
                    self.assertGreater(took, REQUEST_TIMEOUT - 0.2)
                    self.assertLess(took, REQUEST_TIMEOUT + 1.5)
                else:
                    self.assertLess(took, 1.0, "a complete request waited")
                self.wait_kind(s.getsockname()[1], "RAW", after=INVALID_LINE)
                # A plain session now: its request is dropped, its later bytes
                # are data, and serial bytes come unframed.
                after = b"after %d" % i
                s.sendall(after)
                self.assert_pty_gets(after)
                everyone_has(after)
                data = next(block)
                self.put(data)
                everyone_has(data)
                self.assertEqual(recv_exactly(s, len(data), 5), data)
                task = self.syn(s.getsockname()[1]).group(1)
                s.close()
                self.assertTrue(self.wait_fin(task, 3), self.bridge.out)
                ended += 1

        got = bytes(raw_reader.data)
        self.assertTrue(got == expected, "RAW client: " + describe_mismatch(got, expected))
        got = good.received()
        self.assertTrue(got == expected, "WS client: " + describe_mismatch(got, expected))
        self.assertFalse(good.closed)
        self.assertFalse(raw_reader.eof)
        self.assertEqual(len(self.fins()), ended, self.bridge.out)
        self.assertIsNone(self.bridge.proc.poll())

    def test_protocol_errors_are_answered_with_a_close_1002(self):
        # name, what the client sends after a frame that is fine, the close
        # frames the bridge may answer with (the connection ends after it)
        protocol_error = (bytes([0x88, 0x02, 0x03, 0xEA]),)
        normal = (CLOSE_ANSWER,)
        cases = (
            ("a 64-bit length with its most significant bit set",
             client_frame(0x82, b"", length=1 << 63), protocol_error),
            ("a text frame inside a fragmented text message",
             client_frame(0x01, b"begun") + client_frame(0x81, b"not a continuation"),
             protocol_error),
            ("a binary frame inside a fragmented binary message",
             client_frame(0x02, b"begun") + client_frame(0x82, b"not a continuation"),
             protocol_error),
            ("a binary frame inside a fragmented text message",
             client_frame(0x01, b"begun") + client_frame(0x82, b"not a continuation"),
             protocol_error),
            ("a close with status 999", client_frame(0x88, struct.pack("!H", 999)),
             protocol_error),
            ("a close with a one-byte payload", client_frame(0x88, b"\x03"), protocol_error),
            ("a close with status 1000", client_frame(0x88, struct.pack("!H", 1000)), normal),
            ("a close with status 1000 and a reason",
             client_frame(0x88, struct.pack("!H", 1000) + b"done"), normal),
            ("a close without a payload", client_frame(0x88, b""),
             (CLOSE_ANSWER, bytes([0x88, 0x00]))),
        )
        self.start("-w")
        witness = self.ws_client()
        for i, (name, frames, answers) in enumerate(cases):
            with self.subTest(name):
                self.pty_read(1 << 20, 0.1)  # what a failed case left
                s, task = self.hand_client()
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                ok = b"fine %d" % i
                s.sendall(client_frame(0x82, ok))
                self.assert_pty_gets(ok)
                sent = time.monotonic()
                s.sendall(frames)
                answer = recv_exactly(s, 4, 2)
                self.assertIn(answer, answers, "answer %r:\n%s" % (answer, self.bridge.out))
                self.assertTrue(sees_end(s, max(0.1, sent + 2 - time.monotonic())),
                                "the connection was not ended within 2 s")
                self.assertTrue(self.wait_fin(task, 2), self.bridge.out)
                # A fragment's payload goes on as it arrives; nothing after it.
                begun = b"begun" if frames[0] in (0x01, 0x02) else b""
                self.assertEqual(self.pty_read(len(begun), 1), begun)
                self.assertTrue(self.pty_silent(0.1), "a bad frame's payload reached the pty")
        # Another session is served on; the refused frames were not
        # forwarded to it.
        self.put(b"the witness is served")
        self.assertTrue(wait_until(lambda: witness.received().endswith(b"the witness is served"),
                                   5), witness.received()[-200:])
        self.assertNotIn(b"not a continuation", witness.received())
        self.assertFalse(witness.closed)


# --- a client with the library's default keepalive, for a minute -------------

KEEPALIVE_HOLD = 62.0  # pings at 20, 40 and 60 s, each with 20 s for its pong


class KeepAliveClient:
    """A bridge of its own and a python3-websockets client with the default
    ping_interval and ping_timeout (20 s each), connected when the module's
    tests start; the last test checks it once the hold time has passed."""

    def __init__(self):
        self.pty = Pty()
        os.set_blocking(self.pty.master, False)
        self.port = free_port()
        self.bridge = Bridge("-lp", self.port, "-s", "127.0.0.1", "-f", self.pty.path, "-w")
        self.client = None
        self.error = None
        if not self.bridge.wait_for(":: waiting for client connection...", 5):
            self.error = "the bridge did not start:\n" + self.bridge.out
            return
        try:
            self.client = WsClient("ws://127.0.0.1:%d/" % self.port, log=True)
        except Exception as e:  # reported by the test
            self.error = "no connection: %r\n%s" % (e, self.bridge.out)
        self.since = time.monotonic()

    def close(self):
        if self.client:
            self.client.close()
        self.bridge.stop()
        for f in (self.bridge.proc.stdout, self.bridge.proc.stderr):
            f.close()
        self.pty.close()


KEEPALIVE = None


def setUpModule():
    global KEEPALIVE
    KEEPALIVE = KeepAliveClient()


def tearDownModule():
    if KEEPALIVE:
        KEEPALIVE.close()


class KeepAlive(unittest.TestCase):
    """Runs after every other test of this file (see load_tests)."""

    def test_client_with_default_pings_is_still_served_after_a_minute(self):
        k = KEEPALIVE
        self.assertIsNone(k.error, k.error)
        c = k.client
        left = k.since + KEEPALIVE_HOLD - time.monotonic()
        if left > 0:
            time.sleep(left)
        pings = lambda: c.log_lines.count("% sending keepalive ping")  # noqa: E731
        pongs = lambda: c.log_lines.count("% received keepalive pong")  # noqa: E731
        wait_until(lambda: pongs() >= pings(), 5)
        self.assertFalse(c.closed, "the connection ended: %s" % c.log_lines[-5:])
        self.assertGreaterEqual(pings(), 2, c.log_lines)
        self.assertEqual(pongs(), pings(), "pings without their pong: %s" % c.log_lines)
        self.assertTrue(re.search(SYN_RE % c.local_port + "WS  no Origin\n", k.bridge.out),
                        k.bridge.out)
        self.assertNotIn(".fin", k.bridge.out)

        k.pty.write(b"still served after a minute")
        self.assertEqual(c.read_exactly(27, 5), b"still served after a minute")
        c.send("still here")
        # The pings' payloads never reached the serial side.
        self.assertEqual(k.pty.read_exactly(10, 5), b"still here")
        self.assertFalse(readable(k.pty.master, 0.2), "more bytes on the pty")


def load_tests(loader, tests, pattern):
    """The tests as usual, with the keepalive check last, so that its minute
    passes while the others run."""
    def flat(suite):
        for t in suite:
            if isinstance(t, unittest.TestSuite):
                yield from flat(t)
            else:
                yield t
    everything = list(flat(tests))
    last = [t for t in everything if isinstance(t, KeepAlive)]
    return unittest.TestSuite([t for t in everything if not isinstance(t, KeepAlive)] + last)


if __name__ == "__main__":
    unittest.main()
