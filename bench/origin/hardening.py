"""Figures of the shell under two hostile local clients, measured on the real executable with the
shipped sample web app, under Xvfb and a session bus, everything on 127.0.0.1:

  exhaustion: the shell starts with a soft limit of 1,024 descriptors; a client opens 1,100 idle
              connections to the origin server and holds them past a reachability probe, then
              closes them.
  body:       a client without the gate secret announces and sends 1 GiB to /_api/x.

For each: the shell's open descriptors (/proc/<pid>/fd), threads and resident memory
(/proc/<pid>/status) before, at the peak and after, and whether the shell survived.

  TOVISK_BIN=build/release/tovisk TOVISK_DEVSERVICE_BIN=build/release/tovisk-devservice \
      python3 bench/origin/hardening.py
"""

import json
import os
import re
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import BIN, DevService, Display, Shell, wait_until  # noqa: E402

WEBAPP = os.path.join(HERE, "..", "..", "tools", "devservice", "webapp")


def usage(pid):
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    threads = re.search(r"^Threads:\s+(\d+)", status, re.M)
    rss = re.search(r"^VmRSS:\s+(\d+)", status, re.M)
    if not threads or not rss:
        return None  # the process has ended and is not reaped yet
    return {"fds": fds, "threads": int(threads.group(1)), "rss_mib": int(rss.group(1)) // 1024}


class Sampler:
    """Keeps the highest figures seen while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, {}, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            now = usage(self.pid)
            if now is None:
                return
            for key, value in now.items():
                self.peak[key] = max(self.peak.get(key, 0), value)
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def origin_port(service):
    href = service.wait_report("loaded")["href"]
    return int(re.match(r"http://127\.0\.0\.1:(\d+)/", href).group(1))


def start(display, service, root):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        shell = Shell(display, binary=os.path.join(root, "tovisk"), env={
            "TOVISK_WEB_URL": service.url, "TOVISK_API_URL": service.url + "/_api"})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    pid = wait_until(shell.shell_pid, 10, what="shell pid")
    port = origin_port(service)
    time.sleep(3)  # let the first page's connections end before the baseline
    return shell, pid, port


def exhaustion(display, service, root):
    shell, pid, port = start(display, service, root)
    before = usage(pid)
    sampler = Sampler(pid)
    held = []
    for _ in range(1100):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        held.append(s)
    time.sleep(10)  # past the reachability watcher's next probe (every 6 s)
    during = usage(pid)
    for s in held:
        s.close()
    peak = sampler.stop()
    time.sleep(5)
    after = usage(pid)
    alive = shell.proc.poll() is None and after is not None
    answers = False
    if alive:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            answers = s.recv(16).startswith(b"HTTP/1.1 200")
    log = shell.log()
    shell.stop()
    return {"before": before, "during": during, "peak": peak, "after_5s": after,
            "survived": alive, "answers_after": answers, "exit": shell.proc.poll(),
            "log_tail": log.splitlines()[-4:],
            "log_lines_about_limit": sum(1 for line in log.splitlines()
                                         if "connection" in line and "origin" in line)}


def big_body(display, service, root):
    shell, pid, port = start(display, service, root)
    before = usage(pid)
    sampler = Sampler(pid)
    size = 1 << 30
    chunk = b"x" * (1 << 20)
    status = None
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"POST /_api/x HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode())
        try:
            for _ in range(size // len(chunk)):
                s.sendall(chunk)
            answer = s.recv(64)
            status = answer.split(b"\r\n", 1)[0].decode()
        except OSError as e:
            status = f"connection ended: {e}"
    peak = sampler.stop()
    time.sleep(2)
    after = usage(pid)
    shell.stop()
    return {"before": before, "peak": peak, "after_2s": after, "answer": status}


def main():
    display = Display()
    root = tempfile.mkdtemp(prefix="tovisk-hardening-")
    try:
        shutil.copy2(BIN, os.path.join(root, "tovisk"))
        shutil.copytree(WEBAPP, os.path.join(root, "ui"))
        figures = {}
        for name, scenario in (("exhaustion", exhaustion), ("body", big_body)):
            service = DevService()  # a fresh one, so its first "loaded" report is this shell's
            try:
                figures[name] = scenario(display, service, root)
            finally:
                service.stop()
        print(json.dumps(figures, indent=2))
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
