"""Navigation decided by the shell, in the real window: external links, loopback links, the
bridge's scheme fallbacks, a second launch and a tovisk address opened through the desktop."""

import os
import subprocess
import tempfile
import time
import urllib.error
import unittest

from harness import (BIN, DevService, Display, Shell, install_recording_browser, is_light,
                     read_lines, wait_until)

PROBE_POINT = (700, 600)
# The splash's fail-safe: before this long after start only the page's readiness can reveal it.
SPLASH_FAIL_SAFE = 14


class NavigationTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)

    def start(self, web_url=None):
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        self.browser_log = install_recording_browser(home)
        shell = Shell(self.display, home=home, env={
            "TOVISK_WEB_URL": web_url or self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(shell.stop)
        return shell

    def dashboard_loads(self):
        return [r for r in self.service.records() if r["path"].endswith("/dashboard")]

    def test_links_leave_for_the_browser_or_go_nowhere(self):
        self.start()
        self.service.wait_report("loaded")
        outside = "https://tovisk-e2e.invalid/pricing"
        # A new-window link and a plain navigation to another https origin: the default browser.
        self.service.act({"id": 1, "click": {"href": outside + "?a", "target": "_blank"}})
        self.service.act({"id": 2, "assign": outside + "?b"})
        wait_until(lambda: len(read_lines(self.browser_log)) >= 2, 10, what="browser opened")
        self.assertEqual(read_lines(self.browser_log), [outside + "?a", outside + "?b"])

        # Loopback addresses of another origin, however the host is written: nothing at all.
        for target in (f"http://127.0.0.1:1/x", f"http://localhost:{self.service.port}/dashboard",
                       "http://[::1]:9/"):
            self.service.act({"id": target, "assign": target})
        # A same-origin page proceeds: the stand-in sees it.
        self.service.act({"id": 3, "assign": "/jobs"})
        self.service.wait_request("/jobs")
        self.assertEqual(len(read_lines(self.browser_log)), 2)
        self.assertEqual(len(self.dashboard_loads()), 1)

    # Regression: the navigation rules ran for every frame, so frames of the page's own making
    # (srcdoc, data:, blob:) never loaded. They load now; a data: document for the page itself
    # is still refused.
    def test_frames_of_the_page_load_and_the_rules_keep_the_main_frame(self):
        self.start()
        self.service.wait_report("loaded")
        for kind in ("srcdoc", "data", "blob"):
            self.assertEqual(self.service.act({"id": kind, "frame": kind})["loaded"], True, kind)
        self.service.act({"id": "top", "assign": "data:text/html,<p>replaced</p>"})
        # The page is still there to answer, and it never left. The refused navigation is decided
        # only at its response, and starting it cancels the page's requests in flight, so an
        # action the page took up meanwhile may be lost with them: ask again until it answers.
        echo = None
        for attempt in range(4):
            try:
                echo = self.service.act({"id": f"after-{attempt}", "fetch": "/_api/__echo?after=1"},
                                        timeout=5)
                break
            except urllib.error.HTTPError:  # 408: no answer to that one
                continue
        self.assertIsNotNone(echo, "the page stopped answering")
        self.assertEqual(echo["href"], self.service.url + "/dashboard")
        self.assertEqual(len(self.dashboard_loads()), 1)
        self.assertEqual(read_lines(self.browser_log), [])

    def test_refused_ready_call_falls_back_to_the_scheme_address(self):
        shell = self.start(web_url=f"http://localhost:{self.service.port}")
        report = self.service.wait_report("loaded")
        self.assertFalse(report["invoke"]["ok"])
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), SPLASH_FAIL_SAFE,
                   what="splash gone")
        # Seen before the fail-safe could have fired, the reveal came from the fallback address.
        self.assertLess(time.monotonic() - shell.started, SPLASH_FAIL_SAFE)
        self.assertEqual(len(self.dashboard_loads()), 1)  # the page never left

    # Regression (flaky under load): this case once waited for a sign that depended on time
    # (the splash gone before its fail-safe); the opened address now leaves a mark of its own at
    # the stand-in, the claim it makes.
    def test_second_launch_and_opened_tovisk_address_reach_the_running_shell(self):
        shell = self.start()
        self.service.wait_report("loaded")
        pid = wait_until(shell.shell_pid, 10, what="shell pid")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update({"HOME": shell.home, "DISPLAY": self.display.name,
                    "XDG_DATA_HOME": os.path.join(shell.home, ".local/share"),
                    "XDG_CONFIG_HOME": os.path.join(shell.home, ".config"),
                    "DBUS_SESSION_BUS_ADDRESS": self.bus_address(pid)})

        # A second launch without arguments exits at once and leaves one shell running.
        second = subprocess.run([BIN], env=env, timeout=20, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(wait_until(shell.shell_pid, 5), pid)

        # A sign-in address opened through the desktop reaches the running shell. The shell did
        # not start a sign-in, so it asks first: Enter is "Cancel", and nothing is claimed.
        refused = "0123456789abcdef0123456789ABCDEF"
        self.open_token_link(env, refused)
        self.answer_sign_in_question("Return")
        # Said yes to, the token is redeemed in the webview (there is no local origin here).
        token = "fedcba9876543210FEDCBA9876543210"
        self.open_token_link(env, token)
        self.answer_sign_in_question("alt+s")
        claim = self.service.wait_request("/_api/auth/desktop/claim", 20)
        self.assertEqual(claim["target"], f"/_api/auth/desktop/claim?token={token}")
        self.assertNotIn(f"/_api/auth/desktop/claim?token={refused}",
                         [r["target"] for r in self.service.records()])
        self.assertEqual(wait_until(shell.shell_pid, 5), pid)

    def open_token_link(self, env, token):
        subprocess.run(["xdg-open", f"tovisk://auth/done?token={token}"], env=env, timeout=20,
                       check=True)

    def answer_sign_in_question(self, key):
        xdotool = lambda *args: subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                                               capture_output=True, text=True, timeout=30)
        question = wait_until(lambda: xdotool("search", "--onlyvisible", "--name",
                                              "^Tovisk sign-in$").stdout.split(),
                              20, what="the sign-in question")[0]
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "--window", question, key)
        wait_until(lambda: not xdotool("search", "--onlyvisible", "--name",
                                       "^Tovisk sign-in$").stdout.split(),
                   10, what="the question answered")

    @staticmethod
    def bus_address(pid):
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"DBUS_SESSION_BUS_ADDRESS="):
                    return item.split(b"=", 1)[1].decode()
        raise AssertionError("the shell has no session bus")


if __name__ == "__main__":
    unittest.main()
