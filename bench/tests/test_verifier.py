#!/usr/bin/python3
"""Self-test of the benchmark's verification: a relay that drops, flips or
duplicates one byte must make the measurement fail; a faithful relay must
pass.  Uses only local sockets and ptys (no socat/ser2net needed).

run: /usr/bin/python3 bench/tests/test_verifier.py   (exit code != 0 on failure)"""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from serbench import contenders, report, workloads  # noqa: E402
from serbench.stream import StreamChecker, make_stream  # noqa: E402
from serbench.workloads import Params, Result, Scenario  # noqa: E402

RELAY = os.path.join(HERE, "lossy_relay.py")
SIZE_MIB = 1
SIZE = SIZE_MIB << 20


def relay(fault, at=4242, direction="both"):
    return contenders.command(
        f"relay-{fault}",
        [sys.executable, RELAY, "--port", "{port}", "--device", "{kind}:{device}",
         "--fault", fault, "--at", str(at), "--direction", direction], max_clients=1)


class RelayTests(unittest.TestCase):
    """End to end through the real workload code with a faulty contender."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="serbench-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def params(self, **kw):
        base = dict(size_mib=SIZE_MIB, settle=0.1, timeout=3.0, pings=200,
                    warmup=10, seed=7, workdir=self.workdir)
        base.update(kw)
        return Params(**base)

    def run_relay(self, fault, workload, device, at=4242, direction="both", **kw):
        return workloads.run_contender(relay(fault, at, direction),
                                       Scenario(workload, device), self.params(**kw))

    def assert_fails(self, result, *words):
        self.assertFalse(result.ok, "a corrupted transfer was accepted")
        self.assertEqual(result.figures, {}, "a failed run must carry no figures")
        self.assertTrue(any(w in result.error for w in words), result.error)

    def test_faithful_relay_passes_every_workload(self):
        for workload in ("W1", "W2", "W3"):
            for device in ("unix", "pty"):
                with self.subTest(workload=workload, device=device):
                    r = self.run_relay("none", workload, device)
                    self.assertTrue(r.ok, r.error)

    def test_flipped_byte_is_rejected(self):
        for workload, device in (("W1", "unix"), ("W1", "pty"), ("W2", "pty")):
            with self.subTest(workload=workload, device=device):
                self.assert_fails(self.run_relay("flip", workload, device), "differs")

    def test_dropped_byte_is_rejected(self):
        for workload, device in (("W1", "unix"), ("W2", "unix")):
            with self.subTest(workload=workload, device=device):
                self.assert_fails(self.run_relay("drop", workload, device), "differs")

    def test_duplicated_byte_is_rejected(self):
        for workload, device in (("W1", "pty"), ("W2", "unix")):
            with self.subTest(workload=workload, device=device):
                self.assert_fails(self.run_relay("dup", workload, device), "differs")

    def test_duplicated_last_byte_is_rejected(self):
        self.assert_fails(self.run_relay("dup", "W1", "unix", at=SIZE - 1), "extra")

    def test_late_extra_byte_is_rejected(self):
        # arrives after the stream is complete: only the watch for extra
        # bytes after completion can catch it
        for workload in ("W1", "W2"):
            with self.subTest(workload=workload):
                r = self.run_relay("late-dup", workload, "pty", at=SIZE - 1)
                self.assert_fails(r, "extra")

    def test_dropped_last_byte_times_out(self):
        started = time.monotonic()
        r = self.run_relay("drop", "W2", "unix", at=SIZE - 1, timeout=1.5)
        self.assert_fails(r, "timed out")
        self.assertLess(time.monotonic() - started, 10, "measurement not bounded")

    def test_stalled_transfer_fails_early(self):
        started = time.monotonic()
        r = self.run_relay("drop", "W1", "pty", at=SIZE - 1, timeout=30, stall=1.0)
        self.assert_fails(r, "no data for 1 s")
        self.assertLess(time.monotonic() - started, 8, "stall not detected")

    def test_latency_echo_corruption_is_rejected(self):
        # one direction only: the same flip on the way there and back would
        # cancel out.  A flip fails the compare, a dup leaves an extra byte.
        for fault, direction in (("flip", "to-client"), ("flip", "to-device"),
                                 ("dup", "to-client"), ("drop", "to-device")):
            with self.subTest(fault=fault, direction=direction):
                r = self.run_relay(fault, "W3", "unix", at=100, direction=direction)
                self.assert_fails(r, "differs", "extra", "no echo")

    def test_contender_that_never_listens_fails_to_start(self):
        never = contenders.command("sleeper", [sys.executable, "-c", "import time; time.sleep(30)"])
        contenders.READY_TIMEOUT, saved = 1.0, contenders.READY_TIMEOUT
        try:
            r = workloads.run_contender(never, Scenario("W1", "unix"), self.params())
        finally:
            contenders.READY_TIMEOUT = saved
        self.assert_fails(r, "not ready")


class CheckerTests(unittest.TestCase):
    """The byte-by-byte checker on its own."""

    def setUp(self):
        self.data = make_stream(3, 100000)

    def feed_all(self, received, chunk=4096):
        c = StreamChecker(self.data)
        for i in range(0, len(received), chunk):
            if not c.feed(memoryview(received)[i:i + chunk]):
                break
        return c

    def test_exact_stream_is_complete(self):
        self.assertTrue(self.feed_all(self.data).complete)

    def test_each_fault_is_caught(self):
        d, i = self.data, 5000
        faults = {"flip": d[:i] + bytes([d[i] ^ 0x80]) + d[i + 1:],
                  "drop": d[:i] + d[i + 1:], "dup": d[:i + 1] + d[i:],
                  "extra": d + b"\0"}
        for name, received in faults.items():
            with self.subTest(fault=name):
                c = self.feed_all(received)
                self.assertFalse(c.complete)
                self.assertIsNotNone(c.error)

    def test_short_stream_is_incomplete(self):
        c = self.feed_all(self.data[:-1])
        c.fail_eof()
        self.assertFalse(c.complete)
        self.assertIn("closed after 99999", c.error)

    def test_streams_depend_on_seed(self):
        self.assertNotEqual(make_stream(1, 64), make_stream(2, 64))
        self.assertEqual(make_stream(1, 64), make_stream(1, 64))


class ReportTests(unittest.TestCase):
    """A failed round of the bridge must turn its targets into FAIL."""

    def summaries(self, bridge_results):
        ok = lambda v: Result(True, figures={"mib_s_total": v, "cpu_s_per_gib": 1.0})
        return report.summarize({"W1 unix K=1": {
            "serbridge": bridge_results,
            "socat-b64k": [ok(100.0), ok(100.0), ok(100.0)]}})

    def evaluate(self, bridge_results):
        target = report.default_targets()[0]
        return target.evaluate(self.summaries(bridge_results))[0]

    def test_target_passes_on_good_figures(self):
        good = [Result(True, figures={"mib_s_total": 130.0, "cpu_s_per_gib": 0.9})] * 3
        self.assertEqual(self.evaluate(good), "PASS")

    def test_target_fails_when_slower(self):
        slow = [Result(True, figures={"mib_s_total": 110.0, "cpu_s_per_gib": 0.9})] * 3
        self.assertEqual(self.evaluate(slow), "FAIL")

    def test_target_fails_on_any_failed_round(self):
        mixed = [Result(True, figures={"mib_s_total": 500.0, "cpu_s_per_gib": 0.5})] * 2
        mixed.append(Result(False, error="client 3: byte 12 differs"))
        self.assertEqual(self.evaluate(mixed), "FAIL")


if __name__ == "__main__":
    unittest.main(verbosity=2)
