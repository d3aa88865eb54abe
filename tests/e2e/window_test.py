"""The window as a user and the service see it: first page, user agent, bridge, splash, offline."""

import re
import subprocess
import time
import unittest

from harness import (header, DevService, Display, Shell, artifact, is_light,
                     listening_ports_of, wait_until)

UA = re.compile(
    r"Mozilla/5\.0 \(Windows NT 10\.0; Win64; x64\) AppleWebKit/537\.36 \(KHTML, like Gecko\) "
    r"Chrome/131\.0\.0\.0 Safari/537\.36 ToviskDesktop/0\.0\.15 \(loopback (\d+); linux\)")

# A point inside the page area, clear of the title bar and the sidebar.
PROBE_POINT = (700, 600)



class WindowTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)

    def start(self, service, web_url=None):
        shell = Shell(self.display, env={
            "TOVISK_WEB_URL": web_url or service.url,
            "TOVISK_API_URL": service.url + "/_api",
        })
        self.addCleanup(shell.stop)
        return shell

    def test_first_page_carries_the_user_agent_and_the_bridge(self):
        service = DevService()
        self.addCleanup(service.stop)
        shell = self.start(service)

        first = service.wait_request("/dashboard")
        self.assertEqual(first["method"], "GET")
        m = UA.fullmatch(header(first, "User-Agent") or "")
        self.assertIsNotNone(m, header(first, "User-Agent"))
        port = int(m.group(1))
        # The port is the shell's own loopback listener, bound before the window was made.
        pid = wait_until(shell.shell_pid, 10, what="shell pid")
        self.assertIn(("0100007F", port), listening_ports_of(pid))

        report = service.wait_report("loaded")
        self.assertTrue(report["hasBridge"])
        self.assertEqual(report["update"], {"status": "idle"})
        self.assertEqual(report["webOrigin"], service.url)
        self.assertEqual(report["bridgeKeys"], [
            "update", "webOrigin", "relaunchToUpdate", "notifyReplyReady", "notifyOs",
            "startupReady", "openAppMenu", "setTrayApps", "enrollRunner", "computerName",
            "stopBuild", "pickBuildFolder"])
        self.assertEqual(report["invoke"], {"ok": True, "value": "0.0.15"})
        self.assertIn("tovisk ui: no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)",
                      shell.log())

        # The page said it is ready: the splash goes and the web app shows.
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 15, what="web app shown")
        self.display.screenshot(artifact("app.png"))

    def test_splash_leaves_by_itself_when_the_page_never_says_it_is_ready(self):
        service = DevService()
        self.addCleanup(service.stop)
        # Pages under /no-ready/ never call startupReady.
        shell = self.start(service, web_url=service.url + "/no-ready")
        report = service.wait_report("loaded")
        self.assertEqual(report["path"], "/no-ready/dashboard")

        time.sleep(2)
        self.assertFalse(is_light(self.display.pixel(*PROBE_POINT)))
        self.display.screenshot(artifact("splash.png"))
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 25, interval=0.25,
                   what="fail-safe reveal")
        self.assertGreater(time.monotonic() - shell.started, 12)

    def test_offline_page_and_retry(self):
        service = DevService()
        port = service.port
        self.addCleanup(lambda: service.stop())
        self.start(service)
        service.wait_report("loaded")
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 15, what="web app shown")

        service.stop()
        wait_until(lambda: not is_light(self.display.pixel(*PROBE_POINT)), 15, interval=0.25,
                   what="offline page")
        time.sleep(0.5)  # let its first frame settle before the picture
        self.display.screenshot(artifact("offline.png"))
        retry = self.find_retry_button()

        # Retry with the service still down: the button shakes and the page stays.
        subprocess.run(["xdotool", "mousemove", str(retry[0]), str(retry[1]), "click", "1"],
                       env={"DISPLAY": self.display.name}, check=True)
        # The shake lasts 0.4 s and starts once the probe has failed; the band around the button
        # is watched frame by frame until it has moved or 10 s have passed.
        moved = False
        end = time.monotonic() + 10
        while time.monotonic() < end and not moved:
            now = self.find_retry_button(band=retry)
            moved = now is not None and abs(now[0] - retry[0]) >= 1
        self.assertTrue(moved, "the Retry button did not shake")
        self.assertFalse(is_light(self.display.pixel(*PROBE_POINT)))

        # With the service back, Retry returns to the web app without waiting for the watcher.
        service.start(port)
        subprocess.run(["xdotool", "mousemove", str(retry[0]), str(retry[1]), "click", "1"],
                       env={"DISPLAY": self.display.name}, check=True)
        clicked = time.monotonic()
        wait_until(lambda: is_light(self.display.pixel(*PROBE_POINT)), 10, what="back online")
        self.assertLess(time.monotonic() - clicked, 5)

    def find_retry_button(self, band=None):
        """Centre of the orange Retry pill in the lower half of the window; with `band` (a centre
        found before), only a strip of the screen around it is looked at, fast."""
        if band is None:
            w, h, data = self.display.screenshot()
            left, top, rows, columns = 0, 0, range(h // 2, h - 100, 2), range(w // 4, 3 * w // 4, 2)
        else:
            left, top = max(0, band[0] - 120), max(0, band[1] - 6)
            w, h, data = self.display.grab(left, top, 240, 12)
            rows, columns = range(0, h, 2), range(0, w, 1)
        xs, ys = [], []
        for y in rows:
            row = y * w * 3
            for x in columns:
                r, g, b = data[row + x * 3], data[row + x * 3 + 1], data[row + x * 3 + 2]
                if r > 200 and 80 < g < 150 and b < 60:
                    xs.append(left + x)
                    ys.append(top + y)
        if len(xs) < 20:
            return None
        return ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)


if __name__ == "__main__":
    unittest.main()
