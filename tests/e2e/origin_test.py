"""The shipped web app served by the shell's own origin server, its API calls through the
gateway, and sign-in through the browser with the loopback callback."""

import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (header, BIN, DevService, Display, Shell, install_recording_browser, is_light,
                     listening_ports_of, open_to_others, read_lines, wait_until)

WEBAPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "devservice", "webapp")
PROBE_POINT = (700, 600)



class OriginTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        # The shell beside a shipped copy of the sample web app.
        self.root = tempfile.mkdtemp(prefix="tovisk-e2e-app-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.binary = os.path.join(self.root, "tovisk")
        shutil.copy2(BIN, self.binary)
        shutil.copytree(WEBAPP, os.path.join(self.root, "ui"))

    def start(self, browser_follows=False, soft_descriptor_limit=None, files=None):
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        for name, text in (files or {}).items():  # files that exist before the shell starts
            path = os.path.join(home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.chmod(os.path.dirname(path), 0o755)  # as older versions made their folders
            with open(path, "w") as f:
                f.write(text)
        self.browser_log = install_recording_browser(home, follow=browser_follows)
        # The shell inherits this process's descriptor limits.
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft_descriptor_limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft_descriptor_limit, saved[1]))
        try:
            shell = Shell(self.display, home=home, binary=self.binary, env={
                "TOVISK_WEB_URL": self.service.url,
                "TOVISK_API_URL": self.service.url + "/_api",
            })
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        self.addCleanup(shell.stop)
        return shell

    def test_shipped_app_loads_from_the_origin_server_and_calls_through_the_gateway(self):
        shell = self.start()
        report = self.service.wait_report("loaded")
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/dashboard", report["href"])
        self.assertIsNotNone(m, report["href"])
        self.assertEqual(report["webOrigin"], self.service.url)
        self.assertEqual(report["invoke"], {"ok": True, "value": "0.0.15"})
        self.assertIn(f"tovisk ui dir: {os.path.join(self.root, 'ui')}\n", shell.log())

        me = self.service.wait_request("/_api/me")
        self.assertEqual(header(me, "X-Tovisk-Client"), "desktop")
        self.assertEqual(header(me, "X-Tovisk-Client-Version"), "0.0.15")
        self.assertEqual(header(me, "X-Tovisk-Client-OS"), "linux")
        self.assertEqual(header(me, "Origin"), self.service.url)
        self.assertIsNone(header(me, "X-Tovisk-Origin"))  # the gate stops at the shell
        # The stand-in never served the page itself.
        self.assertFalse([r for r in self.service.records() if r["path"] == "/dashboard"])
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 15, what="web app shown")

    def cookie_file(self, shell):
        path = os.path.join(shell.home, ".local/share/com.tovisk.app/session-cookies.json")
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_gate_transports_and_the_cookie_jar(self):
        # Temporary copies of the credential files that a killed shell left behind.
        app_dir = ".local/share/com.tovisk.app"
        stale = [".session-cookies.json.Ab12Cd", ".runner-token.x9Y8z7"]
        shell = self.start(files={os.path.join(app_dir, name): "copy" for name in stale})
        self.service.wait_report("loaded")
        for name in stale:
            self.assertFalse(os.path.exists(os.path.join(shell.home, app_dir, name)), name)

        xhr = self.service.act({"id": "xhr", "xhr": "/_api/__echo?via=xhr"})
        self.assertEqual(xhr["status"], 200)
        echoed = json.loads(xhr["body"])
        self.assertEqual(echoed["target"], "/_api/__echo?via=xhr")
        names = [name.lower() for name, _ in echoed["headers"]]
        self.assertIn("x-tovisk-client", names)
        self.assertNotIn("x-tovisk-origin", names)

        # Event streams carry the gate in the query; the service never sees it.
        self.service.act({"id": "es", "eventsource": "/_api/__echo?via=es"})
        record = self.service.wait_request("/_api/__echo")
        targets = [r["target"] for r in self.service.records() if r["path"] == "/_api/__echo"]
        self.assertIn("/_api/__echo?via=es", targets)
        self.assertFalse([t for t in targets if "tovisk_gate" in t])

        # A URL object is not recognised by the gate script: refused at the shell.
        refused = self.service.act({"id": "url", "fetch": "/_api/__echo?via=url", "urlObject": True})
        self.assertEqual(refused["status"], 403)
        self.assertEqual(refused["body"], "Forbidden")
        self.assertNotIn("/_api/__echo?via=url", [r["target"] for r in self.service.records()])

        # A cookie the service sets is kept in the file and sent with the next call.
        self.service.act({"id": "set", "fetch": "/_api/__set_cookie?name=sid&value=abc"})
        self.assertEqual(self.cookie_file(shell), '[["sid","abc"]]')
        mode = os.stat(os.path.join(shell.home, ".local/share/com.tovisk.app/session-cookies.json")).st_mode
        self.assertEqual(mode & 0o777, 0o600)
        echoed = json.loads(self.service.act({"id": "next", "fetch": "/_api/__echo?after=1"})["body"])
        self.assertIn(["Cookie", "sid=abc"], echoed["headers"])

        # Regression: the data folder was 0755 and the web engine's data and cache folders let
        # anyone read the app's local storage and cache. The data folder (0755 above, as an older
        # version left it), everything the shell keeps there and both web engine folders are the
        # user's alone now.
        data = os.path.join(shell.home, app_dir)
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
        for folder in (data, os.path.join(shell.home, ".cache/com.tovisk.app")):
            self.assertTrue(os.path.isdir(os.path.join(folder, "webview")), folder)
            self.assertEqual(open_to_others(folder, closed_folders=("webview",)), [], folder)

    def test_sign_in_through_the_browser_lands_signed_in(self):
        shell = self.start(browser_follows=True)
        self.service.wait_report("loaded")
        me = self.service.wait_request("/_api/me")
        port = re.search(r"\(loopback (\d+); linux\)", header(me, "User-Agent")).group(1)
        since = self.service.records()[-1]["seq"]

        # The web app starts sign-in on the service's own origin: the browser gets it.
        signin = f"{self.service.url}/auth/desktop-google?port={port}"
        self.service.act({"id": "signin", "assign": signin})
        claim = self.service.get_json(
            f"/__wait?path=/_api/auth/desktop/claim&since={since}&timeout_ms=20000", 25)
        self.assertIsNone(header(claim, "Cookie"))
        self.assertIsNone(header(claim, "X-Tovisk-Client"))
        # The dashboard loads again, and its first API call carries the new session.
        after = self.service.get_json(
            f"/__wait?path=/_api/me&since={claim['seq']}&timeout_ms=20000", 25)
        self.assertRegex(header(after, "Cookie") or "", r"^tovisk_session=s-[0-9a-f]{8}$")
        self.assertRegex(self.cookie_file(shell), r'^\[\["tovisk_session","s-[0-9a-f]{8}"\]\]$')
        # The browser got the page's address with the sign-in's one-time state added.
        opened = read_lines(self.browser_log)
        self.assertEqual(len(opened), 1, opened)
        self.assertRegex(opened[0], re.escape(signin) + r"&state=[0-9a-f]{32}$")

    def test_sign_in_without_the_local_origin_redeems_in_the_webview(self):
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        install_recording_browser(home, follow=True)
        shell = Shell(self.display, home=home, env={
            "TOVISK_WEB_URL": self.service.url, "TOVISK_API_URL": self.service.url + "/_api"})
        self.addCleanup(shell.stop)
        first = self.service.wait_request("/dashboard")
        self.service.wait_report("loaded")
        port = re.search(r"\(loopback (\d+); linux\)", header(first, "User-Agent")).group(1)
        # Same origin: the browser opens it and the webview follows too, leaving the page.
        self.service.act({"id": "signin", "assign": f"/auth/desktop-oauth?port={port}"}, wait=False)
        claim = self.service.wait_request("/_api/auth/desktop/claim", 20)
        # The webview itself redeems: the request carries the shell's user agent.
        self.assertEqual(header(claim, "User-Agent"), header(first, "User-Agent"))
        self.assertRegex(claim["target"], r"^/_api/auth/desktop/claim\?token=[0-9a-f]{32}$")

    # Regression: loaded directly (no ui/), the web app's own cookies lived only as long as the
    # process, so the user was signed out at every launch.
    def test_web_app_cookies_survive_a_restart_without_the_local_origin(self):
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {"TOVISK_WEB_URL": self.service.url, "TOVISK_API_URL": self.service.url + "/_api"}
        first = Shell(self.display, home=home, env=env)
        self.service.wait_report("loaded")
        answer = self.service.act(
            {"id": "keep", "fetch": "/_api/__set_cookie?name=keep&value=k1&max_age=3600"})
        self.assertEqual(answer["status"], 200)
        since = self.service.records()[-1]["seq"]
        os.kill(wait_until(first.shell_pid, 10, what="shell pid"), signal.SIGTERM)
        self.assertEqual(first.wait_exit(), 0)
        first.stderr.close()

        second = Shell(self.display, home=home, env=env)
        self.addCleanup(second.stop)
        page = self.service.get_json(f"/__wait?path=/dashboard&since={since}&timeout_ms=20000", 25)
        self.assertIn("keep=k1", header(page, "Cookie") or "")
        folder = os.path.join(home, ".local/share/com.tovisk.app/webview")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(folder, "cookies.sqlite")).st_mode & 0o777, 0o600)

    # Regression and load suite: with the common soft limit of 1,024 descriptors, about 1,100 idle
    # local connections to the origin server used to take every descriptor; the next
    # reachability probe failed, creating the offline page aborted inside WebKit and the shell
    # died. Now the shell raises its limit, turns connections past its budget away, and keeps
    # its sign-in listener and its probes working.
    def test_descriptor_exhaustion_leaves_the_shell_up_and_it_recovers(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4096:
            self.skipTest(f"the hard descriptor limit ({hard}) leaves no room for the burst")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        shell = self.start(soft_descriptor_limit=1024)
        report = self.service.wait_report("loaded")
        port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", report["href"]).group(1))
        pid = wait_until(shell.shell_pid, 10, what="shell pid")
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 15, what="web app shown")
        self.assertEqual(self.soft_descriptor_limit(pid), hard)
        signin_port = next(p for _, p in listening_ports_of(pid) if p != port)
        # The baseline once the first reachability probe is done and the page has settled.
        self.service.wait_request("/_api")
        baseline = self.usage(pid)

        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(1100):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        # A reachability probe made during the burst reaches the service, and the sign-in
        # listener still answers.
        since = self.service.records()[-1]["seq"]
        self.service.get_json(f"/__wait?path=/_api&since={since}&timeout_ms=20000", 25)
        with socket.create_connection(("127.0.0.1", signin_port), timeout=10) as s:
            s.sendall(b"GET /nothing HTTP/1.1\r\n\r\n")
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 404"))
        self.assertIsNone(shell.proc.poll())

        for s in held:
            s.close()
        held.clear()
        wait_until(lambda: self.get_status(port) == 200, 20, what="origin answering again")
        # Workers end with their connections; a small pool of idle ones (at most 16) may stay.
        wait_until(lambda: self.usage(pid)["threads"] <= baseline["threads"] + 16, 20,
                   what=f"threads back near {baseline}")
        wait_until(lambda: self.usage(pid)["fds"] <= baseline["fds"] + 2, 20,
                   what=f"descriptors back to {baseline}")
        self.assertIsNone(shell.proc.poll())
        log = shell.log()
        self.assertNotIn("tovisk panic", log)
        self.assertEqual(log.count("tovisk origin: too many connections"), 1, log)

    @staticmethod
    def soft_descriptor_limit(pid):
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise AssertionError("no descriptor limit")

    @staticmethod
    def usage(pid):
        """Threads, and descriptors apart from the /proc and /sys files that WebKit's memory
        pressure monitor opens (once, and keeps) when the process grows."""
        with open(f"/proc/{pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        fds = 0
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{name}")
            except OSError:
                continue
            fds += not target.startswith(("/proc/", "/sys/"))
        return {"threads": threads, "fds": fds}

    @staticmethod
    def get_status(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                return int(s.recv(16)[9:12])
        except (OSError, ValueError):
            return None


if __name__ == "__main__":
    unittest.main()
