#!/usr/bin/env python3
"""Startup benchmark: the shell against surf and chromium --app, measured the same way.

Run it through run.sh, which puts it under one Xvfb. Standard library only.

For every program and run:
  request_ms  exec -> the stand-in records GET /dashboard
  render_ms   exec -> the stand-in records GET /_api/me, which the page's script fetches right
              after its first render (before it builds its report)
  script_ms   exec -> the `time` field of the page's {"ran": true} report (Date.now() when the
              page's own script started running; it posts this before doing anything else)
  report_ms   exec -> the stand-in receives that report
  pss_kib     PSS of the program's processes, --idle seconds (10) after the report arrived

"exec" is a wall-clock stamp taken by this script right before it execs the program inside the
program's own dbus-run-session (see --stamp below), so bus start-up is not charged to anyone.
The stand-in stamps requests with the same wall clock (milliseconds since the epoch).

Processes are found through an environment marker each run sets, so processes that detach from
the tree (double-forked helpers) are still found and killed. The session bus and accessibility
helpers (SESSION_HELPERS) are left out of the memory figure for all three programs and reported on
their own; anything else the program started is counted with it.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

MARKER = "TOVISK_BENCH_RUN"

# Started for the bus rather than by the program; left out of every program's memory figure.
SESSION_HELPERS = {"dbus-run-session", "dbus-daemon", "at-spi-bus-launcher", "at-spi2-registryd"}

SMAPS_FIELDS = ("Rss", "Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Private_Clean",
                "Private_Dirty", "Swap")

PROGRAMS = ("shell", "surf", "chromium")

# The background task of the busy mode: a plain loop on one core, ending after argv[1] seconds.
HOG = "import sys, time\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end:\n    pass\n"


# ------------------------------------------------------------------------------ exec stamp

def stamp_and_exec(stamp_file: str, argv: list[str]) -> None:
    """Writes {"pid", "exec_ns"} and replaces this process with argv (same pid)."""
    exec_ns = time.time_ns()
    with open(stamp_file, "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "exec_ns": exec_ns}, f)
    os.execvp(argv[0], argv)


# ------------------------------------------------------------------------------ stand-in service

class Service:
    def __init__(self, binary: str, log_path: str):
        self.log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"the stand-in service did not start (said {line!r})")
        self.url = line.split(" ", 1)[1].rstrip("/")
        if not self.url.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"the stand-in service is not on loopback: {self.url}")

    def call(self, method: str, path: str, timeout: float = 10.0):
        request = urllib.request.Request(self.url + path, method=method)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def clear(self) -> None:
        self.call("DELETE", "/__records")
        self.call("DELETE", "/__reports")

    def wait_request(self, path: str, timeout_s: float):
        status, body = self.call(
            "GET", f"/__wait?path={path}&method=GET&timeout_ms={int(timeout_s * 1000)}",
            timeout=timeout_s + 5)
        return body if status == 200 else None

    def wait_report(self, timeout_s: float):
        status, body = self.call("GET", f"/__wait_report?key=ran&timeout_ms={int(timeout_s * 1000)}",
                                 timeout=timeout_s + 5)
        return body if status == 200 else None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# ------------------------------------------------------------------------------ /proc

def read_stat(pid: int):
    """(comm, ppid) or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    open_paren, close_paren = data.find("("), data.rfind(")")
    comm = data[open_paren + 1:close_paren]
    fields = data[close_paren + 2:].split()
    return comm, int(fields[1])


def has_marker(pid: int, tag: str) -> bool:
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read()
    except OSError:
        return False
    return f"{MARKER}={tag}".encode() in env.split(b"\0")


