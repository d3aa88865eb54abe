"""The page-side framework from the sample web app in the real window, one call of every family at
least: a menu the page built, popped up and chosen with the keyboard; the tray's tooltip changed
and read back over the bus; a base folder resolved; an image's size; the monitors and the
pointer; a notification shown and cancelled; the webviews; the application's bundle type."""

import os
import struct
import subprocess
import unittest
import zlib

from harness import DevService, Display, Shell, wait_until

# The display's size, which its one monitor has.
WIDTH, HEIGHT = 1280, 800
# Where the page pops its menu up, in the window's client area (logical pixels).
MENU_AT = {"x": 200, "y": 150}


def png(width, height):
    """A small opaque PNG of that size, for the image decoder."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"\x20\x80\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PageApiTest(unittest.TestCase):
    def setUp(self):
        self.display = Display(WIDTH, HEIGHT)
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.shell = Shell(self.display, desktop_bus=True, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded")
        self.bus = self.shell.bus
        self.bus.wait("items", 1, 20)

    def ipc(self, group, name, *args):
        """window.__TOVISK_IPC__[group][name](*args) in the page: its result, or fails the test
        with the page's error."""
        ack = self.service.act({"ipc": [group, name], "args": list(args)})
        if "error" in ack:
            self.fail(f"{group}.{name}: {ack['error']}")
        return ack["result"]

    def ipc_error(self, group, name, *args):
        ack = self.service.act({"ipc": [group, name], "args": list(args)})
        self.assertIn("error", ack, f"{group}.{name} did not fail")
        return ack["error"]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)

    def window_origin(self):
        window = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Tovisk$").stdout.split(),
                            15, what="window")[0]
        geometry = dict(line.split("=") for line in
                        self.xdotool("getwindowgeometry", "--shell", window).stdout.split())
        return int(geometry["X"]), int(geometry["Y"])

    def row_lit(self, x, y):
        """The menu's row at that point of the screen is highlighted (the theme's selection)."""
        _, _, rgb = self.display.grab(x, y, 1, 1)
        return sum(rgb) < 600 and rgb[2] > rgb[0]

    def test_one_call_of_every_family(self):
        mark = self.service.post_json("/__report", {"mark": True})["seq"]
        self.assertEqual(self.service.act({"listen": "menu:chosen"}).get("result"), "listening")

        # Menus: the default menu emptied, two items of the page's, popped up where the page
        # says; the keyboard goes down to the second item and chooses it.
        menu = self.ipc("menu", "createDefault")
        self.assertEqual(menu["kind"], "Menu")
        for _ in range(3):
            self.assertEqual(self.ipc("menu", "removeAt", menu["rid"], 0)["kind"], "Submenu")
        self.assertIsNone(self.ipc("menu", "append", menu["rid"],
                                   [{"id": "sync", "text": "Sync now"},
                                    {"id": "pin", "text": "Pin to the tray", "checked": False}]))
        self.assertEqual([(i["id"], i["kind"]) for i in self.ipc("menu", "items", menu["rid"])],
                         [("sync", "MenuItem"), ("pin", "Check")])
        self.assertIsNone(self.ipc("menu", "popup", menu["rid"], MENU_AT))
        # The menu holds the keyboard once the call has returned; the first row lights up.
        left, top = self.window_origin()
        first_row = (left + MENU_AT["x"] + 30, top + MENU_AT["y"] + 12)
        self.assertFalse(self.row_lit(*first_row))
        self.xdotool("key", "Down")
        wait_until(lambda: self.row_lit(*first_row), 10, interval=0.02, what="the menu's first row lit")
        self.xdotool("key", "--delay", "60", "Down", "Return")
        entry = self.service.get_json(f"/__wait_report?key=heard&since={mark}&timeout_ms=15000", 20)
        self.assertEqual(entry["report"]["heard"],
                         {"event": "menu:chosen", "payload": {"id": "pin", "checked": True}, "source": "app"})
        self.assertIs(self.ipc("menu", "isChecked", self.ipc("menu", "items", menu["rid"])[1]["rid"]), True)

        # Tray: the shell's icon, its tooltip changed and read back over the bus.
        tray = self.ipc("tray", "getById", "main")
        self.assertIsInstance(tray, int)
        self.assertIsNone(self.ipc("tray", "getById", "other"))
        self.assertIsNone(self.ipc("tray", "setTooltip", tray, "Syncing 3 apps"))
        wait_until(lambda: self.bus.item_properties()["ToolTip"]["title"] == "Syncing 3 apps", 10,
                   what="the new tooltip on the bus")
        self.assertIn("stays while the shell runs", self.ipc_error("tray", "removeById", "main"))

        # Paths: a base folder, and a path inside it, from the shell's XDG folders.
        data = os.path.join(self.shell.home, ".local/share")
        self.assertEqual(self.ipc("path", "resolveDirectory", "home"), self.shell.home)
        self.assertEqual(self.ipc("path", "resolveDirectory", "appData", "logs/./today.txt"),
                         os.path.join(data, "com.tovisk.app/logs/today.txt"))
        self.assertIn("must stay inside", self.ipc_error("path", "resolveDirectory", "appData", "../x"))

        # Images: a PNG file's bytes decoded, its size; then let go.
        image = self.ipc("image", "fromBytes", list(png(5, 3)))
        self.assertEqual(self.ipc("image", "size", image), {"width": 5, "height": 3})
        self.assertEqual(self.ipc("image", "rgba", image)[:4], [0x20, 0x80, 0xC0, 0xFF])
        self.assertIsNone(self.ipc("resources", "close", image))
        self.assertEqual(self.ipc_error("image", "size", image), "no such image")

        # Monitors and the pointer: the display's one screen, the pointer where it was put.
        monitors = self.ipc("window", "availableMonitors")
        self.assertEqual(len(monitors), 1)
        self.assertEqual((monitors[0]["position"], monitors[0]["size"], monitors[0]["scaleFactor"]),
                         ({"x": 0, "y": 0}, {"width": WIDTH, "height": HEIGHT}, 1))
        self.assertEqual(self.ipc("window", "primaryMonitor"), monitors[0])
        self.assertEqual(self.ipc("window", "currentMonitor"), monitors[0])
        self.assertIsNone(self.ipc("window", "monitorFromPoint", WIDTH + 5, 10))
        self.xdotool("mousemove", "--sync", "321", "234")
        self.assertEqual(self.ipc("window", "cursorPosition"), {"x": 321, "y": 234})

        # Notifications: shown under the page's id, listed, cancelled: the service closes it.
        self.assertEqual(self.ipc("notification", "show", {"title": "Sync finished", "body": "3 apps", "id": 7}), 7)
        shown = self.bus.wait("notifications", 1, 20)[-1]
        self.assertEqual((shown["summary"], shown["body"]), ("Sync finished", "3 apps"))
        self.assertEqual(self.ipc("notification", "active"), [{"id": 7, "title": "Sync finished", "body": "3 apps"}])
        self.assertEqual(self.ipc("notification", "pending"), [])
        self.assertIsNone(self.ipc("notification", "cancel", [7]))
        self.assertIn(shown["id"], self.bus.wait("closed", 1, 20))
        self.assertEqual(self.ipc("notification", "active"), [])

        # Webviews and the application.
        self.assertIn({"label": "app", "windowLabel": "main"}, self.ipc("webview", "getAllWebviews"))
        self.assertEqual(self.ipc("webview", "size"), self.ipc("window", "innerSize"))
        # A build tree is none of the framework's bundle kinds.
        self.assertIsNone(self.ipc("app", "getBundleType"))


if __name__ == "__main__":
    unittest.main()
