"""The shell as a desktop citizen: its tray item and menu, notifications with the reply indicator,
and closing the window to the tray. The session bus is the test's own: a fake watcher and
notification service record what the shell sends and click what a user would click."""

import base64
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, DevService, Display, Shell, read_lines, wait_until

APP_LABELS = ["Open Tovisk", "New Chat"]
TAIL_LABELS = ["Stop build", "Open at Login", None, "Quit Tovisk"]


def labels(items):
    return [None if item["type"] == "separator" else item["label"] for item in items]


def has_red_dot(pixmap):
    """True when the top-right corner of an ARGB32 image is the indicator's red."""
    w, data = pixmap["width"], base64.b64decode(pixmap["argb_base64"])
    r = max(0.22 * min(w, pixmap["height"]), 4)
    x, y = int(w - r - 1), int(r + 1)
    i = (y * w + x) * 4
    return tuple(data[i:i + 4]) == (255, 232, 17, 35)


HINT_MARKERS = ["close-to-background-hinted", "close-to-tray-hinted"]
TRAY_HINT = ("Still in the tray", "Tovisk is running. Open it from the tray, or Quit to exit.")
NO_TRAY_HINT = ("Still running",
                "Tovisk keeps running in the background. Open Tovisk again to bring its window back.")


def hint_markers(home):
    """The close hints the shell remembers as seen, by their marker files."""
    folder = os.path.join(home, ".local/share/com.tovisk.app")
    if not os.path.isdir(folder):
        return []
    return sorted(name for name in os.listdir(folder) if name.endswith("-hinted"))


