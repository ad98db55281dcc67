#!/usr/bin/python3
"""Self-test of the benchmark's verification: a relay that drops, flips or
duplicates one byte must make the measurement fail; a faithful relay must
pass.  Uses only local sockets and ptys (no socat/ser2net needed).

run: /usr/bin/python3 bench/tests/test_verifier.py   (exit code != 0 on failure)"""
import os
import shutil
import ssl
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import bench  # noqa: E402
from serbench import contenders, fanout, report, workloads  # noqa: E402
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


class WorkdirCase(unittest.TestCase):
    """Tests whose contenders keep their logs (and certificate) in a
    temporary directory of the class."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="serbench-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)


class RelayTests(WorkdirCase):
    """End to end through the real workload code with a faulty contender."""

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


class FanoutReportTests(unittest.TestCase):
    """How the lean client's lines become Results, and Results targets."""

    def test_client_lines(self):
        ok = fanout.parse_line("ok seconds 0.5 mib_s_total 2048 delivered_bytes 1024 "
                               "cipher TLS_AES_256_GCM_SHA384 tls_version TLSv1.3\n")
        self.assertTrue(ok.ok)
        self.assertEqual(ok.figures, {"seconds": 0.5, "mib_s_total": 2048.0,
                                      "delivered_bytes": 1024.0})
        self.assertEqual(ok.info, {"cipher": "TLS_AES_256_GCM_SHA384", "tls_version": "TLSv1.3"})
        cases = [("FAIL client 3: byte 12 differs (got 0x01, want 0x00)\n", 1,
                  "client 3: byte 12 differs", False),
                 ("UNSUPPORTED client 1: no answer to the WebSocket upgrade\n", 3,
                  "not supported: client 1: no answer", True),
                 ("", 2, "usage: fanout", False),
                 ("ok seconds\n", 0, "no result", False),
                 ("ok seconds fast\n", 0, "unreadable", False)]
        for line, code, words, unsupported in cases:
            with self.subTest(line=line):
                r = fanout.parse_line(line, "usage: fanout --port P", code)
                self.assertFalse(r.ok)
                self.assertEqual(r.figures, {})
                self.assertIn(words, r.error)
                self.assertEqual(r.unsupported, unsupported)

    def summaries(self, raw, stalled, stalled_ok=True):
        ok = lambda v: Result(True, figures={"mib_s_total": v})
        bad = Result(False, error="client 2: stalled")
        return report.summarize({
            "slow unix K=31 stallers=0": {"serbridge": [ok(raw)] * 3},
            "slow unix K=31 stallers=1": {"serbridge": [ok(stalled)] * 3 if stalled_ok
                                          else [ok(stalled), bad]}})

    def evaluate(self, summaries):
        target = next(t for t in report.fanout_targets()
                      if t.scenario_key == "slow unix K=31 stallers=1")
        return target.evaluate(summaries)

    def test_slow_target_compares_with_the_same_run(self):
        cases = [(1000.0, 950.0, True, "PASS"), (1000.0, 850.0, True, "FAIL"),
                 (1000.0, 950.0, False, "FAIL")]
        for raw, stalled, stalled_ok, want in cases:
            with self.subTest(raw=raw, stalled=stalled, stalled_ok=stalled_ok):
                self.assertEqual(self.evaluate(self.summaries(raw, stalled, stalled_ok))[0], want)

    def test_target_without_its_reference_is_not_applicable(self):
        sums = self.summaries(1000.0, 950.0)
        del sums["slow unix K=31 stallers=0"]
        self.assertEqual(self.evaluate(sums)[0], "N/A")

    def test_unsupported_bridge_fails_its_target_and_says_why(self):
        why = "not supported: client 1: no answer to the WebSocket upgrade"
        sums = report.summarize({"ws unix K=1": {
            "serbridge": [Result(False, error=why, unsupported=True)],
            "websockify": [Result(True, figures={"mib_s_total": 100.0})]}})
        target = next(t for t in report.fanout_targets() if t.scenario_key == "ws unix K=1")
        status, text = target.evaluate(sums)
        self.assertEqual(status, "FAIL")
        self.assertIn(why, text)

    def test_slow_table_shows_gaps_and_tls_table_its_cipher(self):
        slow = report.summarize({"s": {"serbridge": [Result(True, figures={
            "mib_s_total": 900.0, "gap_p99_ms": 12.0, "gap_max_ms": 15.0,
            "stallers_ended": 1.0})]}})["s"]
        text = "\n".join(report.scenario_table("t", slow, "slow"))
        self.assertIn("longest gap p99 ms | longest gap max ms | stallers ended", text)
        self.assertIn("| 12.0 | 15.0 | 1 |", text)
        tls = report.summarize({"tls unix K=1": {"serbridge": [Result(
            True, figures={"mib_s_total": 500.0}, info={"cipher": "TLS_AES_256_GCM_SHA384"})]}})
        text = "\n".join(report.scenario_table("t", tls["tls unix K=1"], "tls"))
        self.assertIn("serbridge: cipher TLS_AES_256_GCM_SHA384", text)

    def test_tls_ceiling_from_openssl_speed(self):
        self.assertEqual(fanout.evp_cipher("TLS_CHACHA20_POLY1305_SHA256"), "chacha20-poly1305")
        self.assertEqual(fanout.evp_cipher("ECDHE-RSA-AES256-GCM-SHA384"), "aes-256-gcm")
        self.assertEqual(fanout.evp_cipher("TLS_AES_128_GCM_SHA256"), "aes-128-gcm")
        self.assertIsNone(fanout.evp_cipher("TLS_AES_128_CCM_SHA256"))
        evp, rate = fanout.cipher_ceiling("TLS_AES_256_GCM_SHA384", seconds=1)
        self.assertEqual(evp, "aes-256-gcm")
        self.assertGreater(rate, 10)  # MiB/s on one core: any machine does more
        sums = report.summarize({"tls unix K=1": {"serbridge": [Result(
            True, figures={"mib_s_total": rate / 4}, info={"cipher": "TLS_AES_256_GCM_SHA384"})]}})
        lines = report.tls_ceiling(sums, lambda suite: (evp, rate))
        self.assertIn("= 25% of aes-256-gcm on one core", "\n".join(lines))


