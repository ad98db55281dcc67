"""Turns per-round Results into medians, ratio tables, target lines and a
markdown report.  A failed round never contributes a number: it is counted
and its reason listed; medians use the successful rounds only, and a
contender with any failed round is flagged."""
import datetime
import os
import platform
import statistics

BRIDGE = "serbridge"
BASELINES = ("direct-tcp", "direct-pty")

THROUGHPUT_COLS = [("mib_s_total", "MiB/s total"), ("mib_s_client", "MiB/s per client"),
                   ("cpu_s_per_gib", "CPU s/GiB")]
LATENCY_COLS = [("p50_1B_us", "p50 1B µs"), ("p99_1B_us", "p99 1B µs"),
                ("p50_64B_us", "p50 64B µs"), ("p99_64B_us", "p99 64B µs")]
# slow clients: each reading client's longest wait between two reads, p99 and
# max over the reading clients; how many of the clients that never read the
# contender ended
SLOW_COLS = THROUGHPUT_COLS + [("gap_p99_ms", "longest gap p99 ms"),
                               ("gap_max_ms", "longest gap max ms"),
                               ("stallers_ended", "stallers ended")]
COUNT_KEYS = ("stallers_ended",)


class Summary:
    """Medians of one contender in one scenario."""

    def __init__(self, results):
        self.runs = len(results)
        self.ok = [r for r in results if r.ok]
        self.errors = [r.error for r in results if not r.ok]
        self.unsupported = [r.error for r in results if r.unsupported]
        self.info = {}  # text -> the values seen, e.g. cipher -> [suite]
        for r in self.ok:
            for k, v in r.info.items():
                self.info.setdefault(k, [])
                if v not in self.info[k]:
                    self.info[k].append(v)
        self.notes = [n for r in results for n in r.notes]
        keys = set().union(*(r.figures for r in self.ok)) if self.ok else set()
        self.median = {k: statistics.median(r.figures[k] for r in self.ok if k in r.figures)
                       for k in keys}
        self.low = {k: min(r.figures[k] for r in self.ok if k in r.figures) for k in keys}
        self.high = {k: max(r.figures[k] for r in self.ok if k in r.figures) for k in keys}

    @property
    def all_ok(self):
        return self.runs > 0 and not self.errors

    def get(self, key):
        return self.median.get(key)

    def spread(self, key):
        if key not in self.low:
            return "—"
        return f"{_fmt(self.low[key])}–{_fmt(self.high[key])}"


def summarize(results):
    """{scenario_key: {contender: [Result]}} -> {scenario_key: {contender: Summary}}"""
    return {sk: {name: Summary(rs) for name, rs in by_c.items()}
            for sk, by_c in results.items()}


# ------------------------------------------------------------------ tables

def _fmt(v, digits=None):
    if v is None:
        return "—"
    if digits is None:
        digits = 0 if abs(v) >= 100 else 1 if abs(v) >= 10 else 2
    return f"{v:.{digits}f}"


def _cell(key, v):
    """A table cell: counts as they are, other figures rounded by size."""
    return f"{v:g}" if key in COUNT_KEYS and v is not None else _fmt(v)


def _ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def _ratio_text(a, b):
    r = _ratio(a, b)
    return "n/a" if r is None else f"{r:.4g}"


def scenario_table(title, summaries, workload):
    cols = {"W3": LATENCY_COLS, "slow": SLOW_COLS}.get(workload, THROUGHPUT_COLS)
    main_key = "p99_1B_us" if workload == "W3" else "mib_s_total"
    bases = [b for b in BASELINES if b in summaries]
    main_label = "p99 1B" if workload == "W3" else "total"
    head = (["contender", "ok"] + [c[1] for c in cols] + [f"{main_label} min–max"]
            + [f"{main_label} x {b}" for b in bases])
    lines = [f"### {title}", "", "| " + " | ".join(head) + " |",
             "|" + "---|" * len(head)]
    for name, s in summaries.items():
        cells = [name, f"{len(s.ok)}/{s.runs}"]
        cells += [_cell(k, s.get(k)) for k, _ in cols] + [s.spread(main_key)]
        cells += [_fmt(_ratio(s.get(main_key), summaries[b].get(main_key)), 2) for b in bases]
        lines.append("| " + " | ".join(cells) + " |")
    lines += _failure_notes(summaries) + _info_notes(summaries)
    if BRIDGE in summaries and summaries[BRIDGE].ok:
        ratios = bridge_ratio_table(summaries, [c for c in cols if c[0] != "stallers_ended"])
        lines += [""] + ratios if ratios else []
    return lines


def bridge_ratio_table(summaries, cols):
    """Every figure of the bridge divided by the same figure of every other
    that has one; no table when none has."""
    bridge = summaries[BRIDGE]
    others = [n for n in summaries if n != BRIDGE and summaries[n].ok]
    if not others:
        return []
    head = ["serbridge ÷"] + [c[1] for c in cols]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name in others:
        cells = [name] + [_fmt(_ratio(bridge.get(k), summaries[name].get(k)), 2) for k, _ in cols]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def _failure_notes(summaries):
    notes = []
    for name, s in summaries.items():
        for err in dict.fromkeys(s.errors):
            notes.append(f"- FAILED run(s) of {name}: {err}")
        for note in dict.fromkeys(s.notes):
            notes.append(f"- note ({s.notes.count(note)} run(s)): {note}")
    return [""] + notes if notes else []


