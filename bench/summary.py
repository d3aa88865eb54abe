#!/usr/bin/env python3
"""Prints one table of every benchmark's figures, their peers' figures and the goals.

    python3 bench/summary.py BUILD_DIR/bench-results [--json OUT]

Reads <name>-latest.json of each benchmark. Startup, origin-static and gateway write rows in the
shared shape {"bench", "load", "rounds", "rows": [{"figure", "unit", "ours", "peer", "peer_value",
"ratio", "goal", "met"}]}; the idle benchmark and the runner, engine and install programs write
their own figures, which are turned into rows here. loads-latest.txt (written by run-all.sh) gives
each run's load average.
"""

from __future__ import annotations

import json
import os
import sys

ORDER = ("startup", "startup-busy", "idle", "origin-static", "gateway", "gateway-network", "runner",
         "engine", "install", "jail")


def row(figure, unit, ours, peer=None, peer_value=None, ratio=None, goal=None, met=None):
    return {"figure": figure, "unit": unit, "ours": ours, "peer": peer, "peer_value": peer_value,
            "ratio": ratio, "goal": goal, "met": met}


def idle_rows(doc):
    ours = doc["percent_of_core"]
    return [row("shell idle with the app open", "% core", ours, goal="<= 0.5 %", met=ours <= 0.5)]


def runner_rows(doc):
    rows = []
    latency = doc.get("latency") or []
    if latency:
        ours = latency[0]
        peer = latency[1] if len(latency) > 1 else None
        rows.append(row("post to service, p50", "ms", ours["p50_ms"], "tick only",
                        peer["p50_ms"] if peer else None,
                        ours["p50_ms"] / peer["p50_ms"] if peer else None,
                        "<= 2 ms", ours["p50_ms"] <= 2))
        rows.append(row("post to service, p99", "ms", ours["p99_ms"], "tick only",
                        peer["p99_ms"] if peer else None))
    for idle in doc.get("idle") or []:
        rows.append(row("idle CPU, connected", "% core", idle["percent_of_core"], goal="<= 0.5",
                        met=idle["percent_of_core"] <= 0.5))
    return rows


def engine_rows(doc):
    rows = []
    for mode in ("count", "record", "relay"):
        if mode in doc:
            rate = doc[mode]["median_lines_per_second"]
            goal = mode == "count"
            rows.append(row(f"agent output, {mode}", "lines/s", round(rate),
                            goal=">= 200000" if goal else None, met=rate >= 200000 if goal else None))
            rows.append(row(f"shell CPU per line, {mode}", "us",
                            doc[mode]["median_shell_cpu_us_per_line"]))
    return rows


def install_rows(doc):
    return [row("install 50 MB engineer", "ms", doc["installer_median_ms"], "curl+sha256sum+unzip",
                doc["peer_median_ms"], doc["ratio"], "<= 1.2x", doc["ratio"] <= 1.2)]


ADAPTERS = {"idle": idle_rows, "runner": runner_rows, "engine": engine_rows,
            "install": install_rows}


def number(value):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return str(value)
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}"


def main() -> int:
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    folder = args[0]
    json_out = args[args.index("--json") + 1] if "--json" in args else None
    loads = {}
    try:
        with open(os.path.join(folder, "loads-latest.txt"), encoding="utf-8") as f:
            for line in f:
                name, before, after = line.rstrip("\n").split("|")
                loads[name] = {"before": before, "after": after}
    except OSError:
        pass

    table = []
    for name in ORDER:
        path = os.path.join(folder, f"{name}-latest.json")
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            continue
        rows = doc["rows"] if "rows" in doc else ADAPTERS[name](doc)
        load = loads.get(name) or doc.get("load") or {}
        table.append({"bench": name, "load": load, "rows": rows,
                      "time": os.path.getmtime(path)})

    header = ("benchmark", "figure", "ours", "peer", "peer value", "ratio", "goal", "verdict")
    lines = [header]
    for entry in table:
        for i, r in enumerate(entry["rows"]):
            unit = f" {r['unit']}" if r.get("unit") else ""
            verdict = {True: "met", False: "NOT met"}.get(r.get("met"), "")
            lines.append((entry["bench"] if i == 0 else "", r["figure"],
                          number(r.get("ours")) + unit, r.get("peer") or "",
                          (number(r.get("peer_value")) + unit) if r.get("peer_value") is not None else "",
                          "" if r.get("ratio") is None else f"{r['ratio']:.2f}",
                          r.get("goal") or "", verdict))
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(header))]
    out = []
    for i, line in enumerate(lines):
        out.append("  ".join(str(c).ljust(widths[j]) for j, c in enumerate(line)).rstrip())
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    out.append("")
    out.append("load average (1, 5, 15 min) before / after each benchmark:")
    for entry in table:
        out.append(f"  {entry['bench']:<14} {entry['load'].get('before', '?')}  /  "
                   f"{entry['load'].get('after', '?')}")
    goals = [r for e in table for r in e["rows"] if r.get("met") is not None]
    out.append(f"goals met: {sum(1 for r in goals if r['met'])} of {len(goals)}")
    print("\n".join(out))
    if json_out:
        with open(json_out, "w", encoding="utf-8") as f:
            json.dump(table, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
