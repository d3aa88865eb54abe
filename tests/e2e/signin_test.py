"""Sign-in that only this app can start: a hostile web page in a real browser (Debian's chromium,
headless) sends claim tokens to the shell's loopback callback every way a page can, and none of
them signs the app in; a sign-in the app started still does."""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DevService, Display, Shell, header, install_recording_browser, shipped_shell,
                     wait_until)

CHROMIUM = shutil.which("chromium")

# One token per way in, so a claim would say which way got through.
TOKENS = {way: f"{n:x}" * 32 for n, way in enumerate(("fetch", "image", "frame", "navigation"), 10)}


def attack_pages(port):
    """The attacker's two pages: one sends the token as an image, from a frame and with a
    script's fetch (an image that arrives late holds the page open until the fetch is done);
    the other sends the browser itself to the callback, a top-level navigation."""
    ok = f"http://127.0.0.1:{port}/ok?token="
    return {
        "/": f"""<!doctype html><title>A page the user happens to visit</title>
<script>fetch("{ok}{TOKENS['fetch']}", {{mode: "no-cors"}});</script>
<img src="{ok}{TOKENS['image']}"><iframe src="{ok}{TOKENS['frame']}"></iframe>
<img src="/late">""".encode(),
        "/go": f"""<!doctype html><script>location.href = "{ok}{TOKENS['navigation']}";</script>""".encode(),
    }


class HostilePage:
    """The attacker's page on another loopback origin."""

    def __init__(self, pages):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/late":
                    time.sleep(2)
                body = pages.get(self.path, b"")
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(CHROMIUM, "needs Debian's chromium")
class SigninTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        binary = shipped_shell(self)
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        install_recording_browser(home, follow=True)
        self.shell = Shell(self.display, home=home, binary=binary, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded")
        me = self.service.wait_request("/_api/me")
        self.port = re.search(r"\(loopback (\d+); linux\)", header(me, "User-Agent")).group(1)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)

    def question(self):
        return self.xdotool("search", "--onlyvisible", "--name", "^Tovisk sign-in$").stdout.split()

    def claimed_tokens(self):
        return [r["target"].split("token=", 1)[1] for r in self.service.records()
                if r["path"] == "/_api/auth/desktop/claim"]

    def test_a_hostile_page_cannot_sign_the_app_in(self):
        page = HostilePage(attack_pages(self.port))
        self.addCleanup(page.close)
        profile = tempfile.mkdtemp(prefix="tovisk-e2e-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        for address in (page.url, page.url + "go"):
            subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                            "--disable-quic", "--no-first-run", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync",
                            f"--user-data-dir={profile}", "--dump-dom", address],
                           capture_output=True, timeout=120, check=True)

        # The image, the fetch and the frame were refused at the callback. The top-level
        # navigation reached it, but the app started no sign-in: it asks, and Enter says Cancel.
        question = wait_until(self.question, 20, what="the sign-in question")[0]
        self.xdotool("windowfocus", "--sync", question)
        self.xdotool("key", "--window", question, "Return")
        wait_until(lambda: not self.question(), 10, what="the question answered")

        # A sign-in the app starts still completes without a question, and its token is the only
        # one ever claimed.
        signin = f"{self.service.url}/auth/desktop-google?port={self.port}"
        self.service.act({"id": "signin", "assign": signin})
        wait_until(self.claimed_tokens, 20, what="the claim of the app's own sign-in")
        claimed = self.claimed_tokens()
        self.assertEqual(len(claimed), 1)
        self.assertNotIn(claimed[0], TOKENS.values())
        self.assertFalse(self.question())


if __name__ == "__main__":
    unittest.main()
