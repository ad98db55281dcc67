#!/usr/bin/python3
"""End-to-end test of the installation: builds the Debian package with CPack
from the build folder of the binary under test, checks its control fields and
contents and runs lintian on it, unpacks it into a temporary root with
dpkg-deb -x, and runs what it holds: the binary's usage text, the man page
through groff, mandoc and man, the systemd unit through systemd-analyze, the
udev example, and the unit's command line (ExecStart with its instance file)
run by hand under the temporary root against a pseudo-terminal, up to the
unplug of that terminal.

Run standalone: /usr/bin/python3 tests/e2e/test_package.py
(BRIDGE = path of the binary in its build folder, default ../../build/serbridge)."""
import fnmatch
import gzip
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge import BRIDGE, Pty, connect, free_port, recv_exactly, sees_end, wait_until  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.abspath(BRIDGE))
UNIT = "usr/lib/systemd/system/serbridge@.service"
MAN = "usr/share/man/man1/serbridge.1.gz"
DOC = "usr/share/doc/serbridge/"
UDEV_RULE = DOC + "90-serbridge.rules"
EXAMPLE_CONF = DOC + "examples/ttyUSB0.conf"
# Every file the package may hold, with its mode; nothing else.
FILES = {
    "usr/bin/serbridge": 0o755,
    MAN: 0o644,
    UNIT: 0o644,
    DOC + "copyright": 0o644,
    DOC + "changelog.gz": 0o644,
    UDEV_RULE: 0o644,
    EXAMPLE_CONF: 0o644,
}
# lintian warnings that stay, each for a reason given in the report of the
# packaging: the unit is wanted by its own device, on purpose.
EXPECTED_WARNINGS = {"systemd-service-file-refers-to-unusual-wantedby-target"}
# The highest systemd-analyze security exposure accepted (the unit has 1.6).
MAX_EXPOSURE = 2.0
MiB = 1 << 20
LARGE_PAGE = 2 * MiB
CAP_IPC_LOCK = 14


def run(cmd, timeout=120, **kw):
    """Runs a command to its end; returns the completed process."""
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def tool(name):
    path = shutil.which(name)
    if not path:
        raise AssertionError(f"{name} is missing: install the package that provides it")
    return path


def cmake_cache(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} not in {BUILD}/CMakeCache.txt")


def escape(path):
    """systemd's name for a path: systemd-escape --path."""
    return run([tool("systemd-escape"), "--path", path]).stdout.strip()


def unescape(name):
    return run([tool("systemd-escape"), "--unescape", name]).stdout.strip()


# ---- unit files, environment files and command lines, as systemd reads them

def read_unit(text):
    """{section: [(key, value), ...]}, with continuation lines joined."""
    sections, current, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def unit_value(unit, section, key):
    """The last value of a key (a later assignment wins), or None."""
    values = [v for k, v in unit.get(section, []) if k == key]
    return values[-1] if values else None


def specifiers(value, instance):
    """Expands the specifiers the unit may use; any other one is an error
    of the test's reading, so it fails the test."""
    table = {"i": instance, "I": unescape(instance), "S": "/var/lib", "t": "/run", "%": "%"}

    def one(m):
        if m.group(1) not in table:
            raise AssertionError(f"specifier %{m.group(1)} is not handled by this test")
        return table[m.group(1)]
    return re.sub(r"%(.)", one, value)


def read_environment_file(text):
    """KEY=VALUE lines; # and ; comments; values in double or single quotes
    lose them (a backslash escapes the next character inside double quotes)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        elif len(value) >= 2 and value[0] == value[-1] == "'":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def command_line(exec_start, env):
    """The argument vector of an ExecStart line: $NAME becomes the words of
    the variable (split at blanks), ${NAME} one word."""
    argv = []
    for word in shlex.split(exec_start):
        m = re.fullmatch(r"\$(\w+)", word)
        if m:
            argv += env.get(m.group(1), "").split()
            continue
        argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


def in_root(root, path):
    """A path of the installed system, moved into the test root: /usr, /etc
    and /var live there; /dev stays the real one."""
    if path.startswith(("/usr/", "/etc/", "/var/")):
        return os.path.join(root, path.lstrip("/"))
    return path


def size_suffixed(text):
    """systemd's sizes: a number with K, M, G (base 1024) or none."""
    m = re.fullmatch(r"(\d+)([KMG]?)", text)
    assert m, f"size {text!r}"
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|min)?", text)
    assert m, f"time span {text!r}"
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


