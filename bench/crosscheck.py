"""Cross-check of the bench's headline ratios with a lean C++ harness
(bench/crosscheck/crosscheck.cpp): W1 K=1 over a Unix socket and W3 on a pty,
serbridge against socat, round-robin, every run on a fresh contender.

The Python bench spends CPU in its own movers; on a two-core machine the
harness and the contender then share the cores, and the ratios follow the
scheduler as much as the contender. This harness costs little, and --pin
gives the contender a core of its own (CPU 1, the harness on CPU 0), which
shows each contender's own cost.  Entry point: bench/run.sh --crosscheck."""
import argparse
import os
import statistics
import subprocess
import sys

from serbench.report import machine_lines

TOOL = "build-release/crosscheck"
BRIDGE = "build-release/serbridge"
SOCAT_LISTEN = "TCP-LISTEN:{port},reuseaddr,bind=127.0.0.1"

THROUGHPUT = {
    "serbridge": [BRIDGE, "-q", "-lp", "{port}", "-i", "{dev}"],
    "socat-b64k": ["socat", "-b", "65536", SOCAT_LISTEN, "UNIX-CONNECT:{dev}"],
    "direct-tcp": ["direct"],
}
LATENCY = {
    "serbridge": [BRIDGE, "-q", "-lp", "{port}", "-f", "{dev}"],
    "socat": ["socat", SOCAT_LISTEN, "OPEN:{dev},rawer"],
    "socat-b64k": ["socat", "-b", "65536", SOCAT_LISTEN, "OPEN:{dev},rawer"],
    "direct-pty": ["direct"],
}


def run_one(mode_args, argv, pin, timeout=120):
    """One measurement; returns a dict of figures, or None (reason printed)."""
    cmd = [TOOL, *mode_args, "--"]
    if pin and argv != ["direct"]:
        cmd += ["taskset", "-c", "1"]
    cmd += argv
    if pin:
        cmd = ["taskset", "-c", "0", *cmd]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        out = "FAIL timed out"
    words = out.split()
    if not words or words[0] != "ok":
        print(f"  {' '.join(argv[:1])}: {out.strip() or 'no output'}", file=sys.stderr)
        return None
    return {k: float(v) for k, v in zip(words[1::2], words[2::2])}


def rotate(names, r):
    k = r % len(names)
    return names[k:] + names[:k]


def collect(table, mode_args, rounds, pin):
    results = {name: [] for name in table}
    for r in range(rounds):
        for name in rotate(list(table), r):
            figures = run_one(mode_args, table[name], pin)
            if figures:
                results[name].append(figures)
    return results


def medians(runs, key):
    values = [f[key] for f in runs]
    return statistics.median(values) if values else None


def section(title, results, keys, bridge="serbridge"):
    lines = [f"### {title}", "",
             "| contender | ok | " + " | ".join(keys) + " | "
             + " | ".join(f"{k} ÷ this" for k in keys[:2]) + " |",
             "|---" * (2 + len(keys) + 2) + "|"]
    base = {k: medians(results[bridge], k) for k in keys}
    for name, runs in results.items():
        med = {k: medians(runs, k) for k in keys}
        cells = [f"{med[k]:.2f}" if med[k] is not None else "-" for k in keys]
        ratios = [f"{base[k] / med[k]:.2f}" if base[k] and med[k] else "-" for k in keys[:2]]
        lines.append(f"| {name} | {len(runs)} | " + " | ".join(cells) + " | "
                     + " | ".join(ratios) + " |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=1024, help="MiB per throughput run")
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--pin", action="store_true",
                    help="contender on CPU 1, harness on CPU 0")
    ap.add_argument("--out", help="also write the report to this file")
    a = ap.parse_args()
    head = (f"## Cross-check ({'pinned: contender CPU 1, harness CPU 0' if a.pin else 'unpinned'}"
            f", {a.rounds} rounds, medians; 'x ÷ this' = serbridge's figure over this one's)\n")
    parts = ["# serbridge cross-check\n", *machine_lines(), "", head]
    tp = collect(THROUGHPUT, ["throughput", str(a.mib)], a.rounds, a.pin)
    parts.append(section(f"W1 K=1, Unix-socket device, {a.mib} MiB", tp,
                         ["mib_s", "cpu_s_per_gib"]))
    for size in (1, 64):
        lat = collect(LATENCY, ["latency", str(size), str(a.pings)], a.rounds, a.pin)
        parts.append(section(f"W3 pty echo, {a.pings} ping-pongs of {size} B, µs",
                             lat, ["p50_us", "p99_us"]))
    report = "\n".join(parts)
    print(report)
    if a.out:
        with open(a.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    main()