def processes():
    """{pid: (comm, ppid)} for every process that can be read."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read_stat(int(name))
            if stat:
                table[int(name)] = stat
    return table


def marked(tag: str) -> set[int]:
    return {pid for pid in processes() if has_marker(pid, tag)}


def descendants(root: int, table) -> set[int]:
    children = {}
    for pid, (_, ppid) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        if pid in found or pid not in table:
            continue
        found.add(pid)
        todo.extend(children.get(pid, ()))
    return found


def cmdline(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def smaps_rollup(pid: int):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0].endswith(":") and parts[0][:-1] in SMAPS_FIELDS:
                    values[parts[0][:-1]] = int(parts[1])
    except OSError:
        return None
    return values or None


def is_session_helper(pid: int, comm: str) -> bool:
    # comm is cut to 15 characters, so look at the command too.
    first = cmdline(pid).split(" ", 1)[0]
    return comm in SESSION_HELPERS or os.path.basename(first) in SESSION_HELPERS


def classify(program_pid: int, tag: str):
    """Splits the run's processes into the program's own and the session helpers."""
    table = processes()
    tree = descendants(program_pid, table)
    everything = {pid for pid in table if has_marker(pid, tag)} | tree
    program, session = [], []
    for pid in sorted(everything):
        comm = table[pid][0]
        if pid in tree:
            program.append((pid, comm, "tree"))
        elif is_session_helper(pid, comm):
            session.append((pid, comm, "session"))
        else:
            # Started by the program, then detached (double fork): still the program's memory.
            program.append((pid, comm, "detached"))
    return program, session


def cpu_ms(pids) -> float:
    """User and system time of the processes and of their children that already ended."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().decode("utf-8", "replace").rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += sum(int(x) for x in fields[11:15])
    return round(ticks * 1000 / os.sysconf("SC_CLK_TCK"), 1)


def measure(entries):
    total = {k: 0 for k in SMAPS_FIELDS}
    listed = []
    for pid, comm, how in entries:
        values = smaps_rollup(pid)
        if values is None:
            continue
        for k in SMAPS_FIELDS:
            total[k] += values.get(k, 0)
        listed.append({"pid": pid, "comm": comm, "how": how, "cmd": cmdline(pid)[:200],
                       "pss_kib": values.get("Pss", 0), "rss_kib": values.get("Rss", 0)})
    return total, listed


# ------------------------------------------------------------------------------ one run