def _info_notes(summaries):
    notes = [f"- {name}: " + "; ".join(f"{k} {', '.join(v)}" for k, v in s.info.items())
             for name, s in summaries.items() if s.info]
    return [""] + notes if notes else []


# ----------------------------------------------------------------- targets

class Target:
    """A named set of comparisons of the bridge against references in one
    scenario; PASS when all hold, N/A when a reference has no valid figure."""

    def __init__(self, label, scenario_key, comparisons):
        self.label, self.scenario_key, self.comparisons = label, scenario_key, comparisons

    def evaluate(self, all_summaries):
        sums = all_summaries.get(self.scenario_key)
        if sums is None:
            return "N/A", f"{self.label}: scenario not run"
        bridge = sums.get(BRIDGE)
        if bridge is None:
            return "FAIL", f"{self.label}: serbridge not run"
        if bridge.unsupported:
            return "FAIL", f"{self.label}: serbridge: {bridge.unsupported[0]}"
        if not bridge.all_ok:
            return "FAIL", f"{self.label}: serbridge had {len(bridge.errors)} failed run(s)"
        parts = [compare(sums, bridge, all_summaries) for compare in self.comparisons]
        status = ("FAIL" if any(p[0] == "FAIL" for p in parts)
                  else "N/A" if any(p[0] == "N/A" for p in parts) else "PASS")
        return status, f"{self.label}: " + "; ".join(p[1] for p in parts)


def comparison(ref_name, factor, metric, higher_is_better=True):
    """bridge.metric >= factor x ref.metric (or <= when lower is better)."""
    def compare(sums, bridge, _all_summaries=None):
        return _compare(bridge, sums.get(ref_name), ref_name, factor, metric, higher_is_better)
    return compare


def same_run(ref_key, factor, metric):
    """bridge.metric >= factor x the bridge's own figure in scenario `ref_key`
    of the same run."""
    def compare(_sums, bridge, all_summaries):
        ref = all_summaries.get(ref_key, {}).get(BRIDGE)
        return _compare(bridge, ref, f"serbridge in '{ref_key}'", factor, metric, True)
    return compare


def _compare(bridge, ref, ref_label, factor, metric, higher_is_better):
    if ref is None or not ref.ok:
        return "N/A", f"no valid {ref_label} figure"
    b, r = bridge.get(metric), ref.get(metric)
    if b is None or r is None:
        return "N/A", f"{metric} missing"
    ok = b >= factor * r if higher_is_better else b <= factor * r
    rel = ">=" if higher_is_better else "<="
    return ("PASS" if ok else "FAIL",
            f"{metric} {_fmt(b)} {rel} {factor} x {ref_label} {_fmt(r)} "
            f"(ratio {_ratio_text(b, r)})")


def default_targets(devices=("unix", "pty")):
    targets = [Target("W1 K=1 unix vs socat -b 65536", "W1 unix K=1", [
        comparison("socat-b64k", 1.2, "mib_s_total"),
        comparison("socat-b64k", 1.0, "cpu_s_per_gib", higher_is_better=False)])]
    for dev in devices:
        targets.append(Target(f"W1 K=31 {dev} vs ser2net-tuned, direct TCP", f"W1 {dev} K=31", [
            comparison("ser2net-tuned", 15, "mib_s_total"),
            comparison("direct-tcp", 0.6, "mib_s_total")]))
    targets.append(Target("W1 K=1 pty vs direct pty", "W1 pty K=1", [
        comparison("direct-pty", 0.9, "mib_s_total")]))
    for dev in devices:
        targets.append(Target(f"W2 {dev} vs socat -b 65536", f"W2 {dev} K=1", [
            comparison("socat-b64k", 1.0, "mib_s_total")]))
    targets.append(Target("W3 pty p99 vs socat, direct pty", "W3 pty K=1", [
        comparison(ref, factor, metric, higher_is_better=False)
        for metric in ("p99_1B_us", "p99_64B_us")
        for ref, factor in (("socat", 1.0), ("direct-pty", 1.3))]))
    return targets


def fanout_targets():
    """The targets of the lean client's workloads (slow clients, WebSocket, TLS)."""
    raw = "slow unix K=31 stallers=0"
    targets = [Target(f"slow clients: {n} of 31 never read, vs all 31 reading",
                      f"slow unix K=31 stallers={n}", [same_run(raw, 0.9, "mib_s_total")])
               for n in (1, 4)]
    return targets + [
        Target("WebSocket K=31 vs RAW K=31", "ws unix K=31", [same_run(raw, 0.8, "mib_s_total")]),
        Target("WebSocket K=1 vs websockify", "ws unix K=1", [
            comparison("websockify", 3, "mib_s_total")]),
        Target("TLS K=1 vs socat", "tls unix K=1", [
            comparison("socat-tls", 1.0, "mib_s_total"),
            comparison("socat-tls", 1.0, "cpu_s_per_gib", higher_is_better=False)]),
        Target("TLS K=31 vs ser2net TLS", "tls unix K=31", [
            comparison("ser2net-tls", 10, "mib_s_total")]),
        Target("Telnet K=1 vs ser2net telnet(rfc2217)", "telnet unix K=1", [
            comparison("ser2net-telnet", 2, "mib_s_total"),
            comparison("ser2net-telnet", 1.0, "cpu_s_per_gib", higher_is_better=False)]),
        Target("RAW K=31 with -R vs RAW K=31", "telnetraw unix K=31", [
            same_run(raw, 0.9, "mib_s_total")])]


