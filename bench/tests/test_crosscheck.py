#!/usr/bin/python3
"""Self-test of the bench's lean C++ harnesses: the cross-check
(bench/crosscheck/crosscheck.cpp) and the fan-out client
(bench/crosscheck/fanout.cpp). A relay that drops, flips or duplicates one
byte, or spoils a WebSocket frame header or upgrade answer, must make the run
fail; a faithful relay must pass. CROSSCHECK names the cross-check binary;
FANOUT the fan-out client (default: beside CROSSCHECK)."""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = [sys.executable, os.path.join(HERE, "lossy_relay.py"), "--port", "{port}"]
TOOL = os.environ.get("CROSSCHECK", os.path.join(HERE, "..", "..", "build-release", "crosscheck"))
os.environ.setdefault("FANOUT", os.path.join(os.path.dirname(os.path.abspath(TOOL)), "fanout"))
sys.path.insert(0, os.path.dirname(HERE))

from serbench import contenders, fanout  # noqa: E402
from serbench.workloads import Params, Scenario  # noqa: E402
from test_verifier import WorkdirCase  # noqa: E402
MIB = 4
AT = 3 * 1024 * 1024 + 7  # inside the last of four 1 MiB chunks


def run(mode_args, fault, device, at=AT, direction="both", timeout=60):
    argv = [*RELAY, "--device", device, "--fault", fault, "--at", str(at),
            "--direction", direction]
    r = subprocess.run([TOOL, *mode_args, "--", *argv], capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout.strip()


class ThroughputVerification(unittest.TestCase):
    def test_faithful_relay_passes(self):
        code, out = run(["throughput", str(MIB)], "none", "unix:{dev}")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"^ok mib_s [\d.]+ cpu_s_per_gib [\d.]+$")

    def test_each_fault_fails(self):
        cases = [("flip", AT, "wrong byte"), ("drop", AT, "wrong byte"),
                 ("dup", AT, "wrong byte"), ("dup", MIB * 1024 * 1024 - 1, "past the end"),
                 ("late-dup", MIB * 1024 * 1024 - 1, "past the end")]
        for fault, at, why in cases:
            with self.subTest(fault=fault, at=at):
                code, out = run(["throughput", str(MIB)], fault, "unix:{dev}", at=at)
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)


class LatencyVerification(unittest.TestCase):
    def test_faithful_relay_passes(self):
        code, out = run(["latency", "64", "50"], "none", "pty:{dev}")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"^ok p50_us [\d.]+ p99_us [\d.]+$")

    def test_corrupt_echo_fails(self):
        for fault in ("flip", "drop", "dup"):
            with self.subTest(fault=fault):
                code, out = run(["latency", "64", "50"], fault, "pty:{dev}", at=640,
                                direction="to-client")
                self.assertEqual(code, 1, out)
                self.assertRegex(out, r"^FAIL ping \d+: (echo differs|no echo within 2 s)")