def program_argv(name: str, build_dir: str, url: str, user_data_dir: str, disable_gpu: bool):
    if name == "shell":
        return [os.path.join(build_dir, "tovisk")]
    if name == "surf":
        return ["surf", url]
    argv = ["chromium"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    argv += [f"--user-data-dir={user_data_dir}", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-quic"]
    if disable_gpu:
        argv.append("--disable-gpu")
    argv.append(f"--app={url}")
    return argv


def terminate(program_pid: int, tag: str, session_proc: subprocess.Popen, grace_s: float = 5.0):
    """Stops everything the run started; returns how it went."""
    how = "exited"
    try:
        os.kill(program_pid, signal.SIGTERM)
        how = "sigterm"
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + grace_s
    while time.monotonic() < deadline and marked(tag):
        if session_proc.poll() is not None and not marked(tag):
            break
        time.sleep(0.1)
    left = marked(tag)
    if left:
        # The bus and helpers that outlived the program, or a program ignoring SIGTERM.
        for pid in left:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and marked(tag):
            time.sleep(0.1)
    left = marked(tag)
    if left:
        how += "+sigkill"
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        session_proc.wait(10)
    except subprocess.TimeoutExpired:
        session_proc.kill()
        session_proc.wait()
    for _ in range(50):
        if not marked(tag):
            return how, []
        time.sleep(0.1)
    return how, sorted(marked(tag))


def one_run(name: str, args, service: Service, work: str, index: int, round_no: int):
    tag = uuid.uuid4().hex
    root = tempfile.mkdtemp(prefix=f"{name}-{index}-", dir=work)
    dirs = {k: os.path.join(root, k) for k in ("home", "data", "cache", "config", "runtime",
                                               "chromium-profile")}
    for d in dirs.values():
        os.makedirs(d, mode=0o700)
    stamp_file = os.path.join(root, "exec.json")
    log_path = os.path.join(root, "output.log")

    # No bus, accessibility or shell settings from the caller's session leak into the run.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "AT_SPI", "TOVISK_", "XDG_SESSION"))}
    env.update({
        MARKER: tag,
        "HOME": dirs["home"],
        "XDG_DATA_HOME": dirs["data"],
        "XDG_CACHE_HOME": dirs["cache"],
        "XDG_CONFIG_HOME": dirs["config"],
        "XDG_RUNTIME_DIR": dirs["runtime"],
    })
    if name == "shell":
        env["TOVISK_WEB_URL"] = service.url
        env["TOVISK_API_URL"] = service.url + "/_api"
    url = service.url + "/dashboard"
    argv = program_argv(name, args.build_dir, url, dirs["chromium-profile"], args.disable_gpu)

    service.clear()
    with open("/proc/loadavg", encoding="utf-8") as f:
        load_before = float(f.read().split()[0])
    # The busy mode: one core kept busy by a background task for the whole run, the same for
    # every program. It ends by itself after the longest a run can take.
    hog = None
    if args.busy:
        hog = subprocess.Popen([sys.executable, "-c", HOG, str(2 * args.timeout + args.idle + 30)],
                               stdin=subprocess.DEVNULL, start_new_session=True)

    command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
               "--stamp", stamp_file, "--"] + argv
    with open(log_path, "w", encoding="utf-8") as log:
        session = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True, cwd=root)

    result = {"program": name, "round": round_no, "run": index, "argv": argv,
              "load_before": load_before, "ok": False}
    try:
        record = service.wait_request("/dashboard", args.timeout)
        report = service.wait_report(args.timeout) if record else None
        loaded_at = time.monotonic()

        stamp = None
        for _ in range(50):
            try:
                with open(stamp_file, encoding="utf-8") as f:
                    stamp = json.load(f)
                break
            except (OSError, ValueError):
                time.sleep(0.1)
        if stamp is None:
            result["error"] = "the program was never started (no exec stamp)"
            return result
        exec_ms = stamp["exec_ns"] / 1e6
        result["exec_ms_epoch"] = exec_ms
        if report is not None:
            # Processor time the program spent to get there: the steadier figure when the
            # machine is busy, since it does not depend on who else got the cores.
            program, _ = classify(stamp["pid"], tag)
            result["cpu_ms"] = cpu_ms([pid for pid, _, _ in program])
        if record is None:
            result["error"] = f"no GET /dashboard within {args.timeout:g} s"
        else:
            result["request_ms"] = round(record["time"] - exec_ms, 1)
        if record is not None and report is None:
            result["error"] = f"no page report within {args.timeout:g} s"
        if report is not None:
            body = report.get("report", {})
            result["report_ms"] = round(report["time"] - exec_ms, 1)
            if isinstance(body.get("time"), (int, float)):
                result["script_ms"] = round(body["time"] - exec_ms, 1)
            result["report_path"] = body.get("path")
            result["user_agent"] = body.get("userAgent")
            if body.get("path") != "/dashboard":
                result["error"] = f"the report came from {body.get('path')!r}, not /dashboard"
            else:
                result["ok"] = True

        # Every request of the run, as offsets from exec, to see where the time went. The report
        # can overtake the page's /_api/me request, so give that one a moment to arrive.
        if report is not None:
            service.wait_request("/_api/me", 5)
        status, records = service.call("GET", "/__records")
        if status == 200 and isinstance(records, list):
            result["requests"] = [{"ms": round(x["time"] - exec_ms, 1), "method": x["method"],
                                   "target": x["target"]} for x in records]
            me = [x for x in result["requests"] if x["method"] == "GET" and
                  x["target"].split("?")[0] == "/_api/me"]
            if me:
                result["render_ms"] = me[0]["ms"]

        # Idle, then memory.
        idle_left = args.idle - (time.monotonic() - loaded_at)
        if idle_left > 0:
            time.sleep(idle_left)
        program, session_helpers = classify(stamp["pid"], tag)
        total, listed = measure(program)
        helpers_total, helpers_listed = measure(session_helpers)
        result.update({
            "pss_kib": total["Pss"],
            "memory_kib": total,
            "processes": listed,
            "process_count": len(listed),
            "session_helpers_pss_kib": helpers_total["Pss"],
            "session_helpers": helpers_listed,
        })
        if session.poll() is not None:
            result["ok"] = False
            result["error"] = f"the program exited early (status {session.returncode})"
        return result
    finally:
        pid = None
        try:
            with open(stamp_file, encoding="utf-8") as f:
                pid = json.load(f)["pid"]
        except (OSError, ValueError, KeyError):
            pass
        if hog is not None:
            hog.kill()
            hog.wait()
        how, left = terminate(pid if pid else session.pid, tag, session)
        result["stopped"] = how
        if left:
            result["left_running"] = left
        with open(log_path, encoding="utf-8", errors="replace") as f:
            result["log_tail"] = f.read()[-1500:]
        if not args.keep_dirs:
            shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------------------------ summary

def median(values):
    return statistics.median(values) if values else None


