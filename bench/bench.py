#!/usr/bin/python3
"""serbridge benchmark: runs the bridge, its peers (socat, ser2net) and
no-bridge baselines on the same workloads, round-robin over several rounds,
each measurement on a freshly started contender, and reports medians,
ratios and PASS/FAIL target lines.  Entry point: bench/run.sh."""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serbench import contenders, fanout, report, workloads  # noqa: E402
from serbench.contenders import FANOUT_WORKLOADS, PLAIN_WORKLOADS  # noqa: E402
from serbench.procs import stop_all  # noqa: E402
from serbench.workloads import Params, Scenario  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FULL_SCENARIOS = [Scenario("W1", "unix", 1), Scenario("W1", "unix", 8),
                  Scenario("W1", "unix", 31), Scenario("W1", "pty", 1),
                  Scenario("W1", "pty", 8), Scenario("W1", "pty", 31),
                  Scenario("W2", "unix"), Scenario("W2", "pty"),
                  Scenario("W3", "pty"), Scenario("W3", "unix")]
QUICK_SCENARIOS = [Scenario("W1", "unix", 1), Scenario("W1", "unix", 31),
                   Scenario("W1", "pty", 1), Scenario("W2", "unix"),
                   Scenario("W3", "pty")]
# measured by the lean fan-out client (serbench/fanout.py); "slow ... stallers=0"
# is also the RAW figure that the WebSocket fan-out is held against
FANOUT_FULL = [Scenario("slow", "unix", 31, 0), Scenario("slow", "unix", 31, 1),
               Scenario("slow", "unix", 31, 4), Scenario("ws", "unix", 1),
               Scenario("ws", "unix", 31), Scenario("tls", "unix", 1),
               Scenario("tls", "unix", 31), Scenario("telnet", "unix", 1),
               Scenario("telnetraw", "unix", 31)]
FANOUT_QUICK = [sc for sc in FANOUT_FULL if sc.stallers != 4]
FULL_SCENARIOS += FANOUT_FULL
QUICK_SCENARIOS += FANOUT_QUICK
RAW_FANOUT = "slow unix K=31 stallers=0"
# scenarios whose targets compare with another scenario of the same run
REFERENCES = {"slow unix K=31 stallers=1": RAW_FANOUT, "slow unix K=31 stallers=4": RAW_FANOUT,
              "ws unix K=31": RAW_FANOUT, "telnetraw unix K=31": RAW_FANOUT}


def default_size_mib(sc):
    """MiB each receiver gets in a full run (before --scale)."""
    if sc.workload not in ("W2", "W3") and sc.clients > 1:
        return 64 if sc.clients <= 8 else 32
    return 512 if sc.device == "unix" else 64


class Entry:
    """One column of the comparison: a contender or a no-bridge baseline."""

    def __init__(self, name, run, supports, scale=1.0):
        self.name, self.run, self.supports, self.scale = name, run, supports, scale


def contender_entry(contender):
    def run(sc, p):
        lean = sc.workload in FANOUT_WORKLOADS
        return (fanout if lean else workloads).run_contender(contender, sc, p)
    return Entry(contender.name, run,
                 lambda sc: contender.supports(sc.device, sc.clients, sc.workload),
                 contender.scale)


