#!/usr/bin/python3
"""Self-test of the cross-check harness (bench/crosscheck/crosscheck.cpp): a
relay that drops, flips or duplicates one byte must make the run fail, a
faithful relay must pass. CROSSCHECK names the harness binary."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = [sys.executable, os.path.join(HERE, "lossy_relay.py"), "--port", "{port}"]
TOOL = os.environ.get("CROSSCHECK", os.path.join(HERE, "..", "..", "build-release", "crosscheck"))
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