def summarise(runs):
    summary = {}
    for name in PROGRAMS:
        mine = [r for r in runs if r["program"] == name and not r.get("warmup")]
        good = [r for r in mine if r["ok"]]
        summary[name] = {
            "runs": len(mine),
            "ok": len(good),
            "request_ms": median([r["request_ms"] for r in good]),
            "render_ms": median([r["render_ms"] for r in good if "render_ms" in r]),
            "script_ms": median([r["script_ms"] for r in good if "script_ms" in r]),
            "report_ms": median([r["report_ms"] for r in good]),
            "cpu_ms": median([r["cpu_ms"] for r in good if "cpu_ms" in r]),
            "pss_kib": median([r["pss_kib"] for r in good]),
            "session_helpers_pss_kib": median([r["session_helpers_pss_kib"] for r in good]),
            "process_count": median([r["process_count"] for r in good]),
            "request_ms_all": [r["request_ms"] for r in good],
            "report_ms_all": [r["report_ms"] for r in good],
            "pss_kib_all": [r["pss_kib"] for r in good],
        }
    return summary


def ratio(a, b):
    return round(a / b, 3) if a is not None and b else None


def ratios(summary):
    shell = summary["shell"]
    out = {}
    for peer in ("surf", "chromium"):
        other = summary[peer]
        out[f"shell/{peer}"] = {k: ratio(shell[k], other[k])
                                for k in ("request_ms", "render_ms", "script_ms", "report_ms",
                                          "cpu_ms", "pss_kib")}
    return out


def paired_ratios(runs):
    """Median over rounds of shell/peer within the same round: the programs of one round ran
    back to back, so this cancels load that drifts over the whole run."""
    out = {}
    keys = ("request_ms", "render_ms", "script_ms", "report_ms", "cpu_ms", "pss_kib")
    rounds = {}
    for r in runs:
        if r["ok"] and not r.get("warmup"):
            rounds.setdefault(r["round"], {})[r["program"]] = r
    for peer in ("surf", "chromium"):
        values = {}
        for k in keys:
            per_round = [round(g["shell"][k] / g[peer][k], 3) for g in rounds.values()
                         if "shell" in g and peer in g and g["shell"].get(k) and g[peer].get(k)]
            values[k] = median(per_round)
            values[k + "_rounds"] = per_round
        out[f"shell/{peer}"] = values
    return out


TARGETS = (
    ("page loaded (report arrival) <= 1.0x surf", "surf", "report_ms", 1.0),
    ("page loaded (page script time) <= 1.0x surf", "surf", "script_ms", 1.0),
    ("memory <= 0.6x surf", "surf", "pss_kib", 0.6),
    ("memory <= 0.8x chromium", "chromium", "pss_kib", 0.8),
)


def targets(r, paired):
    """Each target against the ratio of medians and against the per-round ratio."""
    out = {}
    for name, peer, key, limit in TARGETS:
        plain = r[f"shell/{peer}"][key]
        per_round = paired[f"shell/{peer}"][key]
        out[name] = {
            "limit": limit,
            "ratio_of_medians": plain,
            "met": None if plain is None else plain <= limit,
            "per_round_ratio": per_round,
            "met_per_round": None if per_round is None else per_round <= limit,
        }
    return out


def summary_rows(summary, paired, t, busy):
    """The figures a reader compares, as rows of the benchmarks' shared summary: the shell's
    median, the peer's median, the per-round ratio and the goal it is held to."""
    mode = "busy core" if busy else "quiet"
    rows = []
    goals = {(peer, key): (limit, name) for name, peer, key, limit in TARGETS}
    for key, figure, unit, scale in (("report_ms", "page loaded", "ms", 1),
                                     ("cpu_ms", "CPU time to page loaded", "ms", 1),
                                     ("pss_kib", "memory (PSS)", "MiB", 1024)):
        for peer in ("surf", "chromium"):
            ours, theirs = summary["shell"][key], summary[peer][key]
            ratio_value = paired[f"shell/{peer}"][key]
            goal = goals.get((peer, key))
            verdict = t[goal[1]]["met_per_round"] if goal else None
            rows.append({"figure": f"{figure}, {mode}", "unit": unit,
                         "ours": None if ours is None else round(ours / scale, 1),
                         "peer": peer,
                         "peer_value": None if theirs is None else round(theirs / scale, 1),
                         "ratio": ratio_value,
                         "goal": f"<= {goal[0]:.1f}x" if goal else None, "met": verdict})
    return rows


def fmt(value, unit=""):
    if value is None:
        return "-"
    if isinstance(value, int):
        return f"{value}{unit}"
    return f"{value:.1f}{unit}"