class FanoutSetupTests(unittest.TestCase):
    """Scenario choice and the start-up checks of the lean client's workloads."""

    def test_reference_scenario_joins_its_user(self):
        args = bench.parse_args(["--only", "ws"])
        keys = [sc.key for sc in bench.select_scenarios(args)]
        self.assertEqual(keys, ["slow unix K=31 stallers=0", "ws unix K=1", "ws unix K=31"])
        args = bench.parse_args(["--quick", "--only", "W3,slow unix K=31 stallers=1"])
        keys = [sc.key for sc in bench.select_scenarios(args)]
        self.assertEqual(keys, ["W3 pty K=1", "slow unix K=31 stallers=0",
                                "slow unix K=31 stallers=1"])

    def test_workloads_pick_their_contenders(self):
        peers = {c.name: c for c in contenders.peers()}
        bridge = contenders.bridge("/bin/true")
        cases = [(bridge, "ws", 31, True), (bridge, "tls", 1, True),
                 (peers["websockify"], "ws", 1, True), (peers["websockify"], "ws", 31, False),
                 (peers["socat-tls"], "tls", 31, False), (peers["ser2net-tls"], "tls", 1, False),
                 (peers["ser2net-tls"], "tls", 31, True), (peers["ser2net-tuned"], "slow", 31, True),
                 (peers["ser2net"], "slow", 31, False), (peers["socat"], "ws", 1, False)]
        for contender, workload, clients, want in cases:
            with self.subTest(contender=contender.name, workload=workload, clients=clients):
                self.assertEqual(contender.supports("unix", clients, workload), want)

    def test_start_up_line_tells_what_is_served(self):
        bridge = contenders.bridge("/bin/true")
        cases = [("RAW TLS WS WSS", "tls", None), ("RAW WS", "ws", None),
                 ("RAW", "tls", "names no TLS"), ("RAW TLS", "ws", "names no WS"),
                 ("RAW", "slow", None)]
        for served, workload, want in cases:
            with self.subTest(served=served, workload=workload):
                lines = [":: page size   2 MB\n",
                         f":: bind(0.0.0.0:4001)  {served}  max connections: 31\n"]
                missing = bridge.lacks(lines, workload)
                if want is None:
                    self.assertIsNone(missing)
                else:
                    self.assertIn(want, missing)

    def test_test_certificate_serves_tls(self):
        workdir = tempfile.mkdtemp(prefix="serbench-test-")
        try:
            path = contenders.tls_dir(workdir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(path, contenders.CERT_FILE))
            context.load_cert_chain(os.path.join(path, "cert.pem"), os.path.join(path, "key.pem"))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
