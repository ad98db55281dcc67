"""Device sides played by the bench: a raw pseudo-terminal pair, or a
Unix-domain stream socket that the contender connects to.

Each device exposes `arg` (what the contender is given: the pty slave path
or the socket path), `wait_connected(deadline)` and, once connected, `fd`
(the bench's end: pty master or the accepted socket)."""
import os
import socket
import time
import tty


class PtyDevice:
    kind = "pty"

    def __init__(self, workdir):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.arg = os.ttyname(self.slave)
        self.fd = self.master

    def wait_connected(self, deadline):
        return True  # the contender opens the slave; nothing to accept

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class UnixDevice:
    kind = "unix"
    _count = 0

    def __init__(self, workdir):
        UnixDevice._count += 1
        self.arg = os.path.join(workdir, f"dev{os.getpid()}-{UnixDevice._count}.sock")
        if os.path.exists(self.arg):
            os.unlink(self.arg)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.arg)
        self.listener.listen(4)
        self.conn = None
        self.fd = None

    def wait_connected(self, deadline):
        if self.conn is not None:
            return True
        self.listener.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            self.conn, _ = self.listener.accept()
        except (socket.timeout, OSError):
            return False
        self.fd = self.conn.fileno()
        return True

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()
        try:
            os.unlink(self.arg)
        except OSError:
            pass


DEVICES = {"pty": PtyDevice, "unix": UnixDevice}