def table(summary, r, paired, t, idle):
    lines = []
    head = ("program", "ok/runs", "exec->request ms", "exec->render ms", "exec->script ms",
            "exec->report ms",
            f"PSS MiB @{idle:g}s", "procs", "bus helpers MiB")
    rows = [head]
    for name in PROGRAMS:
        s = summary[name]
        mib = None if s["pss_kib"] is None else s["pss_kib"] / 1024
        helpers = (None if s["session_helpers_pss_kib"] is None
                   else s["session_helpers_pss_kib"] / 1024)
        rows.append((name, f"{s['ok']}/{s['runs']}", fmt(s["request_ms"]), fmt(s["render_ms"]),
                     fmt(s["script_ms"]),
                     fmt(s["report_ms"]), fmt(mib), fmt(s["process_count"]), fmt(helpers)))
    for label, source in (("", r), (" (per round)", paired)):
        for key, values in source.items():
            rows.append((key + label, "", *(("-" if values[k] is None else f"{values[k]:.2f}x")
                                             for k in ("request_ms", "render_ms", "script_ms",
                                                       "report_ms", "pss_kib")),
                         "", ""))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for i, row in enumerate(rows):
        lines.append("  ".join(str(c).ljust(widths[j]) if j == 0 else str(c).rjust(widths[j])
                               for j, c in enumerate(row)).rstrip())
        if i == 0 or i == len(PROGRAMS):
            lines.append("  ".join("-" * w for w in widths))
    lines.append("")
    lines.append("medians of the successful runs; 'per round' is the median of the ratios taken")
    lines.append("within each round. PSS excludes the bus and accessibility helpers")
    lines.append("(dbus-daemon, at-spi-bus-launcher, at-spi2-registryd) for every program.")
    lines.append("")
    def verdict(met):
        return "met" if met else ("NOT met" if met is False else "unknown")
    lines.append("targets                                      medians          per round")
    for name, v in t.items():
        plain = "-" if v["ratio_of_medians"] is None else f"{v['ratio_of_medians']:.2f}x"
        per_round = "-" if v["per_round_ratio"] is None else f"{v['per_round_ratio']:.2f}x"
        lines.append(f"  {name:<43}  {plain:>6} {verdict(v['met']):<8}  {per_round:>6} "
                     f"{verdict(v['met_per_round'])}")
    return "\n".join(lines)


# ------------------------------------------------------------------------------ main

