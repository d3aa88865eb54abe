"""The window and its pages as a desktop app's, used as a user would under openbox: resizing by the
edges, coming back as it was, the context menu, downloads, zoom and spell checking."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import (DevService, Display, Shell, artifact, install_recording_browser,
                     shipped_shell, wait_until)

# What a browser's menu offers and an app's never does.
BROWSER_ITEMS = {"Back", "Forward", "Stop", "Reload", "Open Link in New Window",
                 "Download Linked File", "Open Image in New Window", "Download Image",
                 "Inspect Element", "Open Link"}


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def pointer_cursor(display):
    """The name of the cursor the X server shows now, and its image as (width, height, ARGB)."""
    x11 = ctypes.CDLL("libX11.so.6")
    xfixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.name.encode())
    try:
        pointer = xfixes.XFixesGetCursorImage(dpy)
        image = pointer.contents
        name = image.name.decode() if image.name else ""
        pixels = [image.pixels[i] & 0xFFFFFFFF for i in range(image.width * image.height)]
        size = (image.width, image.height)
        x11.XFree(ctypes.cast(pointer, ctypes.c_void_p))
        return name, size, pixels
    finally:
        x11.XCloseDisplay(dpy)


def save_cursor(path, size, pixels):
    """Writes a cursor image as a PNG on white, scaled up so that it can be looked at."""
    width, height = size
    rgb = bytearray()
    for argb in pixels:
        alpha = (argb >> 24) / 255
        for shift in (16, 8, 0):
            rgb.append(int(((argb >> shift) & 0xFF) + 255 * (1 - alpha)) & 0xFF)
    ppm = f"P6 {width} {height} 255\n".encode() + bytes(rgb)
    subprocess.run(["convert", "ppm:-", "-scale", "400%", path], input=ppm, check=True)


class DesktopWindowTest(unittest.TestCase):

    def setUp(self):
        # A screen larger than the window, so that its place and size are its own.
        self.display = Display(1600, 1000)
        self.addCleanup(self.display.close)
        self.display.start_window_manager(self)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.home = None
        self.shells = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for shell in self.shells:
            if shell.proc.poll() is None:
                os.killpg(shell.proc.pid, signal.SIGKILL)
                shell.proc.wait(timeout=10)
            shell.stderr.close()
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def start(self, binary=None):
        """The shell on the sample page, in the same home folder as the one before it (`binary`:
        another copy of the executable, such as one with the app shipped beside it)."""
        since = self.mark()
        shell = Shell(self.display, home=self.home, binary=binary, desktop_bus=True, env={
            "TOVISK_WEB_URL": self.service.url, "TOVISK_API_URL": self.service.url + "/_api"})
        self.home = shell.home
        self.shells.append(shell)
        self.service.get_json(f"/__wait_report?key=loaded&since={since}&timeout_ms=60000", 65)
        self.shell = shell
        return shell

    def restart(self):
        """Ends the shell as the desktop would at log-out (its home stays), then starts it again."""
        pid = wait_until(self.shell.shell_pid, 10, what="shell pid")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.shell.wait_exit(), 0)
        return self.start()

    def mark(self):
        return self.service.post_json("/__report", {"mark": True})["seq"]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)

    def window(self):
        return wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name",
                                               "^Tovisk$").stdout.split(), 30,
                          what="the window")[0]

    def geometry(self):
        out = self.xdotool("getwindowgeometry", "--shell", self.window()).stdout
        g = dict(line.split("=") for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def placement_file(self):
        return os.path.join(self.home, ".local/share/com.tovisk.app/window.json")

    def saved(self):
        try:
            with open(self.placement_file()) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def act(self, action):
        return self.service.act(action)

    def element(self, html, left=300, top=300):
        """Places an element on the page (one per place); returns its centre on the screen."""
        rect = self.act({"element": {"html": html, "name": f"{left}-{top}",
                                     "style": f"left:{left}px;top:{top}px"}})["rect"]
        x, y, _, _ = self.geometry()
        return int(x + rect["x"] + rect["width"] / 2), int(y + rect["y"] + rect["height"] / 2)

    def context_menu(self, at, count, screenshot=None):
        """Right-clicks at a point and returns the items of the menu that came up, read off the
        menu itself (the shell logs them as the menu is shown); closes it again."""
        self.xdotool("mousemove", "--sync", str(at[0]), str(at[1]))
        self.xdotool("click", "3")
        menus = wait_until(lambda: [line for line in self.shell.log().splitlines()
                                    if line.startswith("tovisk ui: context menu: ")][count - 1:]
                           or None, 15, what=f"context menu {count}")
        if screenshot:
            self.display.screenshot(artifact(screenshot))
        self.xdotool("key", "Escape")
        self.wait_menu_closed()
        return menus[0].removeprefix("tovisk ui: context menu: ").split(" | ")

    def wait_menu_closed(self):
        """Waits until the shell shows no window but its main one (a menu is a window of its own
        while it is up), so that the next click reaches the page."""
        pid = str(self.shell.shell_pid())
        wait_until(lambda: len(self.xdotool("search", "--onlyvisible", "--pid", pid).stdout.split())
                   == 1, 10, what="the menu closed")

    def zoom(self):
        """The page's zoom, from the width it sees of a window whose width is known."""
        metrics = self.act({"metrics": True})
        return round(self.geometry()[2] / metrics["innerWidth"] * metrics["devicePixelRatio"], 2)

    def test_resized_by_a_corner_it_comes_back_as_it_was(self):
        self.start()
        x, y, width, height = self.geometry()

        # The resize cursors along the border, the page's own inside.
        for expected, point in [("se-resize", (x + width - 2, y + height - 2)),
                                ("e-resize", (x + width - 2, y + height // 2)),
                                ("n-resize", (x + width // 2, y + 1)),
                                ("sw-resize", (x + 10, y + height - 1))]:
            self.xdotool("mousemove", "--sync", *map(str, point))
            name, size, pixels = wait_until(
                lambda: (c := pointer_cursor(self.display))[0] == expected and c, 10,
                what=f"{expected} at {point} of {(x, y, width, height)}, not "
                     f"{pointer_cursor(self.display)[0]}")
            save_cursor(artifact(f"resize-cursor-{name}.png"), size, pixels)
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
        wait_until(lambda: not pointer_cursor(self.display)[0].endswith("resize"), 10,
                   what="the page's cursor back inside the window")

        # The page's cursor changes under the last place it saw the pointer (here a scroll brings
        # another part of the page there) while the pointer is on an edge: the resize cursor
        # stays, and the page's new cursor is there on coming back.
        self.act({"element": {
            "name": "cover", "style": f"left:{width // 2 - 200}px;top:{height // 2 - 150}px",
            "html": "<div style='width:400px;height:300px;overflow:auto'>"
                    "<div style='height:300px;cursor:default'></div>"
                    "<div style='height:600px;cursor:crosshair'></div></div>"}})
        self.xdotool("mousemove", "--sync", str(x + width // 2 + 1), str(y + height // 2))
        wait_until(lambda: not pointer_cursor(self.display)[0].endswith("resize"), 10,
                   what="the page's cursor over the cover")
        self.xdotool("mousemove", "--sync", str(x + width - 2), str(y + height - 2))
        wait_until(lambda: pointer_cursor(self.display)[0] == "se-resize", 10,
                   what="se-resize before the scroll")
        self.assertEqual(self.act({"scroll": {"name": "cover", "top": 300}})["top"], 300)
        seen = set()
        for _ in range(10):
            seen.add(pointer_cursor(self.display)[0])
            time.sleep(0.1)
        self.assertEqual(seen, {"se-resize"})
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
        wait_until(lambda: pointer_cursor(self.display)[0] == "crosshair", 10,
                   what=f"the page's new cursor, not {pointer_cursor(self.display)[0]}")

        # A drag from the bottom-right corner changes the size by the pointer's movement.
        self.xdotool("mousemove", "--sync", str(x + width - 2), str(y + height - 2))
        self.xdotool("mousedown", "1")
        for step in range(1, 11):
            self.xdotool("mousemove", "--sync", str(x + width - 2 - 15 * step),
                         str(y + height - 2 - 10 * step))
        self.xdotool("mouseup", "1")
        wait_until(lambda: self.geometry()[2:] == (width - 150, height - 100), 10,
                   what=f"the window at {width - 150}x{height - 100}, not {self.geometry()[2:]}")
        self.xdotool("windowmove", self.window(), "120", "90")
        wait_until(lambda: (self.saved() or {}).get("x") == 120, 10, what="the new place saved")
        self.assertEqual(os.stat(self.placement_file()).st_mode & 0o777, 0o600)

        # The next start: same size, same place.
        self.restart()
        self.assertEqual(self.geometry(), (120, 90, width - 150, height - 100))

        # Maximized at the end, maximized at the next start; its size before is kept.
        self.act({"window": "toggleMaximize"})
        wait_until(lambda: (self.saved() or {}).get("maximized") is True, 10,
                   what="maximized saved")
        self.assertEqual(self.saved()["width"], width - 150)
        self.restart()
        self.assertTrue(wait_until(lambda: self.act({"window": "isMaximized"})["result"], 10,
                                   what="maximized again"))
        # No resize edges on a maximized window.
        mx, my, mw, mh = self.geometry()
        self.xdotool("mousemove", "--sync", str(mx + mw - 2), str(my + mh - 2))
        self.assertFalse(pointer_cursor(self.display)[0].endswith("resize"))

        # A broken file: the default placement.
        with open(self.placement_file(), "w") as f:
            f.write('{"width": 900, "hei')
        self.restart()
        self.assertEqual(self.geometry()[2:], (1280, 800))
        self.assertIn("window placement not read", self.shell.log())

    def test_context_menus_are_an_apps(self):
        self.start()
        browser_log = install_recording_browser(self.home, types=("x-scheme-handler/https",))
        menus = []

        field = self.element('<input id="f" type="text" style="width:240px">', 200, 200)
        self.xdotool("mousemove", "--sync", *map(str, field))
        self.xdotool("click", "1")
        self.xdotool("type", "--delay", "30", "speling ")
        menus.append(self.context_menu((field[0] - 100, field[1]), 1,
                                       screenshot="context-menu-on-a-misspelt-word.png"))
        self.assertIn("spelling", menus[-1][:menus[-1].index("Undo")])
        self.assertEqual(menus[-1][menus[-1].index("Undo"):],
                         ["Undo", "Redo", "-", "Cut", "Copy", "Paste", "-", "Select All"])

        link = self.element('<a href="https://example.com/docs">the docs</a>', 200, 300)
        menus.append(self.context_menu(link, 2, screenshot="context-menu-on-a-link.png"))
        self.assertEqual(menus[-1], ["Open Link in Browser", "Copy Link"])

        own = self.element('<a href="/dashboard">home</a>', 200, 400)
        menus.append(self.context_menu(own, 3))
        self.assertEqual(menus[-1], ["Copy Link"])

        # "Open Link in Browser" hands the link to the default browser.
        self.xdotool("mousemove", "--sync", *map(str, link))
        self.xdotool("click", "3")
        wait_until(lambda: self.shell.log().count("tovisk ui: context menu: ") >= 4, 15,
                   what="the link's menu again")
        self.xdotool("key", "Down", "Return")
        self.wait_menu_closed()
        wait_until(lambda: os.path.exists(browser_log) and
                   "https://example.com/docs" in open(browser_log).read(), 15,
                   what="the link in the browser")

        # The page's body offers nothing: no menu comes up, so the next one logged is the link's.
        x, y, width, height = self.geometry()
        self.xdotool("mousemove", "--sync", str(x + width - 300), str(y + height - 150))
        self.xdotool("click", "3")
        # A page that handles the event itself keeps its own menu.
        mine = self.element('<div style="width:80px;height:40px" '
                            'oncontextmenu="event.preventDefault();'
                            'toviskSample.report({own:1})">mine</div>', 200, 500)
        seq = self.mark()
        self.xdotool("mousemove", "--sync", *map(str, mine))
        self.xdotool("click", "3")
        self.service.get_json(f"/__wait_report?key=own&since={seq}&timeout_ms=15000", 20)
        menus.append(self.context_menu(link, 5))
        self.assertEqual(menus[-1], ["Open Link in Browser", "Copy Link"])
        self.assertEqual(self.shell.log().count("tovisk ui: context menu: "), 5)

        for items in menus:
            self.assertFalse(BROWSER_ITEMS & set(items), items)

    def test_downloads_land_in_the_downloads_folder_under_a_free_name(self):
        self.start()
        opened = install_recording_browser(self.home, types=("inode/directory",))
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        # A folder the user has is left as it is.
        os.chmod(downloads, 0o700)
        with open(os.path.join(downloads, "report.txt"), "w") as f:
            f.write("the user's own file\n")

        # An attachment from the web app's own origin.
        self.act({"click": {"href": "/download/report.txt"}})
        bus = self.shell.bus
        shown = bus.wait("notifications", 1, 30)[0]
        self.assertEqual(shown["summary"], "Downloaded report (1).txt")
        with open(os.path.join(downloads, "report.txt")) as f:
            self.assertEqual(f.read(), "the user's own file\n")
        with open(os.path.join(downloads, "report (1).txt")) as f:
            self.assertEqual(f.read(), "the contents of report.txt\n")

        # What the page makes itself, with the name it gives.
        at = self.element('<a download="notes.txt" href="data:text/plain,written%20here">save</a>')
        self.xdotool("mousemove", "--sync", *map(str, at))
        self.xdotool("click", "1")
        self.assertEqual(bus.wait("notifications", 2, 30)[1]["summary"], "Downloaded notes.txt")
        with open(os.path.join(downloads, "notes.txt")) as f:
            self.assertEqual(f.read(), "written here")
        self.assertEqual(sorted(os.listdir(downloads)), ["notes.txt", "report (1).txt", "report.txt"])
        self.assertEqual(sorted(os.listdir(self.home)).count("report.txt"), 0)
        self.assertEqual(os.stat(downloads).st_mode & 0o7777, 0o700)

        # Choosing the notification opens the folder.
        bus.invoke_action(shown["id"])
        wait_until(lambda: os.path.exists(opened) and
                   open(opened).read().strip().endswith("/Downloads"), 15, what="the folder opened")

        # A download that cannot be saved says so, and leaves nothing behind.
        shutil.move(downloads, downloads + ".kept")
        with open(downloads, "w") as f:
            f.write("a file where the folder should be\n")
        self.act({"click": {"href": "/download/later.txt"}})
        failed = bus.wait("notifications", 3, 30)[2]
        self.assertEqual((failed["summary"], failed["body"]), ("Download failed", "later.txt"))
        self.assertFalse([n for n in os.listdir(self.home) if n.startswith("later")])

        # A missing folder is made as the user's other folders are: open to read, as 0755 is
        # (less what the umask takes), not the owner's alone.
        os.remove(downloads)
        self.act({"click": {"href": "/download/later.txt"}})
        self.assertEqual(bus.wait("notifications", 4, 30)[3]["summary"], "Downloaded later.txt")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(downloads).st_mode & 0o7777, 0o755 & ~umask)
        self.assertEqual(os.listdir(downloads), ["later.txt"])

    def test_zoom_follows_the_keys_and_the_wheel_and_is_kept(self):
        self.start()
        self.assertEqual(self.zoom(), 1)
        x, y, width, height = self.geometry()
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
        self.xdotool("click", "1")
        for keys, expected in [(["ctrl+plus"], 1.1), (["ctrl+equal"], 1.25),
                               (["ctrl+minus"] * 3, 0.9), (["ctrl+0"], 1.0)]:
            self.xdotool("key", "--delay", "50", *keys)
            wait_until(lambda: abs(self.zoom() - expected) < 0.01, 10,
                       what=f"zoom {expected} after {keys}, not {self.zoom()}")
        self.xdotool("keydown", "ctrl")
        self.xdotool("click", "4")
        self.xdotool("click", "4")
        self.xdotool("keyup", "ctrl")
        wait_until(lambda: abs(self.zoom() - 1.25) < 0.01, 10, what="zoom 1.25 by the wheel")
        wait_until(lambda: (self.saved() or {}).get("zoom") == 1.25, 10, what="the zoom saved")
        self.restart()
        wait_until(lambda: abs(self.zoom() - 1.25) < 0.01, 10, what="zoom kept at the next start")

    def wait_zoom(self, keys, expected):
        self.xdotool("key", "--delay", "50", *keys)
        wait_until(lambda: abs(self.zoom() - expected) < 0.01, 10,
                   what=f"zoom {expected} after {keys}, not {self.zoom()}")

    def caption(self, name, zoom):
        """The screen rectangle (x, y, width, height) of the page's caption button `name` (min,
        max or close): where the page lays it out, in CSS pixels, times the zoom."""
        rect = self.act({"hover": f"#caption-{name}"})["rect"]
        x, y, _, _ = self.geometry()
        return (x + rect["x"] * zoom, y + rect["y"] * zoom, rect["width"] * zoom,
                rect["height"] * zoom)

    def click_at(self, x, y):
        self.xdotool("mousemove", "--sync", str(round(x)), str(round(y)))
        self.xdotool("click", "1")

    def window_is(self, query):
        return self.act({"window": query})["result"]

    def window_state(self, window):
        """What the X server and the window manager say of the window: whether it is shown,
        maximized, minimized. (A hidden page is slow to answer, so its own word is not asked.)"""
        xdo = {"DISPLAY": self.display.name}
        shown = "IsViewable" in subprocess.run(["xwininfo", "-id", window], env=xdo,
                                               capture_output=True, text=True).stdout
        state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=xdo,
                               capture_output=True, text=True).stdout
        return {"shown": shown, "maximized": "_NET_WM_STATE_MAXIMIZED_HORZ" in state,
                "minimized": "_NET_WM_STATE_HIDDEN" in state}

    def bring_back(self, window):
        """The window back from the tray or the task bar, as the tray icon's click brings it."""
        self.shell.bus.item_call("Activate")
        wait_until(lambda: self.window_state(window) ==
                   {"shown": True, "maximized": False, "minimized": False}, 10,
                   what="the window back")

    def test_caption_buttons_do_what_they_say_at_any_zoom(self):
        self.start()
        window = self.window()
        x, y, width, height = self.geometry()
        # A click on the page's empty body, so that the keys go to the window.
        self.click_at(x + width - 300, y + height - 150)
        for keys, zoom in [(["ctrl+plus"] * 3, 1.5), (["ctrl+0"] + ["ctrl+minus"] * 3, 0.75)]:
            self.wait_zoom(keys, zoom)
            # The page's buttons are laid out at the zoom, side by side from the right edge.
            x, y, width, _ = self.geometry()
            for got, expected in zip(self.caption("close", zoom),
                                     (x + width - 46 * zoom, y, 46 * zoom, 36 * zoom)):
                self.assertAlmostEqual(got, expected, delta=1)

            # Minimize, pressed on its side next to Maximize, where a region left at 100 % lies
            # at 75 %: minimized, not maximized.
            left, top, w, h = self.caption("min", zoom)
            self.click_at(left + w * 3 / 4, top + h / 2)
            wait_until(lambda: self.window_state(window)["minimized"], 10,
                       what=f"minimized at {zoom}")
            self.assertFalse(self.window_state(window)["maximized"])
            self.bring_back(window)

            # Close, likewise on its side next to Maximize (the region's place at 150 %): the
            # window goes to the tray, not maximized.
            left, top, w, h = self.caption("close", zoom)
            self.click_at(left + w / 4, top + h / 2)
            wait_until(lambda: not self.window_state(window)["shown"], 10,
                       what=f"closed at {zoom}")
            self.assertFalse(self.window_state(window)["maximized"])
            self.bring_back(window)

            if zoom != 1.5:
                continue
            # Maximize at 150 %: the pointer over it lights it, a click maximizes, and over
            # the maximized window's button a click restores.
            seq = self.mark()
            left, top, w, h = self.caption("max", zoom)
            self.xdotool("mousemove", "--sync", str(round(left + w / 2)), str(round(top + h / 2)))
            while True:
                entry = self.service.get_json(
                    f"/__wait_report?key=event&since={seq}&timeout_ms=10000", 15)
                seq = entry["seq"]
                if entry["report"]["event"] == "tovisk:snap-hover":
                    break
            self.assertIs(entry["report"]["detail"], True)
            self.xdotool("click", "1")
            wait_until(lambda: self.window_state(window)["maximized"], 10,
                       what="maximized at 150 %")
            left, top, w, h = self.caption("max", zoom)
            self.click_at(left + w / 2, top + h / 2)
            wait_until(lambda: not self.window_state(window)["maximized"], 10,
                       what="restored at 150 %")
            wait_until(lambda: self.geometry()[2:] == (width, height), 10,
                       what="the window back at its size")

    def wait_drag_request(self, since):
        """Waits until the page has pressed on its title bar, asked the shell for a move and the
        shell has dealt with that request (a later call of the page's is answered after it)."""
        press = self.service.get_json(
            f"/__wait_report?key=dragPress&since={since}&timeout_ms=10000", 15)["report"]
        self.window_is("isMaximized")
        return press

    def test_a_quick_click_on_the_title_bar_leaves_the_window_where_it_is(self):
        self.start()
        x, y, width, height = self.geometry()
        grip = (x + width // 2, y + 18)  # the title bar's empty middle

        # Press and release at once: the release comes before the page's request for a move.
        self.xdotool("mousemove", "--sync", *map(str, grip))
        seq = self.mark()
        self.xdotool("mousedown", "1", "mouseup", "1")
        self.assertEqual(self.wait_drag_request(seq)["dragPress"], 1)
        # The pointer then moves with no button held: it reaches the Close button, which lights
        # up under it, and the window has stayed.
        distance = self.caption("close", 1)[0] + 20 - grip[0]
        for step in range(1, 11):
            self.xdotool("mousemove", "--sync", str(round(grip[0] + distance * step / 10)),
                         str(grip[1] + step))
        wait_until(lambda: self.act({"hover": "#caption-close"})["hovered"], 10,
                   what="the pointer over Close, the window left where it was")
        self.assertEqual(self.geometry(), (x, y, width, height))

        # A press that stays down while the pointer moves drags the window by as much.
        start = (grip[0] - 150, grip[1])
        self.xdotool("mousemove", "--sync", *map(str, start))
        seq = self.mark()
        self.xdotool("mousedown", "1")
        self.wait_drag_request(seq)
        for step in range(1, 11):
            self.xdotool("mousemove", "--sync", str(start[0] - 10 * step), str(start[1] + 8 * step))
        self.xdotool("mouseup", "1")
        wait_until(lambda: self.geometry() == (x - 100, y + 80, width, height), 10,
                   what=f"the window dragged to {(x - 100, y + 80)}, not {self.geometry()[:2]}")

        # A quick double click maximizes.
        self.xdotool("mousemove", "--sync", str(grip[0] - 100), str(grip[1] + 80))
        self.xdotool("click", "--repeat", "2", "--delay", "60", "1")
        wait_until(lambda: self.window_is("isMaximized"), 10, what="maximized by a double click")

    def test_undo_and_redo_keys_in_a_text_field(self):
        self.start()
        since = self.mark()
        self.act({"assign": self.service.url + "/chat"})
        self.service.get_json(f"/__wait_report?key=loaded&since={since}&timeout_ms=15000", 20)
        rect = self.act({"hover": "#composer"})["rect"]
        x, y, _, _ = self.geometry()
        self.click_at(x + rect["x"] + 20, y + rect["y"] + rect["height"] / 2)
        self.xdotool("type", "--delay", "30", "typed here")
        value = lambda: self.act({"field": {"id": "composer"}})["value"]
        wait_until(lambda: value() == "typed here", 10, what="the typed text")
        for keys, expected in [("ctrl+z", ""), ("ctrl+shift+z", "typed here"), ("ctrl+z", ""),
                               ("ctrl+y", "typed here")]:
            self.xdotool("key", keys)
            wait_until(lambda: value() == expected, 10,
                       what=f"{expected!r} after {keys}, not {value()!r}")

        # A field whose page takes Ctrl+Z itself keeps it: the key after it lands on the text.
        field = self.element('<input id="own-undo" type="text" style="width:240px" onkeydown='
                             '"if (event.ctrlKey && event.key === \'z\') event.preventDefault()">')
        self.click_at(*field)
        self.xdotool("type", "--delay", "30", "kept")
        self.xdotool("key", "ctrl+z", "x")
        wait_until(lambda: self.act({"field": {"id": "own-undo"}})["value"] == "keptx", 10,
                   what="the page's own Ctrl+Z left alone")

    def test_a_missing_file_of_the_apps_own_origin_keeps_the_app(self):
        self.start(binary=shipped_shell(self))
        first = self.act({"hover": "#caption-close"})["href"]
        self.assertTrue(first.endswith("/dashboard"), first)
        self.act({"click": {"href": "/missing.html"}})
        wait_until(lambda: "missing.html answered 404" in self.shell.log(), 15,
                   what="the refused answer logged")
        # The app is still there, its title bar too, and it still calls the shell.
        shown = self.act({"hover": "#caption-close"})
        self.assertEqual(shown["href"], first)
        self.assertEqual(shown["rect"]["height"], 36)
        self.assertIs(self.window_is("isVisible"), True)
        self.assertEqual(self.shell.log().count("page not shown"), 1)


if __name__ == "__main__":
    unittest.main()
