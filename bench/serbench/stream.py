"""Seeded pseudo-random data streams and their byte-by-byte verification.

A StreamChecker is fed whatever a receiver reads and fails on the first byte
that differs from the expected stream, on any byte past its end, or on EOF
before the end.  A result only counts when every checker is complete and
clean.
"""
import hashlib

_cache = {}
_CACHE_ENTRIES = 2


def make_stream(seed, size):
    """Deterministic pseudo-random bytes (SHAKE-128 of the seed), cached."""
    key = (seed, size)
    if key not in _cache:
        while len(_cache) >= _CACHE_ENTRIES:
            del _cache[next(iter(_cache))]
        _cache[key] = hashlib.shake_128(b"serbench-%d" % seed).digest(size)
    return _cache[key]


class StreamChecker:
    """Verifies that a receiver gets exactly `expected`, in order."""

    def __init__(self, expected, name="receiver"):
        self.expected = expected
        self.name = name
        self.offset = 0
        self.error = None
        self.done_at = None  # time.perf_counter() when the last byte arrived

    @property
    def complete(self):
        return self.error is None and self.offset == len(self.expected)

    def feed(self, data, now=None):
        """Check a chunk (bytes-like); returns False once an error is found."""
        if self.error is not None:
            return False
        n = len(data)
        end = self.offset + n
        if end > len(self.expected):
            self.error = (f"{self.name}: {end - len(self.expected)} extra byte(s) "
                          f"past the end of the {len(self.expected)}-byte stream")
            return False
        if not self.expected.startswith(data, self.offset):
            bad = self.offset + _first_difference(self.expected, self.offset, data)
            self.error = (f"{self.name}: byte {bad} differs "
                          f"(got 0x{data[bad - self.offset]:02x}, "
                          f"want 0x{self.expected[bad]:02x})")
            return False
        self.offset = end
        if self.offset == len(self.expected):
            self.done_at = now
        return True

    def fail_eof(self):
        if self.error is None and not self.complete:
            self.error = (f"{self.name}: connection closed after {self.offset} "
                          f"of {len(self.expected)} bytes")

    def fail_timeout(self):
        if self.error is None and not self.complete:
            self.error = (f"{self.name}: timed out after {self.offset} "
                          f"of {len(self.expected)} bytes")


def _first_difference(expected, offset, data):
    for i in range(len(data)):
        if expected[offset + i] != data[i]:
            return i
    return len(data)