def load_now() -> str:
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def package_version(name: str):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                              text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.TimeoutExpired):
        return None


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--stamp":
        if len(sys.argv) < 5 or sys.argv[3] != "--":
            print("usage: startup.py --stamp FILE -- PROGRAM [ARGS...]", file=sys.stderr)
            return 2
        stamp_and_exec(sys.argv[2], sys.argv[4:])

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", required=True, help="folder holding tovisk and tovisk-devservice")
    parser.add_argument("--out", required=True, help="folder for the JSON results")
    parser.add_argument("--runs", type=int, default=5, help="measured runs per program (default 5)")
    parser.add_argument("--warmup", type=int, default=1,
                        help="rounds run first and not counted (default 1)")
    parser.add_argument("--idle", type=float, default=10.0,
                        help="seconds between the page report and the memory reading (default 10)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for the first request and for the report (default 30)")
    parser.add_argument("--programs", default=",".join(PROGRAMS),
                        help="comma-separated subset of shell,surf,chromium")
    parser.add_argument("--disable-gpu", action="store_true",
                        help="pass --disable-gpu to chromium (only if it will not run otherwise)")
    parser.add_argument("--keep-dirs", action="store_true",
                        help="keep each run's temporary home and log")
    parser.add_argument("--busy", action="store_true",
                        help="keep one core busy with a background loop during every run")
    parser.add_argument("--summary-out", default=None,
                        help="also write the summary rows (figure, ours, peer, ratio, goal) here")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    chosen = [p.strip() for p in args.programs.split(",") if p.strip()]
    unknown = [p for p in chosen if p not in PROGRAMS]
    if unknown or not chosen:
        parser.error(f"unknown program(s): {', '.join(unknown) or '(none)'}")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if not os.environ.get("DISPLAY"):
        print("startup: no DISPLAY; run this through run.sh (it starts Xvfb)", file=sys.stderr)
        return 2
    for tool in ["dbus-run-session"] + [p for p in chosen if p != "shell"]:
        if not shutil.which(tool):
            print(f"startup: {tool} is not installed", file=sys.stderr)
            return 2
    shell_bin = os.path.join(args.build_dir, "tovisk")
    service_bin = os.path.join(args.build_dir, "tovisk-devservice")
    for binary in ([shell_bin] if "shell" in chosen else []) + [service_bin]:
        if not os.access(binary, os.X_OK):
            print(f"startup: {binary} is missing; build first", file=sys.stderr)
            return 2

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tovisk-bench-startup-")
    started = dt.datetime.now(dt.timezone.utc)
    load_start = load_now()
    service = Service(service_bin, os.path.join(work, "devservice.log"))
    print(f"startup: stand-in service at {service.url}; {args.warmup} warm-up round(s), "
          f"{args.runs} measured round(s) of {', '.join(chosen)}", flush=True)

    runs = []
    try:
        total_rounds = args.warmup + args.runs
        for round_no in range(total_rounds):
            warm = round_no < args.warmup
            # Rotate the order each round so no program always follows the same one.
            order = chosen[round_no % len(chosen):] + chosen[:round_no % len(chosen)]
            for name in order:
                result = one_run(name, args, service, work, len(runs), round_no)
                result["warmup"] = warm
                runs.append(result)
                label = "warm-up" if warm else f"round {round_no - args.warmup + 1}/{args.runs}"
                if result["ok"]:
                    print(f"  {label:>11}  {name:<8}  request {fmt(result.get('request_ms')):>6} ms"
                          f"  render {fmt(result.get('render_ms')):>6} ms"
                          f"  script {fmt(result.get('script_ms')):>6} ms"
                          f"  report {fmt(result.get('report_ms')):>6} ms"
                          f"  CPU {fmt(result.get('cpu_ms')):>6} ms"
                          f"  PSS {result['pss_kib'] / 1024:7.1f} MiB"
                          f" in {result['process_count']} procs  (load {result['load_before']:.2f})",
                          flush=True)
                else:
                    print(f"  {label:>11}  {name:<8}  FAILED: {result.get('error')}", flush=True)
                if result.get("left_running"):
                    print(f"    could not stop pids {result['left_running']}", flush=True)
    finally:
        service.stop()
        if args.keep_dirs:
            print(f"startup: kept every run's home and log under {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    summary = summarise(runs)
    for name in PROGRAMS:
        if name not in chosen:
            summary.pop(name)
    have_all = all(p in summary for p in PROGRAMS)
    r = ratios(summary) if have_all else {}
    paired = paired_ratios(runs) if have_all else {}
    t = targets(r, paired) if have_all else {}

    document = {
        "started": started.isoformat(),
        "finished": dt.datetime.now(dt.timezone.utc).isoformat(),
        "settings": {"runs": args.runs, "warmup_rounds": args.warmup, "idle_s": args.idle,
                     "busy": args.busy,
                     "timeout_s": args.timeout, "chromium_disable_gpu": args.disable_gpu,
                     "display": "Xvfb 1280x800x24",
                     "memory": "sum of Pss from /proc/<pid>/smaps_rollup over the program's "
                               "processes; dbus-daemon, at-spi-bus-launcher and "
                               "at-spi2-registryd excluded for all programs"},
        "passed_env": {k: v for k, v in os.environ.items()
                       if k.startswith(("GTK_", "WEBKIT_", "GDK_", "LIBGL_", "MESA_"))},
        "machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                    "python": platform.python_version()},
        "versions": {"surf": package_version("surf"), "chromium": package_version("chromium"),
                     "webkit2gtk-4.1": package_version("libwebkit2gtk-4.1-0")},
        "summary": summary,
        "ratios": r,
        "paired_ratios": paired,
        "targets": t,
        "runs": runs,
    }
    if args.summary_out and have_all:
        with open(args.summary_out, "w", encoding="utf-8") as f:
            json.dump({"bench": "startup-busy" if args.busy else "startup",
                       "load": {"before": load_start, "after": load_now()},
                       "rounds": args.runs,
                       "rows": summary_rows(summary, paired, t, args.busy)}, f, indent=1)
    name = ("startup-busy-" if args.busy else "startup-") + started.strftime("%Y%m%dT%H%M%SZ") + ".json"
    path = os.path.join(args.out, name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)
    shutil.copyfile(path, os.path.join(args.out, "busy-latest.json" if args.busy else "latest.json"))

    if have_all:
        print()
        print(table(summary, r, paired, t, args.idle))
    else:
        for key, s in summary.items():
            print(f"{key}: {json.dumps({k: v for k, v in s.items() if not k.endswith('_all')})}")
    print(f"\nstartup: results written to {path}")
    return 1 if any(summary[p]["ok"] == 0 for p in summary) else 0


if __name__ == "__main__":
    sys.exit(main())