class Usage(unittest.TestCase):
    def test_bad_command_line_is_refused(self):
        for args in ([], ["throughput", "4"], ["latency", "1", "--", "direct"]):
            with self.subTest(args=args):
                r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage:", r.stderr)

    def test_bad_fanout_command_line_is_refused(self):
        base = ["--port", "1", "--device-fd", "0"]
        for args in ([], base + ["--proto", "udp"], base + ["--clients", "2", "--stallers", "2"],
                     base + ["--mib", "x"], base + ["--opcode", "3"], base + ["--port"]):
            with self.subTest(args=args):
                r = subprocess.run([fanout.tool_path(), *args], capture_output=True, text=True,
                                   timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage:", r.stderr)


PEER = os.path.join(HERE, "fanout_peer.py")
FAN_MIB = 2
FAN_END = FAN_MIB * 1024 * 1024 - 1  # the last byte of the stream
FAN_AT = 1000003  # inside the first MiB, not on a read or frame boundary


class FanoutVerification(WorkdirCase):
    """The fan-out client through the bench's own measurement code, against
    fanout_peer.py: RAW, WebSocket, TLS, WebSocket over TLS and Telnet."""

    def run_peer(self, workload, clients=2, stallers=0, mib=FAN_MIB, stall=10.0, **peer):
        proto = fanout.PROTOCOLS[workload]
        argv = [sys.executable, PEER, "--port", "{port}", "--device", "{device}",
                "--proto", proto, "--cert", "{tls}/serbridge.pem"]
        for name, value in peer.items():
            argv += ["--" + name.replace("_", "-"), str(value)]
        contender = contenders.command("peer", argv, workloads=(workload,))
        params = Params(size_mib=mib, settle=0.2, timeout=20, stall=stall, seed=11,
                        workdir=self.workdir)
        return fanout.run_contender(contender, Scenario(workload, "unix", clients, stallers),
                                    params)

    def assert_fails(self, result, *words):
        self.assertFalse(result.ok, "a spoiled transfer was accepted")
        self.assertEqual(result.figures, {}, "a failed run must carry no figures")
        self.assertTrue(any(w in result.error for w in words), result.error)
        self.assertFalse(result.unsupported, result.error)

    def test_faithful_peer_passes(self):
        for workload, clients, stallers in (("slow", 4, 1), ("ws", 2, 0), ("tls", 2, 0),
                                            ("wss", 2, 0), ("telnet", 2, 0)):
            with self.subTest(workload=workload):
                r = self.run_peer(workload, clients, stallers)
                self.assertTrue(r.ok, r.error)
                self.assertEqual(r.figures["delivered_bytes"],
                                 (clients - stallers) * FAN_MIB * 1024 * 1024)
                for key in ("mib_s_total", "gap_p99_ms", "gap_max_ms", "cpu_s_per_gib"):
                    self.assertGreater(r.figures[key], 0, key)
                if workload in ("tls", "wss"):
                    self.assertRegex(r.info["cipher"], r"^TLS_")

    def test_spoiled_bytes_fail(self):
        cases = [("slow", "flip", FAN_AT, "differs"), ("slow", "drop", FAN_AT, "differs"),
                 ("slow", "dup", FAN_AT, "differs"), ("slow", "dup", FAN_END, "extra"),
                 ("slow", "late-dup", FAN_END, "extra"), ("ws", "flip", FAN_AT, "differs"),
                 ("ws", "late-dup", FAN_END, "extra"), ("tls", "flip", FAN_AT, "differs"),
                 ("tls", "dup", FAN_AT, "differs"), ("tls", "late-dup", FAN_END, "extra"),
                 ("wss", "flip", FAN_AT, "differs"), ("slow", "close", FAN_AT, "closed after"),
                 ("ws", "close", FAN_AT, "closed after"), ("telnet", "flip", FAN_AT, "differs"),
                 ("telnet", "dup", FAN_AT, "differs"), ("telnet", "late-dup", FAN_END, "extra")]
        for workload, fault, at, why in cases:
            with self.subTest(workload=workload, fault=fault, at=at):
                r = self.run_peer(workload, clients=3, stallers=1 if workload == "slow" else 0,
                                  fault=fault, at=at)
                self.assert_fails(r, why)

    def test_spoiled_frame_headers_fail(self):
        for fault in ("rsv", "mask", "nofin", "text", "short", "wide"):
            with self.subTest(fault=fault):
                self.assert_fails(self.run_peer("ws", fault=fault, at=FAN_AT), "bad frame header")

    def test_an_undoubled_iac_fails(self):
        # The client takes IAC and the byte behind it as a command: a byte is
        # missing, or a subnegotiation swallows the rest.
        r = self.run_peer("telnet", fault="lone-iac", at=FAN_AT, stall=1.0)
        self.assert_fails(r, "differs", "no data for 1 s", "timed out")

    def test_missing_last_byte_stalls(self):
        started = time.monotonic()
        r = self.run_peer("ws", fault="drop", at=FAN_END, stall=1.0)
        self.assert_fails(r, "no data for 1 s")
        self.assertLess(time.monotonic() - started, 10, "stall not detected")

    def test_spoiled_upgrade_answer_fails(self):
        for answer, why in (("bad-accept", "Sec-WebSocket-Accept"), ("not-101", "want 101")):
            with self.subTest(answer=answer):
                self.assert_fails(self.run_peer("ws", answer=answer), why)

    def test_non_http_answer_is_not_supported(self):
        r = self.run_peer("ws", answer="junk")
        self.assertFalse(r.ok)
        self.assertTrue(r.unsupported, r.error)
        self.assertIn("not supported", r.error)

    def test_pause_shows_as_longest_gap(self):
        r = self.run_peer("slow", clients=3, stallers=1, pause_at=FAN_AT, pause_ms=400)
        self.assertTrue(r.ok, r.error)
        # bytes sent just before the pause may still arrive a little into it
        self.assertGreaterEqual(r.figures["gap_max_ms"], 360)
        self.assertGreaterEqual(r.figures["gap_p99_ms"], 360)

    def test_ended_staller_is_no_failure(self):
        # the staller's buffers are full long before the pause; during the
        # pause it alone has bytes waiting, and the peer ends it
        r = self.run_peer("slow", clients=3, stallers=1, mib=8, stall_end=0.3,
                          pause_at=7 << 20, pause_ms=1000)
        self.assertTrue(r.ok, r.error)
        self.assertEqual(r.figures["stallers_ended"], 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
