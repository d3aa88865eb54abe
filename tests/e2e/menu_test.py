"""The application menu from the page's title bar, and the region over the page's maximize
button, driven with the keyboard and the pointer as a user would."""

import os
import subprocess
import unittest

from harness import DevService, Display, Shell, wait_until

FILE, EDIT, VIEW, WINDOW = range(4)
NEW_CHAT, SETTINGS, OPEN_AT_LOGIN, CLOSE_WINDOW, QUIT = range(5)
UNDO, REDO, CUT, COPY, PASTE, SELECT_ALL = range(6)
PALETTE, FOCUS_COMPOSER, TOGGLE_SIDEBAR, RELOAD = range(4)


class ShellWithPage(unittest.TestCase):
    """The shell on the stand-in's sample page, with the test's own desktop bus; with
    `window_manager`, under openbox so that maximizing is real."""

    window_manager = False

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        if self.window_manager:
            self.display.start_window_manager(self)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.shell = Shell(self.display, desktop_bus=True, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)


class MenuTest(ShellWithPage):

    def mark(self):
        return self.service.post_json("/__report", {"mark": True})["seq"]

    def reports_since(self, seq):
        return [r["report"] for r in self.service.get_json(f"/__reports?since={seq}")]

    def wait_report(self, key, since, timeout=15):
        return self.service.get_json(
            f"/__wait_report?key={key}&since={since}&timeout_ms={timeout * 1000}", timeout + 5)

    def events_after(self, seq, count, timeout=15):
        """The first `count` page events reported after `seq`, in the order the page heard them
        (their reports may reach the stand-in in another order)."""
        found = []
        while len(found) < count:
            entry = self.wait_report("event", seq, timeout)
            found.append(entry["report"])
            seq = entry["seq"]
        return [(r["event"], r["path"]) for r in sorted(found, key=lambda r: r["n"])]

    def file_row_lit(self):
        """The menu is open with its first row, "File", highlighted."""
        _, _, rgb = self.display.grab(20, 50, 1, 1)  # just right of and below the menu's corner
        return sum(rgb) < 600 and rgb[2] > rgb[0]

    def open_menu(self):
        """Opens the menu from the page and highlights its first row with one key: the menu
        holds the keyboard by the time the page's call returns."""
        self.service.act({"invoke": "open_app_menu"})
        self.xdotool("key", "Down")
        wait_until(self.file_row_lit, 5, interval=0.02, what="the menu's first row lit")

    def choose(self, menu, item):
        """Opens the menu from the page and picks an item with the keyboard."""
        self.open_menu()
        self.xdotool("key", "--delay", "60", *(["Down"] * menu), "Right",
                     *(["Down"] * item), "Return")

    def go(self, path):
        seq = self.mark()
        self.service.act({"assign": self.service.url + path}, wait=False)
        self.assertEqual(self.wait_report("loaded", seq)["report"]["path"], path)

    def test_menu_opens_under_the_menu_button(self):
        self.open_menu()
        self.xdotool("key", "Right")
        path = os.path.join(os.environ.get("TOVISK_E2E_ARTIFACTS", "/tmp"), "app-menu.png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        wait_until(self.file_row_lit, 10, what="menu on screen")
        self.display.screenshot(path)
        self.xdotool("key", "Escape", "Escape")
        # The menu opened for an input event, so GTK had nothing to warn about.
        self.assertNotIn("no trigger event", self.shell.log())

    def test_view_and_file_items_do_what_they_say(self):
        # Focus Composer elsewhere: the palette closes, the page goes to /chat, the focus event fires.
        self.go("/apps/inventory-tracker")
        seq = self.mark()
        self.choose(VIEW, FOCUS_COMPOSER)
        self.assertEqual(self.events_after(seq, 2), [("tovisk:close-command-palette", "/apps/inventory-tracker"),
                                                     ("tovisk:focus-composer", "/apps/inventory-tracker")])
        self.assertEqual(self.wait_report("loaded", seq)["report"]["path"], "/chat")
        # On a chat it only sends the events.
        self.go("/chat/123")
        seq = self.mark()
        self.choose(VIEW, FOCUS_COMPOSER)
        self.assertEqual([e for e, _ in self.events_after(seq, 2)],
                         ["tovisk:close-command-palette", "tovisk:focus-composer"])
        # New Chat on a chat: the event, then /chat.
        seq = self.mark()
        self.choose(FILE, NEW_CHAT)
        self.assertEqual(self.events_after(seq, 1), [("tovisk:new-chat", "/chat/123")])
        self.assertEqual(self.wait_report("loaded", seq)["report"]["path"], "/chat")
        # Reload keeps the route; Settings… opens /settings.
        self.go("/jobs")
        seq = self.mark()
        self.choose(VIEW, RELOAD)
        self.assertEqual(self.wait_report("loaded", seq)["report"]["path"], "/jobs")
        seq = self.mark()
        self.choose(FILE, SETTINGS)
        self.assertEqual(self.wait_report("loaded", seq)["report"]["path"], "/settings")
        # Command palette and sidebar are page events.
        seq = self.mark()
        self.choose(VIEW, PALETTE)
        self.choose(VIEW, TOGGLE_SIDEBAR)
        self.assertEqual([e for e, _ in self.events_after(seq, 2)],
                         ["tovisk:open-command-palette", "tovisk:toggle-sidebar-collapsed"])

    def test_open_at_login_twice_and_the_tray_follows(self):
        bus = self.shell.bus
        bus.wait("items", 1, 20)
        entry = os.path.join(self.shell.home, ".config/autostart/com.tovisk.app.desktop")
        tray_check = lambda: next(i for i in bus.menu_items() if i["label"] == "Open at Login")["toggle_state"]
        self.choose(FILE, OPEN_AT_LOGIN)
        wait_until(lambda: os.path.exists(entry), 10, what="autostart entry")
        wait_until(lambda: tray_check() == 1, 10, what="tray check mark")
        self.choose(FILE, OPEN_AT_LOGIN)
        wait_until(lambda: not os.path.exists(entry), 10, what="autostart entry removed")
        wait_until(lambda: tray_check() == 0, 10, what="tray check mark cleared")
        # The tray's item moves the menu's check mark too: the next choice turns it on again.
        bus.click("Open at Login")
        wait_until(lambda: os.path.exists(entry), 10, what="autostart entry from the tray")
        self.choose(FILE, OPEN_AT_LOGIN)
        wait_until(lambda: not os.path.exists(entry), 10, what="autostart entry removed again")

    def test_copy_and_paste_through_the_edit_menu(self):
        self.service.act({"field": {"id": "first", "value": "moved through the clipboard", "select": True}})
        self.choose(EDIT, COPY)
        self.service.act({"field": {"id": "second", "value": ""}})
        self.choose(EDIT, PASTE)
        wait_until(lambda: self.service.act({"field": {"id": "second"}}).get("value")
                   == "moved through the clipboard", 10, what="pasted text")

    def test_close_window_item_keeps_the_shell_in_the_tray(self):
        self.shell.bus.wait("items", 1, 20)
        self.choose(FILE, CLOSE_WINDOW)
        self.shell.bus.wait("notifications", 1, 20)
        self.assertIsNone(self.shell.proc.poll())


class SnapOverlayTest(ShellWithPage):
    window_manager = True

    def window(self):
        return wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Tovisk$").stdout.split(),
                          15, what="window")[0]

    def maximized(self, window):
        state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env={"DISPLAY": self.display.name},
                               capture_output=True, text=True).stdout
        return "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def test_hover_reports_once_each_way_and_a_click_maximizes_then_restores(self):
        window = self.window()
        geometry = self.xdotool("getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=") for line in geometry.split())
        left, top, width = int(values["X"]), int(values["Y"]), int(values["WIDTH"])
        button_x = left + width - 92 + 10

        def next_hover(since):
            while True:
                entry = self.service.get_json(f"/__wait_report?key=event&since={since}&timeout_ms=15000", 20)
                since = entry["seq"]
                if entry["report"]["event"] == "tovisk:snap-hover":
                    return entry["report"]["detail"], since

        # Into the region (the second 46-pixel button from the right), around inside it, then out:
        # one "true" and one "false".
        seq = self.service.post_json("/__report", {"mark": True})["seq"]
        self.xdotool("mousemove", "--sync", str(left + width // 2), str(top + 300))
        for x in (button_x, button_x + 10, button_x + 20):
            self.xdotool("mousemove", "--sync", str(x), str(top + 18))
        detail, seq = next_hover(seq)
        self.assertIs(detail, True)
        self.xdotool("mousemove", "--sync", str(left + width // 2), str(top + 300))
        detail, seq = next_hover(seq)
        self.assertIs(detail, False)

        self.assertFalse(self.maximized(window))
        self.xdotool("mousemove", "--sync", str(button_x), str(top + 18))
        self.xdotool("click", "1")
        wait_until(lambda: self.maximized(window), 10, what="maximized")
        window = self.window()
        geometry = dict(l.split("=") for l in self.xdotool("getwindowgeometry", "--shell", window).stdout.split())
        right = int(geometry["X"]) + int(geometry["WIDTH"])
        self.xdotool("mousemove", "--sync", str(right - 92 + 10), str(int(geometry["Y"]) + 18))
        self.xdotool("click", "1")
        wait_until(lambda: not self.maximized(window), 10, what="restored")


if __name__ == "__main__":
    unittest.main()
