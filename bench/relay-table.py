#!/usr/bin/env python3
"""Summary of bench/run-relay.sh results: each server against the baseline of the same scenario.

Usage: bench/relay-table.py RESULTS.txt [RESULTS.txt ...]   (one column per file, one row per scenario)

CPU per delivery is the mean over a scenario's rows (its rounds, when ROUNDS split it); the baseline's is
the mean of every baseline row around the servers. Flat-out max delay is the largest of a server's rows
against the mean of the baseline's. Bold marks a target met: CPU <= 1.25x, flat-out max delay <= 3x.
Any frame lost, reordered, sent to another room or stalled is counted in the last column.
"""
import re
import sys
from collections import defaultdict

CPU_TARGET = 1.25
DELAY_TARGET = 3.0
FAULTS = ("lost", "reordered", "foreign", "stalls", "send_failures", "conn_failures")


def parse(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
            if "label" in fields and "cpu_us_per_delivery" in fields:
                rows.append(fields)
    return rows


def split_label(label):
    """'voice-before-100-realtime-b5-r2' -> ('voice-before', '100-realtime-b5')."""
    label = re.sub(r"-r\d+$", "", label)
    m = re.match(r"(.+?)-(\d+-(?:realtime|flat)-b\d+)$", label)
    return (m.group(1), m.group(2)) if m else (label, "")


def summarise(rows):
    """{scenario: {server: (cpu mean, max delay ms, faults, load, rows)}}, the baseline under 'base'."""
    cpu, delay, faults, load = defaultdict(list), defaultdict(list), defaultdict(int), {}
    for r in rows:
        server, scenario = split_label(r["label"])
        if server == "base2":
            server = "base"
        key = (scenario, server)
        cpu[key].append(float(r["cpu_us_per_delivery"]))
        delay[key].append(float(r.get("max_us", "0")) / 1000)
        faults[key] += sum(max(0, int(r.get(k, "0"))) for k in FAULTS)
        load.setdefault(key, r.get("load", "").split(",")[0])
    out = defaultdict(dict)
    for (scenario, server), values in cpu.items():
        d = delay[(scenario, server)]
        worst = sum(d) / len(d) if server == "base" else max(d)
        out[scenario][server] = (sum(values) / len(values), worst, faults[(scenario, server)],
                                 load[(scenario, server)], len(values))
    return out


def cell(summary, scenario, server):
    base, own = summary.get(scenario, {}).get("base"), summary.get(scenario, {}).get(server)
    if not base or not own:
        return "-"
    ratio = own[0] / base[0]
    text = f"{own[0]:.1f} ({base[0]:.1f}), {bold(ratio, CPU_TARGET)}"
    if "flat" in scenario:
        text += f"; max {own[1]:.1f} ms ({base[1]:.1f}), {bold(own[1] / base[1] if base[1] else 0, DELAY_TARGET)}"
    if own[4] > 1:
        text += f", {own[4]} rounds"
    return text + f", load {own[3]}"


def bold(ratio, target):
    return f"**{ratio:.2f}**" if ratio <= target else f"{ratio:.2f}"


def main(paths):
    summaries = [summarise(parse(p)) for p in paths]
    scenarios = []
    for s in summaries:
        for scenario in s:
            if scenario not in scenarios:
                scenarios.append(scenario)
    servers = sorted({srv for s in summaries for sc in s.values() for srv in sc if srv != "base"})
    print("| scenario | server | " + " | ".join(f"run {i + 1}" for i in range(len(paths))) + " | faults |")
    print("|---" * (len(paths) + 3) + "|")
    for scenario in scenarios:
        for server in servers:
            if not any(server in s.get(scenario, {}) for s in summaries):
                continue
            faults = sum(s[scenario][server][2] for s in summaries if server in s.get(scenario, {}))
            cells = " | ".join(cell(s, scenario, server) for s in summaries)
            print(f"| {scenario} | {server} | {cells} | {faults} |")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
