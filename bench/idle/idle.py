#!/usr/bin/env python3
"""Idle benchmark: what the shell costs while the sample web app sits open and nobody touches it.

Run it through run.sh, which puts it under Xvfb and a session bus when there is no display.
Standard library only.

It starts the stand-in service and the shell as `make run` does (the executable copied beside the
sample web app in ui/, so the page comes from the shell's own loopback origin and its /_api calls
go through the gateway), waits for the page's "loaded" report, lets the page settle, then reads the
shell's own process (not Xvfb, not WebKit's helper processes) at the start and the end of the idle
window: user + system time, threads, open descriptors.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

GOAL_PERCENT = 0.5
TICK = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))
WEBAPP = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "devservice", "webapp"))


def load_now() -> str:
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def sample(pid: int):
    """(cpu seconds, threads, descriptors, start time) of one process; user + system time of all
    its threads, not of children that ended (the shell's own cost only)."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().decode("utf-8", "replace").rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    return cpu, int(fields[17]), len(os.listdir(f"/proc/{pid}/fd")), int(fields[19])


def comm(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


class Service:
    """The stand-in service on a free loopback port, its output in a file as run-dev.sh keeps it
    (a pipe nobody reads could fill and stall it during a long window)."""

    def __init__(self, binary: str, work: str):
        self.out = open(os.path.join(work, "devservice.out"), "w+", encoding="utf-8")
        self.err = open(os.path.join(work, "devservice.log"), "w", encoding="utf-8")
        self.proc = subprocess.Popen([binary, "--port", "0"], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        self.url = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            line = self.out.readline()
            if line.endswith("\n") and line.startswith("listening "):
                self.url = line.split(" ", 1)[1].strip().rstrip("/")
                break
            time.sleep(0.05)
        if not self.url:
            self.stop()
            raise RuntimeError("the stand-in service did not start")
        if not self.url.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"the stand-in service is not on loopback: {self.url}")

    def wait_report(self, key: str, timeout_s: float):
        """The page's report carrying `key`, or None when none came in time."""
        url = f"{self.url}/__wait_report?key={key}&timeout_ms={int(timeout_s * 1000)}"
        try:
            with urllib.request.urlopen(url, timeout=timeout_s + 5) as answer:
                return json.loads(answer.read()).get("report")
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


def stop_shell(proc: subprocess.Popen) -> None:
    """Ends the shell and whatever it started (its WebKit helpers share its process group)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        except ProcessLookupError:
            pass
    # Helpers that outlived the shell.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def measure(args, work: str) -> dict:
    service = Service(os.path.join(args.build_dir, "tovisk-devservice"), work)
    shell = None
    shell_log = open(os.path.join(work, "shell.log"), "w", encoding="utf-8")
    try:
        print(f"idle: stand-in service at {service.url}", flush=True)
        # The shell as it ships: the executable with the web app in ui/ beside it.
        app = os.path.join(work, "app")
        os.makedirs(app)
        binary = os.path.join(app, "tovisk")
        shutil.copy2(os.path.join(args.build_dir, "tovisk"), binary)
        shutil.copytree(WEBAPP, os.path.join(app, "ui"))

        # A home of its own, so no sign-in, runner enrollment or setting of the caller's reaches
        # the run (and nothing from the run is left in the caller's home).
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVISK_")}
        for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_STATE_HOME", "state")):
            env[key] = os.path.join(work, sub)
            os.makedirs(env[key], mode=0o700)
        env["TOVISK_WEB_URL"] = service.url
        env["TOVISK_API_URL"] = service.url + "/_api"

        started_at = time.monotonic()
        shell = subprocess.Popen([binary], env=env, cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=shell_log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        report = service.wait_report("loaded", args.timeout)
        if shell.poll() is not None:
            raise RuntimeError(f"the shell exited with {shell.returncode} before the window "
                               f"(log: {shell_log.name})")
        if report is None:
            raise RuntimeError(f"the page did not report loaded within {args.timeout:g} s")
        if comm(shell.pid) != "tovisk":
            raise RuntimeError(f"process {shell.pid} is {comm(shell.pid)!r}, not the shell")
        loaded_s = time.monotonic() - started_at
        print(f"idle: page loaded after {loaded_s:.1f} s; settling {args.settle_seconds:g} s, "
              f"then {args.idle_seconds:g} s idle", flush=True)
        # The page's first requests, the splash's fade and WebKit's own start-up work are not idle.
        time.sleep(args.settle_seconds)

        load_before = load_now()
        t0 = time.monotonic()
        cpu0, threads0, fds0, start0 = sample(shell.pid)
        time.sleep(args.idle_seconds)
        if shell.poll() is not None:
            raise RuntimeError(f"the shell exited with {shell.returncode} during the window")
        cpu1, threads1, fds1, start1 = sample(shell.pid)
        t1 = time.monotonic()
        load_after = load_now()
        if start1 != start0:
            raise RuntimeError("the shell's process changed during the window")
    finally:
        if shell is not None:
            stop_shell(shell)
        shell_log.close()
        service.stop()

    window = t1 - t0
    cpu = cpu1 - cpu0
    percent = 100.0 * cpu / window
    return {
        "bench": "idle",
        "percent_of_core": round(percent, 3),
        "cpu_s": round(cpu, 3),
        "window_s": round(window, 2),
        "idle_seconds": args.idle_seconds,
        "settle_seconds": args.settle_seconds,
        "page_loaded_s": round(loaded_s, 2),
        "threads": {"before": threads0, "after": threads1},
        "fds": {"before": fds0, "after": fds1},
        "load": {"before": load_before, "after": load_after},
        "goal": f"<= {GOAL_PERCENT} %",
        "met": percent <= GOAL_PERCENT,
        "clock_ticks_per_s": TICK,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", required=True,
                        help="folder holding tovisk and tovisk-devservice")
    parser.add_argument("--out", required=True, help="folder for the JSON results")
    parser.add_argument("--idle-seconds", type=float, default=120.0,
                        help="length of the idle window (default 120)")
    parser.add_argument("--settle-seconds", type=float, default=10.0,
                        help="wait between the page's loaded report and the window (default 10)")
    parser.add_argument("--display", default="the caller's display",
                        help="how the display was had, for the results (run.sh sets it)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds to wait for the page's loaded report (default 60)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.idle_seconds <= 0:
        parser.error("--idle-seconds must be above 0")
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        print("idle: no display; run this through run.sh (it starts Xvfb)", file=sys.stderr)
        return 2
    for name in ("tovisk", "tovisk-devservice"):
        if not os.access(os.path.join(args.build_dir, name), os.X_OK):
            print(f"idle: {args.build_dir}/{name} is missing (run make build)", file=sys.stderr)
            return 2

    # A plain kill of the benchmark still stops the shell and the stand-in (the finally above).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    started = dt.datetime.now(dt.timezone.utc)
    work = tempfile.mkdtemp(prefix="tovisk-bench-idle-")
    try:
        result = measure(args, work)
    except (RuntimeError, OSError) as e:
        print(f"idle: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result["started"] = started.isoformat()
    result["finished"] = dt.datetime.now(dt.timezone.utc).isoformat()
    result["display"] = args.display
    result["cpus"] = os.cpu_count()

    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "idle-" + started.strftime("%Y%m%dT%H%M%SZ") + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    shutil.copyfile(path, os.path.join(args.out, "idle-latest.json"))

    verdict = "met" if result["met"] else "NOT met"
    print(f"idle: {result['percent_of_core']:.3f} % of a core ({result['cpu_s']:.2f} s CPU in "
          f"{result['window_s']:.1f} s), goal <= {GOAL_PERCENT} %: {verdict}")
    print(f"idle: threads {result['threads']['before']} -> {result['threads']['after']}, "
          f"descriptors {result['fds']['before']} -> {result['fds']['after']}, "
          f"load {result['load']['before']} -> {result['load']['after']}")
    print(f"idle: results written to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
