"""Sign-in that only this app can start: a hostile web page in a real browser (Debian's chromium,
headless) sends claim tokens to the shell's loopback callback every way a page can, and none of
them signs the app in; a sign-in the app started still does. The shell opens each sign-in with a
one-time `state` that the stand-in echoes into the callback: while the app's own sign-in is
pending, the page's callbacks with a wrong, used or missing state and its prefetches and
prerenders are not claimed, and the browser's own answer is, without a question."""

import http.server
import json
import os
import re
import urllib.error
import urllib.request
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DevService, Display, Shell, header, install_recording_browser, read_lines,
                     shipped_shell, wait_until)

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


def run_chromium(profile, address):
    """Has headless chromium load `address` (and whatever it leads to) until the page is done."""
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                    "--disable-quic", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={profile}", "--dump-dom", address],
                   capture_output=True, timeout=120, check=True)


class SigninCase(unittest.TestCase):
    """The shipped shell against the stand-in, with a browser that records the addresses the shell
    opens and, with `BROWSER_FOLLOWS`, goes through each at once."""

    BROWSER_FOLLOWS = True

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        binary = shipped_shell(self)
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        self.browser_log = install_recording_browser(home, follow=self.BROWSER_FOLLOWS)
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

    def profile(self):
        profile = tempfile.mkdtemp(prefix="tovisk-e2e-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        return profile


@unittest.skipUnless(CHROMIUM, "needs Debian's chromium")
class SigninTest(SigninCase):
    def test_a_hostile_page_cannot_sign_the_app_in(self):
        page = HostilePage(attack_pages(self.port))
        self.addCleanup(page.close)
        profile = self.profile()
        for address in (page.url, page.url + "go"):
            run_chromium(profile, address)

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
        # The browser was given the address with the sign-in's state, which the stand-in echoed.
        self.assertRegex(read_lines(self.browser_log)[0], re.escape(signin) + r"&state=[0-9a-f]{32}$")


# The attacker's tokens while the app's own sign-in is pending, one per way in.
PENDING_TOKENS = {way: f"{n:x}" * 32 for n, way in enumerate(
    ("wrong", "used", "none", "prefetch", "prerender", "link-prefetch"), 1)}


def pending_attack_pages(port, used_state, live_state):
    """The attacker's pages while a sign-in is pending: top-level navigations to the callback with
    a state the shell never gave, with the state of a sign-in already over, and with none; and a
    page that has the browser prefetch and prerender the callback (speculation rules, a
    <link rel=prefetch>) with the pending sign-in's own state, as if the attacker knew it."""
    ok = f"http://127.0.0.1:{port}/ok?token="
    go = """<!doctype html><script>location.href = "{}";</script>"""
    speculative = {
        "prefetch": [{"source": "list", "urls": [f"{ok}{PENDING_TOKENS['prefetch']}&state={live_state}"],
                      "eagerness": "immediate"}],
        "prerender": [{"source": "list", "urls": [f"{ok}{PENDING_TOKENS['prerender']}&state={live_state}"],
                       "eagerness": "immediate"}],
    }
    return {
        "/wrong": go.format(f"{ok}{PENDING_TOKENS['wrong']}&state={'0' * 32}").encode(),
        "/used": go.format(f"{ok}{PENDING_TOKENS['used']}&state={used_state}").encode(),
        "/none": go.format(f"{ok}{PENDING_TOKENS['none']}").encode(),
        "/speculative": f"""<!doctype html><title>Nothing to see</title>
<script type="speculationrules">{json.dumps(speculative)}</script>
<link rel="prefetch" href="{ok}{PENDING_TOKENS['link-prefetch']}&state={live_state}">
<img src="/late">""".encode(),
    }


@unittest.skipUnless(CHROMIUM, "needs Debian's chromium")
class SigninStateTest(SigninCase):
    """Here the test is the user's browser: it goes through the address the shell opened (with
    chromium) only when the test says so."""

    BROWSER_FOLLOWS = False

    def start_signin(self, count):
        """The page starts a sign-in; returns the address the shell opened in the browser, after
        checking it is the page's address with a state added."""
        signin = f"{self.service.url}/auth/desktop-google?port={self.port}"
        self.service.act({"id": f"signin{count}", "assign": signin})
        lines = wait_until(lambda: len(read_lines(self.browser_log)) >= count and
                           read_lines(self.browser_log), 20, what="the sign-in address opened")
        opened = lines[count - 1]
        self.assertRegex(opened, re.escape(signin) + r"&state=[0-9a-f]{32}$")
        return opened, opened.rsplit("state=", 1)[1]

    def test_only_the_state_the_app_gave_signs_in_without_a_question(self):
        # The app's own sign-in, completed in the user's browser: the stand-in echoes the state
        # into the callback address, and the shell claims it without a question.
        first, used_state = self.start_signin(1)
        run_chromium(self.profile(), first)
        wait_until(lambda: len(self.claimed_tokens()) == 1, 20, what="the first sign-in's claim")
        self.assertFalse(self.question())

        # A second sign-in is pending while the attacker's page (in another browser profile) tries.
        second, live_state = self.start_signin(2)
        self.assertNotEqual(live_state, used_state)
        page = HostilePage(pending_attack_pages(self.port, used_state, live_state))
        self.addCleanup(page.close)
        attacker = self.profile()
        for path in ("wrong", "used", "speculative"):
            run_chromium(attacker, page.url + path)
        # A request that says it is a prefetch, with the live state, whatever sent it.
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/ok?token={PENDING_TOKENS['prefetch']}&state={live_state}",
            headers={"Sec-Purpose": "prefetch", "Sec-Fetch-Dest": "document"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(refused.exception.code, 404)
        # Refused without a question: none of them is claimed and nothing asks.
        time.sleep(1)
        self.assertFalse(self.question())
        self.assertEqual(len(self.claimed_tokens()), 1)
        log = self.shell.log()
        self.assertIn("a callback was refused: its state is none this shell gave", log)
        # The prefetch request above, and chromium's own prefetch or prerender.
        self.assertGreaterEqual(
            log.count("a callback was refused: the browser fetched it speculatively"), 2, log)

        # Without a state, now that this service is known to echo it, the shell asks; Enter says
        # Cancel.
        run_chromium(attacker, page.url + "none")
        question = wait_until(self.question, 20, what="the sign-in question")[0]
        self.xdotool("windowfocus", "--sync", question)
        self.xdotool("key", "--window", question, "Return")
        wait_until(lambda: not self.question(), 10, what="the question answered")

        # The user's own browser finishes the pending sign-in: its state is still good.
        run_chromium(self.profile(), second)
        wait_until(lambda: len(self.claimed_tokens()) == 2, 20, what="the second sign-in's claim")
        claimed = self.claimed_tokens()
        self.assertFalse(set(claimed) & set(PENDING_TOKENS.values()), claimed)
        self.assertEqual(len(set(claimed)), 2)
        self.assertFalse(self.question())


if __name__ == "__main__":
    unittest.main()