def baseline_entries():
    return [Entry("direct-tcp", workloads.run_direct_tcp,
                  lambda sc: sc.workload in PLAIN_WORKLOADS),
            Entry("direct-pty", workloads.run_direct_pty,
                  lambda sc: sc.workload in PLAIN_WORKLOADS and sc.device == "pty"
                  and sc.clients == 1)]


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="short run (~5 min)")
    ap.add_argument("--rounds", type=int, help="rounds (default 5, quick 3)")
    ap.add_argument("--scale", type=float, help="multiplier on the default data "
                    "sizes (default 1, quick 0.25)")
    ap.add_argument("--size", type=float, help="MiB per receiver for K=1 and W2 "
                    "(default: 512 unix / 64 pty, times --scale)")
    ap.add_argument("--fanout-size", type=float, help="MiB per receiver for K>1 "
                    "(default: 64 for K=8, 32 for K=31, times --scale)")
    ap.add_argument("--pings", type=int, help="ping-pongs per size (default 2000, quick 500)")
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds between connecting and moving data")
    ap.add_argument("--timeout", type=float, default=60.0,
                    help="seconds allowed for one measurement's transfer")
    ap.add_argument("--bridge", default=os.path.join(REPO, "build-release", "serbridge"))
    ap.add_argument("--fanout", default=fanout.tool_path(),
                    help="the lean fan-out client (slow, ws and tls scenarios)")
    ap.add_argument("--no-bridge", action="store_true")
    ap.add_argument("--bridge-args", default="", help="extra serbridge arguments")
    ap.add_argument("--only", default="", help="comma list of scenario prefixes, "
                    "e.g. 'W1 unix,W3' or 'slow,ws,tls,telnet' (the lean client's)")
    ap.add_argument("--contenders", default="", help="comma list of names to run "
                    "(default all)")
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results", "latest.md"))
    ap.add_argument("--keep-logs", action="store_true")
    ap.add_argument("--strict", action="store_true", help="exit 1 when a target "
                    "is not PASS or a serbridge run failed")
    args = ap.parse_args(argv)
    args.bridge = os.path.abspath(args.bridge)  # TLS runs start it in another directory
    os.environ["FANOUT"] = os.path.abspath(args.fanout)
    args.rounds = args.rounds or (3 if args.quick else 5)
    args.scale = args.scale or (0.25 if args.quick else 1.0)
    args.pings = args.pings or (500 if args.quick else 2000)
    return args


def build_entries(args):
    entries = []
    if not args.no_bridge:
        if os.access(args.bridge, os.X_OK):
            extra = args.bridge_args.split()
            entries.append(contender_entry(contenders.bridge(args.bridge, extra)))
        else:
            print(f"note: {args.bridge} not found: serbridge not measured", file=sys.stderr)
    entries += [contender_entry(c) for c in contenders.peers()]
    entries += baseline_entries()
    if args.contenders:
        wanted = set(args.contenders.split(","))
        entries = [e for e in entries if e.name in wanted]
    elif args.quick:  # no target refers to untuned ser2net: save its time
        entries = [e for e in entries if e.name != "ser2net"]
    return entries


def select_scenarios(args):
    """The scenarios of the run; one that another's target compares with is
    added in front of it when --only left it out."""
    scenarios = QUICK_SCENARIOS if args.quick else FULL_SCENARIOS
    if args.only:
        prefixes = [p.strip() for p in args.only.split(",")]
        scenarios = [s for s in scenarios if any(s.key.startswith(p) for p in prefixes)]
    chosen = list(scenarios)
    for sc in scenarios:
        ref = REFERENCES.get(sc.key)
        if ref and all(c.key != ref for c in chosen):
            at = next(i for i, c in enumerate(chosen) if c.workload == sc.workload)
            chosen.insert(at, next(c for c in FULL_SCENARIOS if c.key == ref))
    return chosen


def size_mib(args, sc):
    if sc.clients > 1 and args.fanout_size:
        return args.fanout_size
    if sc.clients == 1 and args.size:
        return args.size
    return default_size_mib(sc) * args.scale


def scenario_params(args, sc, entry, seed, workdir):
    baseline = entry.name.startswith("direct-")
    return Params(size_mib=size_mib(args, sc) * entry.scale,
                  settle=min(args.settle, 0.2) if baseline else args.settle,
                  timeout=args.timeout, pings=max(100, int(args.pings * entry.scale)),
                  seed=seed, workdir=workdir)


def title(args, sc):
    dev = "pty device" if sc.device == "pty" else "unix-socket device"
    size = f"{size_mib(args, sc):g} MiB to each"
    if sc.workload == "slow":
        who = (f"of which {sc.stallers} never read" if sc.stallers else "all reading")
        return f"Slow clients: W1, {dev}, K={sc.clients} RAW clients {who}, {size} reader (lean client)"
    if sc.workload == "ws":
        return (f"WebSocket: W1, {dev}, K={sc.clients} WebSocket client(s), binary frames, "
                f"{size} (lean client)")
    if sc.workload == "tls":
        return f"TLS: W1, {dev}, K={sc.clients} TLS client(s), {size} (lean client)"
    if sc.workload == "telnet":
        return (f"Telnet: W1, {dev}, K={sc.clients} RFC 2217 client(s), data unescaped, "
                f"{size} (lean client)")
    if sc.workload == "telnetraw":
        return (f"Remote port control on, no Telnet client: W1, {dev}, K={sc.clients} RAW "
                f"clients, {size} (lean client)")
    if sc.workload == "W1":
        return (f"W1 serial→network, {dev}, K={sc.clients} client(s), "
                f"{size_mib(args, sc):g} MiB to each")
    if sc.workload == "W2":
        return f"W2 network→serial, {dev}, 1 client sends {size_mib(args, sc):g} MiB"
    return f"W3 latency, {dev}, echo, {args.pings} ping-pongs of 1 and 64 bytes"