class TrayTest(unittest.TestCase):
    def start(self, display=None, home=None, env=None, **bus):
        """The shell on the sample page with the fake desktop; `home` runs it in the home folder of
        one before it, `env` adds variables."""
        self.display = display or Display()
        self.addCleanup(self.display.close)  # closing twice does no harm
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.shell = Shell(self.display, home=home, desktop_bus=bus or True, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
            **(env or {}),
        })
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded")
        return self.shell.bus

    def tooltip(self, bus):
        return bus.item_properties()["ToolTip"]["title"]

    def window_visible(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tovisk$"],
                               env={"DISPLAY": self.display.name}, capture_output=True, text=True)
        return bool(found.stdout.split())

    def notifications_after(self, bus, count, timeout=20):
        bus.wait("notifications", count, timeout)
        return bus.notifications()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True,
                              env={"DISPLAY": self.display.name}, check=True).stdout

    def menus_shown(self):
        """The pop-up menus mapped on the display (windows of the type popup menu)."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"],
                               env={"DISPLAY": self.display.name}, capture_output=True, text=True)
        menus = []
        for window in found.stdout.split():
            kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"],
                                  env={"DISPLAY": self.display.name}, capture_output=True,
                                  text=True)
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind.stdout:
                menus.append(window)
        return menus

    def test_item_and_menu_follow_the_page_and_the_user(self):
        bus = self.start()
        bus.wait("items", 1, 20)
        props = bus.item_properties()
        self.assertEqual(props["ToolTip"]["title"], "Tovisk")
        self.assertFalse(props["ItemIsMenu"])
        self.assertEqual(props["Status"], "Active")
        self.assertEqual([(p["width"], p["height"]) for p in props["IconPixmap"]], [(128, 128)])
        self.assertFalse(has_red_dot(props["IconPixmap"][0]))

        # The sample page sends its apps as soon as it starts.
        menu = wait_until(lambda: (m := bus.menu_items()) and len(m) > 7 and m, 20, what="apps in the menu")
        self.assertEqual(labels(menu), APP_LABELS + [None, "Inventory Tracker", "Support Desk",
                                                      "Field Notes", "Invoice Flow", None] + TAIL_LABELS)
        check = menu[labels(menu).index("Open at Login")]
        self.assertEqual((check["toggle_type"], check["toggle_state"]), ("checkmark", 0))

        # Twenty apps keep twelve, bad ids are skipped; a malformed array changes nothing.
        apps = [{"id": "bad id", "name": "Skipped"}, {"id": "", "name": "Empty"},
                {"id": "x" * 129, "name": "Long"}]
        apps += [{"id": f"app_{i}", "name": f"App_{i}"} for i in range(20)]
        ack = self.service.act({"invoke": "set_tray_apps", "args": {"apps": apps}})
        self.assertEqual(ack.get("result", "missing"), None, ack)
        menu = bus.menu_items()
        self.assertEqual(labels(menu)[3:15], [f"App_{i}" for i in range(12)])
        ack = self.service.act({"invoke": "set_tray_apps",
                                "args": {"apps": [{"id": "a", "name": "A"}, {"id": "b"}]}})
        self.assertIn("error", ack)
        self.assertEqual(bus.menu_items(), menu)
        ack = self.service.act({"invoke": "set_tray_apps", "args": {"apps": []}})
        self.assertEqual(labels(bus.menu_items()), APP_LABELS + [None] + TAIL_LABELS)

        # Open at Login writes the autostart entry and checks the item.
        bus.click("Open at Login")
        entry = os.path.join(self.shell.home, ".config/autostart/com.tovisk.app.desktop")
        wait_until(lambda: os.path.exists(entry), 10, what="autostart entry")
        wait_until(lambda: bus.menu_items()[4]["toggle_state"] == 1, 10, what="check mark")
        bus.click("Open at Login")
        wait_until(lambda: not os.path.exists(entry), 10, what="autostart entry removed")

        # Quit ends the process with 0.
        bus.click("Quit Tovisk")
        self.assertEqual(self.shell.wait_exit(30), 0)

    def test_close_to_tray_and_reply_notifications(self):
        bus = self.start()
        bus.wait("items", 1, 20)
        marker = os.path.join(self.shell.home, ".local/share/com.tovisk.app/close-to-tray-hinted")

        # Closing hides the window and hints once; the marker remembers it.
        self.service.act({"window": "close"})
        hint = self.notifications_after(bus, 1)[0]
        self.assertEqual((hint["summary"], hint["body"]),
                         ("Still in the tray", "Tovisk is running. Open it from the tray, or Quit to exit."))
        self.assertEqual(hint["app_name"], "Tovisk")
        self.assertEqual(hint["hints"].get("desktop-entry"), "com.tovisk.app")
        self.assertTrue(hint["app_icon"].endswith("/icons/hicolor/128x128/apps/com.tovisk.app.png"))
        self.assertIn("default", hint["actions"])
        wait_until(lambda: not self.window_visible(), 10, what="window hidden")
        with open(marker) as f:
            self.assertEqual(f.read(), "1")
        self.assertIsNone(self.shell.proc.poll())

        # A reply in the background: a notification, the indicator on tray and launcher.
        reply = {"title": "Done", "body": "Your app is ready", "kind": "reply", "path": "/jobs"}
        self.service.act({"invoke": "notify_os", "args": reply})
        shown = self.notifications_after(bus, 2)[1]
        self.assertEqual((shown["summary"], shown["body"]), ("Done", "Your app is ready"))
        wait_until(lambda: self.tooltip(bus) == "Tovisk — reply waiting", 10, what="reply tooltip")
        self.assertTrue(has_red_dot(bus.item_properties()["IconPixmap"][0]))
        launcher = bus.wait("launcher", 1, 10) and bus.launcher()
        self.assertEqual(launcher[-1]["app_uri"], "application://com.tovisk.app.desktop")
        self.assertEqual(launcher[-1]["properties"]["count"], 1)

        # A second reply within four seconds shows nothing; an ordinary notification sent after it
        # is the next one the service sees. A second close does not hint again.
        self.service.act({"invoke": "notify_os", "args": dict(reply, title="Again")})
        self.service.act({"window": "close"})
        self.service.act({"invoke": "notify_os",
                          "args": {"title": "Barrier", "body": "Use <b>bold</b> & 1 < 2",
                                   "kind": "oauth", "force": True}})
        barrier = self.notifications_after(bus, 3)[2:]
        self.assertEqual([n["summary"] for n in barrier], ["Barrier"])
        # The service reads bodies as markup: the text is sent escaped, so it shows as it was sent.
        self.assertEqual(barrier[0]["body"], "Use &lt;b&gt;bold&lt;/b&gt; &amp; 1 &lt; 2")

        # Clicking the reply brings the window back on its route and turns the indicator off.
        seq = self.service.post_json("/__report", {"mark": "before click"})["seq"]
        bus.invoke_action(shown["id"], "default")
        wait_until(self.window_visible, 10, what="window shown again")
        loaded = self.service.get_json(f"/__wait_report?key=loaded&since={seq}&timeout_ms=15000", 20)
        self.assertEqual(loaded["report"]["path"], "/jobs")
        wait_until(lambda: self.tooltip(bus) == "Tovisk", 10, what="tooltip back")
        self.assertFalse(has_red_dot(bus.item_properties()["IconPixmap"][0]))
        self.assertEqual(bus.launcher()[-1]["properties"]["count"], 0)

    def test_a_hidden_window_leaves_no_hover_behind(self):
        # A screen larger than the window, so the pointer can be somewhere the window is not.
        bus = self.start(display=Display(1600, 1000))
        bus.wait("items", 1, 20)
        xdotool = lambda *args: subprocess.run(["xdotool", *args], capture_output=True, text=True,
                                               env={"DISPLAY": self.display.name}, check=True)
        window = xdotool("search", "--onlyvisible", "--name", "^Tovisk$").stdout.split()[0]
        geometry = dict(line.split("=") for line in
                        xdotool("getwindowgeometry", "--shell", window).stdout.split())
        close = self.service.act({"hover": "#caption-close"})["rect"]
        x = int(geometry["X"]) + int(close["x"] + close["width"] / 2)
        y = int(geometry["Y"]) + int(close["y"] + close["height"] / 2)

        xdotool("mousemove", str(x), str(y))
        wait_until(lambda: self.service.act({"hover": "#caption-close"})["hovered"], 10,
                   what="the close button lit under the pointer")
        xdotool("click", "1")
        wait_until(lambda: not self.window_visible(), 10, what="window hidden")
        # The user goes to the tray, away from where the window was, and opens it again.
        xdotool("mousemove", "1550", "950")
        bus.click("Open Tovisk")
        wait_until(self.window_visible, 10, what="window shown again")
        self.assertFalse(self.service.act({"hover": "#caption-close"})["hovered"],
                         "the close button still shows the pointer that left it")

    def test_stop_build_from_the_tray_resets_the_tooltip(self):
        bus = self.start()
        bus.wait("items", 1, 20)
        self.service.act({"window": "close"})
        self.service.act({"invoke": "notify_os", "args": {"title": "t", "body": "b"}})
        wait_until(lambda: self.tooltip(bus) == "Tovisk — reply waiting", 10, what="reply tooltip")
        bus.click("Stop build")
        wait_until(lambda: self.tooltip(bus) == "Tovisk", 10, what="tooltip after stop")

    def test_notify_address_is_trimmed_cut_and_forced_only_by_1(self):
        bus = self.start()
        bus.wait("items", 1, 20)
        self.service.act({"window": "close"})
        bus.wait("notifications", 1, 20)
        title = "T" * 100
        self.service.act({"assign": f"tovisk://notify?title=%20{title}&body=%20%20&force=true"},
                         wait=False)
        shown = self.notifications_after(bus, 2)[1]
        self.assertEqual((shown["summary"], shown["body"]), ("T" * 80, "Your answer is ready."))
        # "force=true" is not forced: a second reply within four seconds shows nothing, and the
        # forced one after it is the next the service sees.
        self.service.act({"assign": "tovisk://notify?title=Second&force=true"}, wait=False)
        self.service.act({"assign": "tovisk://notify?title=Forced&force=1"}, wait=False)
        self.assertEqual([n["summary"] for n in self.notifications_after(bus, 3)][2:], ["Forced"])

    def test_without_a_tray_host_the_hint_says_how_to_come_back_and_a_launch_does(self):
        bus = self.start(watcher=False)
        self.service.act({"window": "close"})
        hint = self.notifications_after(bus, 1)[0]
        self.assertEqual((hint["summary"], hint["body"]), (
            "Still running",
            "Tovisk keeps running in the background. Open Tovisk again to bring its window back."))
        wait_until(lambda: not self.window_visible(), 10, what="the window hidden")
        # The fake desktop has no background portal: the shell says so and carries on.
        wait_until(lambda: "tovisk background: no background portal" in self.shell.log(), 20,
                   what="the portal's absence logged")
        # A reply waits while the window is away: the launcher shows it.
        self.service.act({"invoke": "notify_os",
                          "args": {"title": "Done", "body": "ready", "kind": "reply"}})
        wait_until(lambda: (bus.launcher() or [{}])[-1].get("properties", {}).get("count") == 1,
                   10, what="the reply shown on the launcher")
        # Launching the app again, as the hint says, brings the window back.
        pid = wait_until(self.shell.shell_pid, 10, what="shell pid")
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if b"=" in item)
        second = subprocess.run([BIN], env=env, timeout=20, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(self.window_visible, 10, what="the window back after a second launch")
        self.assertEqual(self.shell.shell_pid(), pid)
        # The window is back, so the reply is no longer waiting, even where (as here, with no
        # window manager) the raised window is not given the focus.
        wait_until(lambda: bus.launcher()[-1]["properties"].get("count") == 0, 10,
                   what="the launcher's reply cleared")

    def test_without_tray_host_or_notification_service_the_shell_carries_on(self):
        bus = self.start(watcher=False, notifications=False)
        self.service.act({"window": "close"})
        wait_until(lambda: "tovisk notify: " in self.shell.log(), 20, what="notify log line")
        self.assertIsNone(self.shell.proc.poll())
        # A panel that starts later still gets the item.
        bus.own_watcher()
        bus.wait("items", 1, 20)
        self.assertEqual(bus.item_properties()["ToolTip"]["title"], "Tovisk")
        # The page still works.
        ack = self.service.act({"invoke": "runner_status"})
        self.assertEqual(ack.get("result"), False)

    def test_a_hint_is_remembered_once_seen_and_each_kind_on_its_own(self):
        # Without a notification service the hint is not seen, so it is not remembered.
        bus = self.start(notifications=False)
        bus.wait("items", 1, 20)
        self.service.act({"window": "close"})
        wait_until(lambda: "tovisk notify: " in self.shell.log(), 20, what="the failed hint logged")
        wait_until(lambda: not self.window_visible(), 10, what="the window hidden")
        self.assertEqual(hint_markers(self.shell.home), [])
        bus.click("Quit Tovisk")
        self.assertEqual(self.shell.wait_exit(30), 0)
        self.assertEqual(hint_markers(self.shell.home), [])

        # The next run, with a notification service and no tray host: the hint for a desktop
        # without a tray shows once and is remembered.
        bus = self.start(display=self.display, home=self.shell.home, watcher=False)
        self.service.act({"window": "close"})
        hint = self.notifications_after(bus, 1)[0]
        self.assertEqual((hint["summary"], hint["body"]), NO_TRAY_HINT)
        wait_until(lambda: hint_markers(self.shell.home) == ["close-to-background-hinted"], 10,
                   what="the hint remembered")

        # A panel appears: the tray's own hint has not been seen, so the next close shows it.
        bus.own_watcher()
        bus.wait("items", 1, 20)
        bus.click("Open Tovisk")
        wait_until(self.window_visible, 10, what="the window back")
        self.service.act({"window": "close"})
        hint = self.notifications_after(bus, 2)[1]
        self.assertEqual((hint["summary"], hint["body"]), TRAY_HINT)
        wait_until(lambda: hint_markers(self.shell.home) == HINT_MARKERS, 10,
                   what="both hints remembered")

        # Neither comes again: the next notification the service sees is the page's.
        bus.click("Open Tovisk")
        wait_until(self.window_visible, 10, what="the window back")
        self.service.act({"window": "close"})
        self.service.act({"invoke": "notify_os",
                          "args": {"title": "Barrier", "body": "b", "kind": "oauth",
                                   "force": True}})
        self.assertEqual([n["summary"] for n in self.notifications_after(bus, 3)][2:], ["Barrier"])

    def test_a_host_that_asks_for_the_menu_gets_the_trays_own_at_the_pointer(self):
        bus = self.start(display=Display(1600, 1000))
        bus.wait("items", 1, 20)
        wait_until(lambda: len(bus.menu_items()) > 7, 20, what="apps in the menu")
        self.xdotool("mousemove", "1500", "900")
        self.assertEqual(self.menus_shown(), [])

        # swaybar asks with ContextMenu instead of drawing the exported menu: a menu shows at the
        # pointer, and Escape closes it.
        bus.item_call("ContextMenu", 1500, 900)
        menu = wait_until(self.menus_shown, 10, what="a menu on the screen")[0]
        geometry = dict(line.split("=") for line in
                        self.xdotool("getwindowgeometry", "--shell", menu).split())
        x, y, width, height = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        self.assertTrue(x <= 1500 <= x + width and y <= 900 <= y + height,
                        f"the menu at {geometry}, not at the pointer")
        self.xdotool("key", "Escape")
        wait_until(lambda: not self.menus_shown(), 10, what="the menu closed by Escape")

        # Its items are the tray's, from the bottom: Open at Login (above the separator before
        # Quit) checks the item the exported menu has, and Quit ends the shell.
        entry = os.path.join(self.shell.home, ".config/autostart/com.tovisk.app.desktop")
        bus.item_call("ContextMenu", 1500, 900)
        wait_until(self.menus_shown, 10, what="the menu again")
        self.xdotool("key", "--delay", "60", "Up", "Up", "Return")
        wait_until(lambda: os.path.exists(entry), 10, what="Open at Login chosen")
        wait_until(lambda: [m["toggle_state"] for m in bus.menu_items()
                            if m["label"] == "Open at Login"] == [1], 10,
                   what="the exported menu's check mark")
        bus.item_call("ContextMenu", 1500, 900)
        wait_until(self.menus_shown, 10, what="the menu once more")
        self.xdotool("key", "--delay", "60", "Up", "Return")
        self.assertEqual(self.shell.wait_exit(30), 0)

    def test_the_accessible_application_is_called_tovisk(self):
        # A private accessibility bus, as at-spi-bus-launcher would start, named to the shell.
        folder = tempfile.mkdtemp(prefix="tovisk-a11y-")
        self.addCleanup(shutil.rmtree, folder, True)
        a11y = subprocess.Popen(
            ["dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
             f"--address=unix:path={folder}/bus", "--print-address", "--nofork"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(a11y.stdout.close)
        self.addCleanup(a11y.wait, 10)
        self.addCleanup(a11y.terminate)
        address = a11y.stdout.readline().strip()
        self.start(env={"AT_SPI_BUS_ADDRESS": address, "NO_AT_BRIDGE": "0"})
        pid = wait_until(self.shell.shell_pid, 10, what="shell pid")

        def gdbus(*args):
            done = subprocess.run(["gdbus", "call", "--address", address, *args],
                                  capture_output=True, text=True, timeout=10)
            return done.stdout.strip() if done.returncode == 0 else None

        def shell_connection():
            listed = gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames")
            names = re.findall(r"':[0-9.]+'", listed or "")
            for name in (n.strip("'") for n in names):
                owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                if owner == f"(uint32 {pid},)":
                    return name
            return None

        name = wait_until(shell_connection, 20, what="the shell on the accessibility bus")
        root = wait_until(lambda: gdbus("--dest", name, "--object-path",
                                        "/org/a11y/atspi/accessible/root", "--method",
                                        "org.freedesktop.DBus.Properties.Get",
                                        "org.a11y.atspi.Accessible", "Name"), 20,
                          what="the application's accessible name")
        self.assertEqual(root, "(<'Tovisk'>,)")

    def test_the_caption_buttons_show_the_keyboard_focus(self):
        # Tab, Tab, Tab reaches the close button; the user sees where the focus is before Return.
        bus = self.start(display=Display(1600, 1000))
        bus.wait("items", 1, 20)
        window = self.xdotool("search", "--onlyvisible", "--name", "^Tovisk$").split()[0]
        geometry = dict(line.split("=") for line in
                        self.xdotool("getwindowgeometry", "--shell", window).split())
        self.xdotool("mousemove", "1590", "990")
        left, top = int(geometry["X"]), int(geometry["Y"])
        captions = []
        for name in ("min", "max", "close"):
            rect = self.service.act({"hover": f"#caption-{name}"})["rect"]
            captions.append((left + int(rect["x"]), top + int(rect["y"]), int(rect["width"]),
                             int(rect["height"])))
        unfocused = [self.display.grab(*c) for c in captions]
        self.xdotool("windowfocus", "--sync", window)
        for i, caption in enumerate(captions):
            self.xdotool("key", "Tab")
            wait_until(lambda: self.display.grab(*caption) != unfocused[i], 10,
                       what=f"the focus seen on caption button {i + 1}")
        self.xdotool("key", "Return")
        wait_until(lambda: not self.window_visible(), 10, what="the window closed by Return")


if __name__ == "__main__":
    unittest.main()
