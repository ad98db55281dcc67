"""A hand-written Telnet client for the end-to-end tests of remote port
control, where python3-serial would hide what goes over the wire or refuse
to send what a test needs: it sends raw bytes, negotiations and
COM-PORT-OPTION commands, and a reader thread parses what the server sends
into data bytes, negotiations and COM-PORT-OPTION messages."""
import socket
import threading
import time

IAC, SB, SE = 255, 250, 240
WILL, WONT, DO, DONT = 251, 252, 253, 254
BINARY, ECHO, SGA, COM_PORT = 0, 1, 3, 44
ANSWER = 100  # a server's COM-PORT-OPTION message is the command + 100

# COM-PORT-OPTION commands of a client.
SIGNATURE, SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = range(6)
NOTIFY_LINESTATE, NOTIFY_MODEMSTATE, FLOWCONTROL_SUSPEND, FLOWCONTROL_RESUME = range(6, 10)
SET_LINESTATE_MASK, SET_MODEMSTATE_MASK, PURGE_DATA = range(10, 13)


def escape(data):
    return bytes(data).replace(b"\xff", b"\xff\xff")


def negotiation(verb, option):
    return bytes([IAC, verb, option])


def com_port_command(command, value=b""):
    return bytes([IAC, SB, COM_PORT, command]) + escape(value) + bytes([IAC, SE])


# What python3-serial sends first: the opening of every RFC 2217 client here.
OPENING = (negotiation(DO, ECHO) + negotiation(WILL, SGA) + negotiation(DO, SGA)
           + negotiation(WILL, COM_PORT) + negotiation(DO, COM_PORT))


class TelnetClient:
    """The client on a connected socket (plain or TLS). `data` collects the
    data bytes, `negotiations` the (verb, option) pairs and `messages` the
    (command, value) COM-PORT-OPTION messages, in order."""

    def __init__(self, sock, answer=True):
        """answer: agree to the server's BINARY, SGA and COM-PORT-OPTION
        requests as a client would (refusing every other option)."""
        self.sock = sock
        self.answer = answer
        self.data = bytearray()
        self.negotiations = []
        self.messages = []
        self.other = []  # other subnegotiations and commands
        self.replies = []  # negotiations to answer once a chunk is parsed
        self.closed = False
        self.cond = threading.Condition()
        # An ssl socket may not be read and written by two threads at once:
        # the reader takes the lock for short receives, the sender between.
        self.io_lock = threading.Lock()
        self.sock.settimeout(0.02)
        self.thread = threading.Thread(target=self._read_all, daemon=True)
        self.thread.start()

    def send(self, raw):
        with self.io_lock:
            self.sock.settimeout(10)
            try:
                self.sock.sendall(raw)
            finally:
                self.sock.settimeout(0.02)

    def open(self):
        """Sends python3-serial's opening negotiation."""
        self.send(OPENING)

    def command(self, command, value=b""):
        self.send(com_port_command(command, value))

    def _read_all(self):
        state, verb, sub = "data", 0, None
        while True:
            try:
                with self.io_lock:
                    chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            with self.cond:
                for b in chunk:
                    state, verb, sub = self._byte(b, state, verb, sub)
                replies, self.replies = self.replies, []
                self.cond.notify_all()
            try:
                for reply in replies:
                    self.send(reply)
            except OSError:
                pass

    def _byte(self, b, state, verb, sub):
        if state == "data":
            if b == IAC:
                return "iac", verb, sub
            if sub is not None:
                sub.append(b)
            else:
                self.data.append(b)
            return state, verb, sub
        if state == "iac":
            if b == IAC:
                (sub if sub is not None else self.data).append(IAC)
                return "data", verb, sub
            if b in (WILL, WONT, DO, DONT):
                return "verb", b, sub
            if b == SB:
                return "data", verb, bytearray()
            if b == SE and sub is not None:
                self._subnegotiation(bytes(sub))
                return "data", verb, None
            self.other.append(("command", b))
            return "data", verb, sub
        # state == "verb"
        self.negotiations.append((verb, b))
        if self.answer:
            self._agree(verb, b)
        return "data", verb, sub

    def _agree(self, verb, option):
        reply = {WILL: DO, DO: WILL}.get(verb)
        if reply is None:
            return
        if option not in (BINARY, SGA, COM_PORT):
            reply = DONT if verb == WILL else WONT
        self.replies.append(negotiation(reply, option))

    def _subnegotiation(self, sub):
        if len(sub) >= 2 and sub[0] == COM_PORT:
            self.messages.append((sub[1], sub[2:]))
        else:
            self.other.append(("subnegotiation", sub))

    def wait_message(self, code, timeout=5.0, after=0):
        """The value of the first message with the server's code, at index
        after or later; None when none comes in time."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for command, value in self.messages[after:]:
                    if command == code:
                        return value
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def ask(self, command, value=b"", timeout=5.0):
        """Sends a command and waits for its answer; the answer's value."""
        with self.cond:
            after = len(self.messages)
        self.command(command, value)
        return self.wait_message(command + ANSWER, timeout, after)

    def read_exactly(self, n, timeout=10.0):
        """The next n data bytes (fewer when the time runs out or the
        connection ends)."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.data) >= n or self.closed, timeout)
            out = bytes(self.data[:n])
            del self.data[:n]
            return out

    def wait_closed(self, timeout=5.0):
        with self.cond:
            return self.cond.wait_for(lambda: self.closed, timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.thread.join(2)