def progress(round_no, rounds, sc, name, result, seconds):
    if result.ok:
        f = result.figures
        shown = (f"{f['mib_s_total']:.0f} MiB/s" if "mib_s_total" in f
                 else f"p99 {f['p99_1B_us']:.0f}/{f['p99_64B_us']:.0f} µs")
    else:
        shown = f"FAILED: {result.error}"
    print(f"[{round_no}/{rounds}] {sc.key:<14} {name:<14} {seconds:5.1f}s  {shown}",
          file=sys.stderr, flush=True)


def run_rounds(args, scenarios, entries, workdir):
    """Round-robin: every round runs every (scenario, entry) once, the order of
    entries rotated each round so none always goes first."""
    results = {sc.key: {} for sc in scenarios}
    for r in range(args.rounds):
        seed = args.seed + 1000 * r
        for sc in scenarios:
            runnable = [e for e in entries if e.supports(sc)]
            shift = r % max(1, len(runnable))
            for entry in runnable[shift:] + runnable[:shift]:
                t0 = time.monotonic()
                result = entry.run(sc, scenario_params(args, sc, entry, seed, workdir))
                if result is None:
                    continue
                results[sc.key].setdefault(entry.name, []).append(result)
                progress(r + 1, args.rounds, sc, entry.name, result, time.monotonic() - t0)
    order = [e.name for e in entries]
    return {k: {n: v[n] for n in order if n in v} for k, v in results.items()}


def main(argv):
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scenarios = select_scenarios(args)
    if not os.access(fanout.tool_path(), os.X_OK):
        print(f"note: {fanout.tool_path()} not found: no slow, ws and tls scenarios",
              file=sys.stderr)
        scenarios = [s for s in scenarios if s.workload not in FANOUT_WORKLOADS]
    entries = build_entries(args)
    workdir = tempfile.mkdtemp(prefix="serbench-")
    started = time.monotonic()
    try:
        results = run_rounds(args, scenarios, entries, workdir)
    finally:
        stop_all()
    summaries = report.summarize(results)
    devices = sorted({sc.device for sc in scenarios}, reverse=True)
    scaled = [f"{e.name} gets {e.scale:g} x the data and pings" for e in entries
              if e.scale != 1.0]
    settings = {"rounds": args.rounds, "seed": args.seed,
                "data": "per scenario, in the section titles"
                        + (f" ({'; '.join(scaled)}: its rates compare, its totals do not)"
                           if scaled else ""),
                "settle": f"{args.settle:g} s before data moves (0.2 s for baselines)",
                "timeout": f"{args.timeout:g} s per transfer",
                "contenders": ", ".join(e.name for e in entries),
                "duration": f"{time.monotonic() - started:.0f} s"}
    titles = {sc.key: title(args, sc) for sc in scenarios}
    keys = {sc.key for sc in scenarios}
    targets = report.default_targets(devices) + [
        t for t in report.fanout_targets() if t.scenario_key in keys]
    sections = []
    if any(sc.workload == "tls" for sc in scenarios):
        sections = report.tls_ceiling(summaries, fanout.cipher_ceiling)
    text = report.render(summaries, scenarios, settings, targets, titles, sections)
    print(text)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(f"results written to {args.out}", file=sys.stderr)
    failed = any(not s.all_ok for sums in summaries.values() for s in sums.values())
    if args.keep_logs or failed:
        print(f"contender logs kept in {workdir}", file=sys.stderr)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.strict:
        statuses = [report.Target.evaluate(t, summaries)[0] for t in targets]
        bridge_failed = any(report.BRIDGE in sums and not sums[report.BRIDGE].all_ok
                            for sums in summaries.values())
        return 1 if bridge_failed or any(s == "FAIL" for s in statuses) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
