#!/usr/bin/python3
"""End-to-end tests of the set-up scripts a newcomer runs first: the run
command installs only what building and running need, and package
installs wait for another package manager's lock instead of failing.

Run standalone: /usr/bin/python3 tests/e2e/test_scripts.py"""
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DPKG_LOCK = "/var/lib/dpkg/lock-frontend"


def script(*args, timeout=120):
    return subprocess.run(["bash", *args], cwd=ROOT, capture_output=True, text=True,
                          timeout=timeout)


class Scripts(unittest.TestCase):

    def test_the_run_command_installs_only_what_building_and_running_need(self):
        run = script("scripts/install-deps.sh", "--print", "--run")
        everything = script("scripts/install-deps.sh", "--print")
        self.assertEqual(run.returncode, 0, run.stderr)
        needed = set(run.stdout.split())
        self.assertTrue({"cmake", "g++", "libssl-dev"} <= needed, needed)
        for tool in ("chromium", "clang", "lintian", "libgtest-dev", "socat"):
            self.assertNotIn(tool, needed)
            self.assertIn(tool, everything.stdout.split())
        with open(os.path.join(ROOT, "scripts", "run.sh")) as f:
            self.assertIn("install-deps.sh --run", f.read())

    def test_without_an_npm_both_lists_bring_debians(self):
        # A PATH on which no npm is found; with one (Node.js's own), neither
        # list names Debian's, whose package would conflict with it.
        with tempfile.TemporaryDirectory() as bare:
            os.symlink(shutil.which("dirname"), os.path.join(bare, "dirname"))
            env = dict(os.environ, PATH=bare)
            for args in (("--print", "--run"), ("--print",)):
                r = subprocess.run(["/bin/bash", "scripts/install-deps.sh", *args], cwd=ROOT,
                                   capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("npm", r.stdout.split(), args)
        if shutil.which("npm"):
            self.assertNotIn("npm", script("scripts/install-deps.sh", "--print").stdout.split())

    def test_an_install_waits_for_a_lock_another_holds(self):
        if os.geteuid() != 0 or not os.path.exists(DPKG_LOCK):
            self.skipTest("needs root and dpkg")
        hold = 4.0
        with open(DPKG_LOCK, "r+") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as dpkg and apt take it
            started = time.monotonic()
            child = subprocess.Popen(
                ["bash", "-c", "source scripts/apt.sh && apt_get install -y -qq --no-upgrade bash"],
                cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            time.sleep(hold)
            waited = child.poll() is None
        out, err = child.communicate(timeout=120)
        self.assertTrue(waited, "apt-get did not wait for the lock: " + err)
        self.assertEqual(child.returncode, 0, err)
        self.assertGreaterEqual(time.monotonic() - started, hold)


if __name__ == "__main__":
    unittest.main()
