"""The page-side framework from the sample web app in the real shell: window queries and the title
as the X server sees it, the application's identity, open at login with the tray's check mark
following, notifications through the fake notification service, events between webviews, and
refusals for a page that may not use the framework."""

import os
import subprocess
import unittest

from harness import DevService, Display, Shell, wait_until


class FrameworkTest(unittest.TestCase):
    def start(self, host="127.0.0.1"):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.shell = Shell(self.display, desktop_bus=True, env={
            "TOVISK_WEB_URL": f"http://{host}:{self.service.port}",
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded")
        self.entry = os.path.join(self.shell.home, ".config/autostart/com.tovisk.app.desktop")
        return self.shell.bus

    def ipc(self, group, name, *args):
        """Calls window.__TOVISK_IPC__[group][name](*args) in the page: ("ok", result) or
        ("error", text)."""
        ack = self.service.act({"ipc": [group, name], "args": list(args)})
        return ("error", ack["error"]) if "error" in ack else ("ok", ack["result"])

    def visible_titles(self):
        xdo = {"DISPLAY": self.display.name}
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=xdo,
                             capture_output=True, text=True).stdout.split()
        return [subprocess.run(["xdotool", "getwindowname", i], env=xdo, capture_output=True,
                               text=True).stdout.strip() for i in ids]

    def login_check(self, bus):
        menu = bus.menu_items()
        return next(item["toggle_state"] for item in menu if item.get("label") == "Open at Login")

    def heard_since(self, seq, key="heard"):
        """The next event the page reported hearing after the stand-in's sequence number `seq`."""
        entry = self.service.get_json(f"/__wait_report?key={key}&since={seq}&timeout_ms=15000", 20)
        return entry["seq"], entry["report"][key]

    def test_window_app_notifications_and_open_at_login_from_the_page(self):
        bus = self.start()
        bus.wait("items", 1, 20)

        # Identity and read-only window queries.
        self.assertEqual(self.ipc("app", "getIdentifier"), ("ok", "com.tovisk.app"))
        kind, version = self.ipc("app", "getFrameworkVersion")
        self.assertEqual(kind, "ok")
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(self.ipc("window", "title"), ("ok", "Tovisk"))
        self.assertEqual(self.ipc("window", "scaleFactor"), ("ok", 1))
        self.assertEqual(self.ipc("window", "innerSize"), ("ok", {"width": 1280, "height": 800}))
        _, outer = self.ipc("window", "outerSize")
        self.assertGreaterEqual((outer["width"], outer["height"]), (1280, 800))
        _, position = self.ipc("window", "innerPosition")
        self.assertEqual(set(position), {"x", "y"})
        for query, expected in [("isVisible", True), ("isMaximized", False),
                                ("isMinimized", False), ("isFullscreen", False)]:
            self.assertEqual(self.ipc("window", query), ("ok", expected), query)
        self.assertIn(self.ipc("window", "isFocused")[1], (True, False))

        # Set title: the X server shows the new name; a title that is not a string changes
        # nothing.
        self.assertEqual(self.ipc("window", "setTitle", "Tovisk — Inventory"), ("ok", None))
        wait_until(lambda: "Tovisk — Inventory" in self.visible_titles(), 10, what="new title")
        kind, error = self.ipc("window", "setTitle", 42)
        self.assertEqual(kind, "error")
        self.assertIn("title must be a string", error)
        kind, error = self.ipc("window", "setTitle")
        self.assertIn("missing key title", error)
        self.assertEqual(self.ipc("window", "title"), ("ok", "Tovisk — Inventory"))
        self.assertIn("Tovisk — Inventory", self.visible_titles())

        # Notifications are always permitted and shown through the notification service.
        self.assertEqual(self.ipc("notification", "isPermissionGranted"), ("ok", True))
        self.assertEqual(self.ipc("notification", "requestPermission"), ("ok", "granted"))
        self.assertEqual(self.ipc("notification", "sendNotification",
                                  {"title": "Build finished", "body": "Inventory Tracker is live."}),
                         ("ok", None))
        shown = bus.wait("notifications", 1, 20)[-1]
        self.assertEqual((shown["summary"], shown["body"]), ("Build finished", "Inventory Tracker is live."))
        self.assertEqual(shown["app_name"], "Tovisk")
        self.assertEqual(self.ipc("notification", "sendNotification", {"body": "no title"})[0], "error")

        # Open at login is the tray's registration: the check mark follows the page.
        self.assertEqual(self.ipc("autostart", "isEnabled"), ("ok", False))
        self.assertEqual(self.login_check(bus), 0)
        self.assertEqual(self.ipc("autostart", "enable"), ("ok", None))
        self.assertTrue(os.path.exists(self.entry))
        self.assertEqual(self.ipc("autostart", "isEnabled"), ("ok", True))
        wait_until(lambda: self.login_check(bus) == 1, 10, what="check mark on")
        self.assertEqual(self.ipc("autostart", "disable"), ("ok", None))
        self.assertFalse(os.path.exists(self.entry))
        wait_until(lambda: self.login_check(bus) == 0, 10, what="check mark off")
        # And the page sees a change made in the tray.
        bus.click("Open at Login")
        wait_until(lambda: os.path.exists(self.entry), 10, what="autostart entry")
        self.assertEqual(self.ipc("autostart", "isEnabled"), ("ok", True))

    def test_events_reach_the_pages_listeners(self):
        self.start()
        seq = self.service.post_json("/__report", {"mark": "start"})["seq"]
        self.assertEqual(self.service.act({"listen": "e2e:ping"}).get("result"), "listening")
        self.assertEqual(self.service.act({"listen": "e2e:barrier"}).get("result"), "listening")

        # emit reaches the sender's own page, payload and all.
        payload = {"text": "\"});alert(1);//\u2028</script>é", "n": [1, None, True]}
        self.assertEqual(self.ipc("event", "emit", "e2e:ping", payload), ("ok", None))
        seq, heard = self.heard_since(seq)
        self.assertEqual(heard, {"event": "e2e:ping", "payload": payload, "source": "app"})

        # emit_to another webview does not reach this page; emit_to this one does. The barrier
        # shows that nothing arrived before it.
        self.assertEqual(self.ipc("event", "emitTo", "splash", "e2e:ping", 1), ("ok", None))
        self.assertEqual(self.ipc("event", "emitTo", "offline", "e2e:ping", 2), ("ok", None))
        self.assertEqual(self.ipc("event", "emitTo", "app", "e2e:barrier", 3), ("ok", None))
        seq, heard = self.heard_since(seq)
        self.assertEqual(heard, {"event": "e2e:barrier", "payload": 3, "source": "app"})

        # Bad names and targets are rejected before anything is delivered.
        for args in [("bad name", 1), (5, 1)]:
            self.assertEqual(self.ipc("event", "emit", *args)[0], "error", args)
        kind, error = self.ipc("event", "emitTo", "main", "e2e:ping", 4)
        self.assertEqual((kind, error), ("error", "unknown event target"))
        self.assertEqual(self.ipc("event", "emitTo", "app", "e2e:barrier", 5), ("ok", None))
        seq, heard = self.heard_since(seq)
        self.assertEqual(heard["payload"], 5)

    def test_a_page_that_is_not_permitted_is_refused(self):
        # "localhost" on the stand-in's port is not one of the permitted addresses.
        bus = self.start(host="localhost")
        bus.wait("items", 1, 20)
        refused = ("error", "not allowed on this page")
        self.assertEqual(self.ipc("window", "setTitle", "Phished"), refused)
        self.assertEqual(self.ipc("autostart", "enable"), refused)
        self.assertEqual(self.ipc("notification", "sendNotification", "Phished"), refused)
        self.assertEqual(self.service.act({"listen": "x"}).get("error"), refused[1])
        self.assertEqual(self.ipc("window", "title"), refused)
        self.assertFalse(os.path.exists(self.entry))
        self.assertEqual(bus.notifications(), [])
        self.assertNotIn("Phished", self.visible_titles())


if __name__ == "__main__":
    unittest.main()
