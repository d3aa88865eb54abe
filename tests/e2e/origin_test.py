"""The shipped web app served by the shell's own origin server, its API calls through the
gateway, and sign-in through the browser with the loopback callback."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, DevService, Display, Shell, install_recording_browser, is_light,
                     read_lines, wait_until)

WEBAPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "devservice", "webapp")
PROBE_POINT = (700, 600)


def header(record, name):
    for key, value in record["headers"]:
        if key.lower() == name.lower():
            return value
    return None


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

    def start(self, browser_follows=False):
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        self.browser_log = install_recording_browser(home, follow=browser_follows)
        shell = Shell(self.display, home=home, binary=self.binary, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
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


if __name__ == "__main__":
    unittest.main()