def tls_ceiling(all_summaries, ceiling_fn):
    """Lines on what one core encrypts with each negotiated cipher, and the
    bridge's TLS K=1 rate as a fraction of its own cipher's figure.
    `ceiling_fn(suite) -> (evp name, MiB/s) or None`."""
    by_suite = {}
    for key, sums in all_summaries.items():
        if key.startswith("tls "):
            for name, s in sums.items():
                for suite in s.info.get("cipher", []):
                    by_suite.setdefault(suite, [])
                    if name not in by_suite[suite]:
                        by_suite[suite].append(name)
    lines = ["### TLS ceiling: `openssl speed -evp CIPHER -bytes 16384`, one core", "",
             "| negotiated cipher | by | evp cipher | MiB/s |", "|---|---|---|---|"]
    ceilings = {}
    for suite, names in by_suite.items():
        got = ceiling_fn(suite)
        ceilings[suite] = got
        evp, rate = got if got else ("?", None)
        lines.append(f"| {suite} | {', '.join(names)} | {evp} | {_fmt(rate)} |")
    bridge = all_summaries.get("tls unix K=1", {}).get(BRIDGE)
    suites = bridge.info.get("cipher", []) if bridge else []
    lines.append("")
    if bridge is None or not bridge.ok or not suites or not ceilings.get(suites[0]):
        lines.append("serbridge TLS K=1: no figure to set against the ceiling.")
    else:
        rate, (evp, ceiling) = bridge.get("mib_s_total"), ceilings[suites[0]]
        lines.append(f"serbridge TLS K=1: {_fmt(rate)} MiB/s = {rate / ceiling:.0%} of "
                     f"{evp} on one core ({_fmt(ceiling)} MiB/s).")
    return lines + [""]


def target_lines(all_summaries, targets):
    lines = []
    for target in targets:
        status, text = target.evaluate(all_summaries)
        lines.append(f"{status} {text}")
    return lines


# ------------------------------------------------------------------ report

LEAN_WORKLOADS = ("slow", "ws", "tls", "telnet", "telnetraw")
LEAN_NOTE = ("Sections marked 'lean client' are measured by bench/crosscheck/fanout.cpp, "
             "which also plays the device (the same checks, in C++).  Clients that never "
             "read are not checked and their end by the contender is no failure; there the "
             "total counts the reading clients only.  A gap is the time between two reads "
             "that brought bytes to one client, from the start of the stream; each client's "
             "longest gap is taken, then p99 and max over the reading clients.  WebSocket "
             "clients check every frame header (FIN, no reserved bit, binary, unmasked, "
             "shortest length form) and the upgrade answer (101, Sec-WebSocket-Accept).  "
             "Telnet clients send an RFC 2217 client's opening and take the data with "
             "IAC IAC undoubled and every command skipped.  "
             "'not supported' marks a contender that does not offer what the workload needs.")

def machine_lines():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return [f"- date: {datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()}",
            f"- nproc: {os.cpu_count()}",
            f"- CPU: {model}",
            f"- kernel: {platform.release()}",
            f"- python: {platform.python_version()}"]


def render(all_summaries, scenarios, settings, targets, titles, sections=()):
    lines = ["# serbridge benchmark", "", "## Machine", ""] + machine_lines()
    lines += ["", "## Settings", ""] + [f"- {k}: {v}" for k, v in settings.items()]
    lines += ["", "## Results (medians over rounds)", "",
              "Each measurement starts its contender fresh; rounds alternate over the "
              "contenders.  A run counts only if every receiver got every byte in order "
              "(compared byte by byte with a seeded stream, nothing extra) within the "
              "time limit (no 10 s without a byte either); failed runs give no figures and are listed.  Throughput: "
              "per client = S / time until the last client had all S bytes, total = "
              "K x that.  CPU s/GiB = the contender's utime+stime (/proc/PID/stat, read "
              "before stopping it) per GiB delivered to all clients.  'x name' columns "
              "and the 'serbridge ÷' tables are ratios of medians from this run.", ""]
    if any(sc.workload in LEAN_WORKLOADS for sc in scenarios):
        lines += [LEAN_NOTE, ""]
    for sc in scenarios:
        sums = all_summaries.get(sc.key)
        if sums:
            lines += scenario_table(titles[sc.key], sums, sc.workload) + [""]
    lines += list(sections)
    lines += ["## Targets", "", "```"] + target_lines(all_summaries, targets) + ["```", ""]
    return "\n".join(lines)