# ---- the memory the bridge locks, as the unit's comment derives it

def round_up(n, unit):
    return -(-n // unit) * unit


def lock_need(packet_length, connections, udp):
    """Bytes of the buffer block plus the output queues (2 MiB large pages)."""
    if packet_length == 0 or packet_length > LARGE_PAGE:
        packet_length = 65536
    if udp:
        read_size, slice_ = min(packet_length, 65507), 65536
    else:
        read_size, slice_ = packet_length, round_up(packet_length, 4096)
    block = 2 * round_up(slice_ * (connections + 1), LARGE_PAGE)
    queue = min(max(64 * read_size, MiB), 16 * MiB)
    return block, connections * queue


def huge_page_size():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Hugepagesize:"):
                return int(line.split()[1]) * 1024
    return LARGE_PAGE


def has_capability(bit):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> bit & 1)
    return False


def vm_locked(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmLck:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmLck line")


class Started:
    """A process with stdout and stderr going to files, which can be read
    while it runs."""

    def __init__(self, argv, folder, **popen):
        self.out_path = os.path.join(folder, "stdout")
        self.err_path = os.path.join(folder, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, **popen)

    def text(self):
        with open(self.out_path, "rb") as f:
            out = f.read().decode(errors="replace")
        with open(self.err_path, "rb") as f:
            return out + f.read().decode(errors="replace")

    def wait_for(self, text, timeout=10.0):
        return wait_until(lambda: text in self.text() or self.proc.poll() is not None,
                          timeout) and text in self.text()

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


# ---- the package, built once for all the tests below

class Fixture:
    tmp = deb = root = None


def setUpModule():
    assert os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")), \
        f"{BUILD} is not a configured build folder (no CPackConfig.cmake)"
    Fixture.tmp = tempfile.mkdtemp(prefix="serbridge-pkg-")
    cpack = os.path.join(os.path.dirname(cmake_cache("CMAKE_COMMAND")), "cpack")
    out = os.path.join(Fixture.tmp, "out")
    r = run([cpack, "-G", "DEB", "-B", out], timeout=600, cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    Fixture.deb = os.path.join(out, debs[0])
    Fixture.root = os.path.join(Fixture.tmp, "root")
    r = run([tool("dpkg-deb"), "-x", Fixture.deb, Fixture.root])
    assert r.returncode == 0, r.stderr


def tearDownModule():
    if Fixture.tmp:
        shutil.rmtree(Fixture.tmp, True)


class PackageCase(unittest.TestCase):

    def path(self, rel):
        return os.path.join(Fixture.root, rel)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def unit(self):
        return read_unit(self.read(UNIT))

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="serbridge-pkg-", dir=Fixture.tmp)
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def pty(self):
        p = Pty()
        self.addCleanup(p.close)
        return p

    def start(self, argv, **popen):
        s = Started(argv, self.tempdir(), **popen)
        self.addCleanup(s.stop)
        return s


class Package(PackageCase):

    def test_control_fields(self):
        r = run([tool("dpkg-deb"), "-f", Fixture.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        fields = dict(re.findall(r"^(\S+): (.*)$", r.stdout, re.M))
        arch = run([tool("dpkg"), "--print-architecture"]).stdout.strip()
        self.assertEqual(fields["Package"], "serbridge")
        self.assertEqual(fields["Architecture"], arch)
        self.assertEqual(os.path.basename(Fixture.deb),
                         f"serbridge_{fields['Version']}_{arch}.deb")
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertTrue({"libc6", "libssl3"} <= depends, fields["Depends"])
        with gzip.open(self.path(DOC + "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertTrue(first.startswith(f"serbridge ({fields['Version']}) "), first)

    def test_contents_are_the_package_files_only(self):
        r = run([tool("dpkg-deb"), "-c", Fixture.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        files, dirs = {}, set()
        for line in r.stdout.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            name = name[2:] if name.startswith("./") else name
            if mode[0] == "d":
                self.assertEqual(mode, "drwxr-xr-x", line)
                dirs.add(name.rstrip("/"))
            else:
                self.assertEqual(mode[0], "-", line)
                files[name] = mode
        self.assertEqual(set(files), set(FILES))
        for name, mode in FILES.items():
            self.assertEqual(files[name], stat_text(mode), name)
        parents = {os.path.dirname(f) for f in FILES}
        parents |= {p for d in set(parents) for p in ancestors(d)}
        self.assertEqual(dirs - {""}, parents)

    def test_lintian_finds_no_error(self):
        r = run([tool("lintian"), "--tag-display-limit", "0", Fixture.deb], timeout=300)
        tags = re.findall(r"^([EWI]): serbridge[^:]*: (\S+)", r.stdout, re.M)
        errors = [t for level, t in tags if level == "E"]
        warnings = {t for level, t in tags if level == "W"}
        self.assertEqual(errors, [], r.stdout)
        self.assertEqual(warnings, EXPECTED_WARNINGS, r.stdout)

    def test_unpacked_binary_prints_its_usage(self):
        r = run([self.path("usr/bin/serbridge")], timeout=10)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("::usage::", r.stdout)
        self.assertIn("\t[-f /dev/ttyS0|-f /dev/ttyUSB0|-f /dev/ttyACM0]\n", r.stdout)


def stat_text(mode):
    bits = "rwxrwxrwx"
    return "-" + "".join(b if mode >> (8 - i) & 1 else "-" for i, b in enumerate(bits))


def ancestors(d):
    while d:
        d = os.path.dirname(d)
        if d:
            yield d


class ManPage(PackageCase):

    def page(self):
        d = self.tempdir()
        path = os.path.join(d, "serbridge.1")
        with gzip.open(self.path(MAN), "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        return path

    def render(self, width=250):
        env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8")
        r = run([tool("man"), "--warnings=w", "-l", self.path(MAN)], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "", "man -l warned")
        return r.stdout.replace("\u2212", "-").replace("\u2010", "-")

    def test_checkers_are_silent(self):
        page = self.page()
        checks = [
            [tool("groff"), "-ww", "-z", "-man", page],
            [tool("mandoc"), "-T", "lint", "-W", "style", page],
        ]
        for cmd in checks:
            with self.subTest(checker=os.path.basename(cmd[0])):
                r = run(cmd)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        r = run([tool("lexgrog"), page])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('"serbridge - ', r.stdout)

    def test_sections_are_there(self):
        text = self.render()
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "LINUX NAMES", "TLS",
                        "MEMORY", "MESSAGES", "EXIT STATUS", "SIGNALS", "ENVIRONMENT",
                        "FILES", "SERVICE", "EXAMPLES", "SEE ALSO"]:
            with self.subTest(section=section):
                self.assertRegex(text, rf"(?m)^{section}$")

    def test_every_option_is_described(self):
        """The short options of the usage text and the options of the README's
        table all appear in the page."""
        text = self.render()
        usage = run([self.path("usr/bin/serbridge")], timeout=10).stdout
        shorts = set(re.findall(r"(?<![\w-])-([A-Za-z])\b", usage))
        self.assertGreater(len(shorts), 20, usage)
        with open(os.path.join(SOURCE, "README.md")) as f:
            table = [line for line in f if line.startswith("| `-")]
        longs = set()
        for row in table:
            for span in re.findall(r"`([^`]*)`", row.split("|")[1]):
                longs |= set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", span))
        self.assertGreater(len(longs), 20, table)
        words = set(re.findall(r"(?<![\w-])(--?[\w-]+)", text))
        for option in sorted({"-" + s for s in shorts} | longs):
            with self.subTest(option=option):
                self.assertIn(option, words)

    def test_names_the_service_files_and_the_certificates(self):
        text = self.render()
        unit = self.unit()
        conf = specifiers(unit_value(unit, "Service", "EnvironmentFile"), "name")
        state = specifiers(unit_value(unit, "Service", "WorkingDirectory"), "name")
        for name in ["/" + UNIT, "/" + UDEV_RULE, "/" + EXAMPLE_CONF, conf, state + "/",
                     "serbridge.pem", "serbridge2.pem", "SERBRIDGE_ARGS", "SIGINT", "SIGTERM",
                     "/dev/ttyUSB0", "$XDG_RUNTIME_DIR", ":: ", "!! ", "^ERROR:"]:
            with self.subTest(name=name):
                self.assertIn(name, text)


class Unit(PackageCase):

    def instance_copy(self, instance):
        """The unit as an instance file, its binary moved into the test root,
        so that systemd-analyze finds what it names."""
        d = self.tempdir()
        text = self.read(UNIT).replace("ExecStart=/usr/bin/serbridge",
                                       "ExecStart=" + self.path("usr/bin/serbridge"))
        self.assertNotEqual(text, self.read(UNIT), "ExecStart does not name /usr/bin/serbridge")
        path = os.path.join(d, f"serbridge@{instance}.service")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_systemd_analyze_verify_accepts_it(self):
        env = dict(os.environ, MANPATH=self.path("usr/share/man"))
        for name in ["ttyUSB0", escape("serial/by-id/usb-FTDI_A50285BI-if00-port0")]:
            with self.subTest(instance=name):
                r = run([tool("systemd-analyze"), "verify", self.instance_copy(name)], env=env)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_security_exposure(self):
        r = run([tool("systemd-analyze"), "security", "--offline=true", "--no-pager",
                 self.instance_copy("ttyUSB0")])
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
        self.assertTrue(m, r.stdout + r.stderr)
        print(f"\nsystemd-analyze security: {m.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, r.stdout)

    def test_bound_to_its_device_and_restarts_without_a_loop(self):
        """An unplug stops the instance through its device unit; any other
        end restarts it after a delay, and a start limit ends a series of
        quick ends before the delay alone could."""
        unit = self.unit()
        self.assertEqual(unit_value(unit, "Unit", "BindsTo"), "dev-%i.device")
        self.assertIn("dev-%i.device", unit_value(unit, "Unit", "After").split())
        self.assertEqual(unit_value(unit, "Install", "WantedBy"), "dev-%i.device")
        self.assertEqual(unit_value(unit, "Service", "Restart"), "always")
        delay = seconds(unit_value(unit, "Service", "RestartSec"))
        interval = seconds(unit_value(unit, "Unit", "StartLimitIntervalSec"))
        burst = int(unit_value(unit, "Unit", "StartLimitBurst"))
        self.assertGreaterEqual(delay, 1)
        self.assertLess(burst * delay, interval, "the start limit can never be reached")
        # the device unit of an instance is the one systemd makes for its path
        for path in ["/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"]:
            with self.subTest(device=path):
                instance = escape(path[len("/dev/"):])
                self.assertEqual(specifiers("dev-%i.device", instance),
                                 escape(path) + ".device")
                self.assertEqual(specifiers("/dev/%I", instance), path)

    def test_serves_only_its_device_as_an_unprivileged_user(self):
        unit = self.unit()
        service = dict(unit["Service"])
        self.assertEqual(service["DynamicUser"], "yes")
        self.assertEqual(service["SupplementaryGroups"], "dialout")
        self.assertEqual(service["DevicePolicy"], "closed")
        self.assertEqual(service["DeviceAllow"], "/dev/%I rw")
        self.assertTrue(service["ExecStart"].endswith(" -f /dev/%I"), service["ExecStart"])
        self.assertEqual(unit_value(unit, "Unit", "ConditionPathExists"),
                         service["EnvironmentFile"])
        for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                           ("PrivateTmp", "yes")]:
            with self.subTest(key=key):
                self.assertEqual(service[key], value)

    def test_memlock_limit_holds_every_configuration(self):
        limit = size_suffixed(unit_value(self.unit(), "Service", "LimitMEMLOCK"))
        lengths = [0, 1, 1472, 4096, 4097, 65507, 65536, 65537, 1 << 20, LARGE_PAGE,
                   LARGE_PAGE + 1]
        need = max(sum(lock_need(L, c, udp)) for L in lengths for c in range(1, 32)
                   for udp in (False, True))
        self.assertEqual(need, 624 * MiB)
        self.assertEqual(sum(lock_need(0, 31, False)), 128 * MiB)
        self.assertGreaterEqual(limit, need)

    def test_lock_need_is_what_the_bridge_locks(self):
        """The block and the queues are locked together exactly when the
        limit holds both; 4 KiB less and the queues stay unlocked."""
        if huge_page_size() != LARGE_PAGE:
            self.skipTest("the sizes are for 2 MiB large pages")
        if cmake_cache("SANITIZE"):
            self.skipTest("a sanitizer's runtime turns mlock into a no-op")
        prefix = []
        if has_capability(CAP_IPC_LOCK):
            # with the right to lock, the limit does not count
            prefix = [tool("setpriv"), "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"]
        hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
        cases = [(["-c", "1", "-L", "4096"], 4096, 1, False),
                 (["-c", "2", "-L", "4096"], 4096, 2, False),
                 (["-c", "1", "-L", "32768"], 32768, 1, False),
                 (["-u"], 1472, 1, True)]
        tried = 0
        for args, length, connections, udp in cases:
            block, queues = lock_need(length, connections, udp)
            if hard != resource.RLIM_INFINITY and block + queues > hard:
                continue
            tried += 1
            for limit, locked in [(block + queues, block + queues), (block + queues - 4096, block)]:
                with self.subTest(args=args, limit=limit):
                    self.assertEqual(self.locked_under(prefix, args, limit), locked)
        if not tried:
            self.skipTest(f"the memlock hard limit {hard} holds none of the cases")

    def locked_under(self, prefix, args, limit):
        p = self.pty()
        b = self.start([*prefix, self.path("usr/bin/serbridge"), "-lp", str(free_port()), *args,
                        "-f", p.path],
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_MEMLOCK,
                                                             (limit, limit)))
        ready = "UDP" if "-u" in args else ":: waiting for client connection..."
        self.assertTrue(b.wait_for(ready), b.text())
        locked = vm_locked(b.proc.pid)
        b.proc.terminate()
        self.assertEqual(b.wait_exit(5), 0, b.text())
        return locked


class UdevRule(PackageCase):

    def rules(self):
        """The active rules, each a list of (key, operator, value)."""
        out = []
        for line in self.read(UDEV_RULE).splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                pairs = re.findall(r'\s*([A-Z]+(?:\{[^}]*\})?)\s*(==|!=|\+=|=|:=)\s*"([^"]*)"\s*,?',
                                   line)
                joined = ", ".join(f'{k}{op}"{v}"' for k, op, v in pairs)
                self.assertEqual(re.sub(r"\s+", "", joined), re.sub(r"\s+", "", line),
                                 "rule not read whole")
                out.append(pairs)
        return out

    def matches(self, rule, device):
        for key, op, value in rule:
            if op in ("==", "!="):
                hit = any(fnmatch.fnmatchcase(device.get(key, ""), alt)
                          for alt in value.split("|"))
                if hit != (op == "=="):
                    return False
        return True

    def test_starts_an_instance_named_after_usb_serial_adapters_only(self):
        rules = self.rules()
        self.assertEqual(len(rules), 1, rules)
        rule = rules[0]
        keys = {k for k, _, _ in rule}
        self.assertNotIn("ACTION", keys, "the rule must hold for change events too")
        wants = [v for k, op, v in rule if k == "ENV{SYSTEMD_WANTS}" and op in ("+=", "=")]
        self.assertEqual(wants, ["serbridge@%k.service"])
        self.assertIn(("TAG", "+=", "systemd"), rule)
        usb = {"SUBSYSTEM": "tty", "SUBSYSTEMS": "usb"}
        devices = [("ttyUSB0", usb, True), ("ttyACM3", usb, True), ("ttyUSB12", usb, True),
                   ("ttyS0", {"SUBSYSTEM": "tty", "SUBSYSTEMS": "pnp"}, False),
                   ("ttyS4", usb, False), ("sda", {"SUBSYSTEM": "block", "SUBSYSTEMS": "usb"},
                                          False)]
        for kernel, attrs, expected in devices:
            with self.subTest(device=kernel):
                self.assertEqual(self.matches(rule, dict(attrs, KERNEL=kernel)), expected)
        # the instance it asks for serves that device
        self.assertEqual(specifiers("/dev/%I", wants[0].replace("%k", "ttyUSB0")
                                    .split("@")[1].split(".")[0]), "/dev/ttyUSB0")


class Instance(PackageCase):
    """The unit's ExecStart line run by hand under the test root: its
    instance file from root/etc/serbridge, its working directory under
    root/var/lib, its memory-lock limit, and a pseudo-terminal for the
    device (instance pts-N serves /dev/pts/N)."""

    def command(self, instance, conf_text):
        unit = self.unit()
        service = dict(unit["Service"])
        conf = in_root(Fixture.root, specifiers(service["EnvironmentFile"], instance))
        os.makedirs(os.path.dirname(conf), exist_ok=True)
        with open(conf, "w") as f:
            f.write(conf_text)
        self.addCleanup(os.remove, conf)
        condition = specifiers(unit_value(unit, "Unit", "ConditionPathExists"), instance)
        self.assertTrue(os.path.exists(in_root(Fixture.root, condition)))
        with open(conf) as f:
            env = read_environment_file(f.read())
        argv = [in_root(Fixture.root, w)
                for w in command_line(specifiers(service["ExecStart"], instance), env)]
        cwd = in_root(Fixture.root, specifiers(service["WorkingDirectory"], instance))
        os.makedirs(cwd, mode=0o700, exist_ok=True)
        limit = size_suffixed(service["LimitMEMLOCK"])
        hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", **env}
        popen = {"cwd": cwd, "env": env,
                 "preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_MEMLOCK, (limit, limit))}
        return argv, popen

    def instance_of(self, p):
        self.assertTrue(p.path.startswith("/dev/"))
        return escape(p.path[len("/dev/"):])

    def test_example_instance_file_reaches_the_bridge(self):
        p = self.pty()
        argv, popen = self.command(self.instance_of(p), self.read(EXAMPLE_CONF))
        # -v prints the configuration; -T keeps the example's port unbound
        b = self.start([argv[0], "-v", "-T", *argv[1:]], **popen)
        self.assertTrue(b.wait_for(":: ------ ::\n"), b.text())
        self.assertIn("listen:1", b.text())
        self.assertIn("addr_local  :8081\n", b.text())
        self.assertEqual(termios.tcgetattr(p.slave)[4], termios.B115200)
        p.close()
        self.assertEqual(b.wait_exit(5), 0, b.text())

    def test_serves_its_device_and_ends_with_0_when_it_is_unplugged(self):
        p = self.pty()
        port = free_port()
        # the -f in the file loses to the device the unit adds after it
        conf = ('# test instance\nSERBRIDGE_ARGS="-v -lp %d -c 2 -r 9600 -S 2 '
                '--odd-parity -f /dev/null"\n' % port)
        argv, popen = self.command(self.instance_of(p), conf)
        self.assertEqual(argv[-2:], ["-f", p.path])
        b = self.start(argv, **popen)
        self.assertTrue(b.wait_for(":: waiting for client connection..."), b.text())
        self.assertIn("connections:2", b.text())
        # a pty keeps the speed, the stop bits and the parity's sense (it
        # forces CS8 and clears PARENB)
        attrs = termios.tcgetattr(p.slave)
        self.assertEqual(attrs[4], termios.B9600)
        self.assertEqual(attrs[2] & (termios.CSTOPB | termios.PARODD),
                         termios.CSTOPB | termios.PARODD)
        c = connect(port)
        self.addCleanup(c.close)
        c.sendall(b"to the device")
        self.assertEqual(p.read_exactly(13), b"to the device")
        p.write(b"from the device")
        self.assertEqual(recv_exactly(c, 15), b"from the device")
        # the unplug: the far side of the terminal goes away
        t = time.monotonic()
        p.close()
        self.assertEqual(b.wait_exit(5), 0, b.text())
        self.assertLess(time.monotonic() - t, 3)
        self.assertTrue(sees_end(c), "the client saw no end")
        # what the journal shows: the read of the device failed
        self.assertRegex(b.text(), r"\n   \^ERROR: (5|32), ")


if __name__ == "__main__":
    unittest.main()
