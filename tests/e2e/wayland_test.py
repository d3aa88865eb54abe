"""The shell on a Wayland compositor (headless sway): no compositor title over the page's, resizing
by a corner and dragging by the title bar, closing to the tray and coming back, and the
application menu driven with the keyboard. The compositor has no input devices; the tests' pointer
and keyboard are virtual ones (tovisk-wayland-input)."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import DevService, Shell, artifact, wait_until

INPUT_BIN = os.path.join(os.environ.get("TOVISK_BUILD_DIR", ""), "tovisk-wayland-input")
WIDTH, HEIGHT = 1600, 1000
NOBODY = 65534


class Sway:
    """A headless sway with one 1600x1000 output. sway refuses to run as root, so under root it
    runs as nobody in a folder of its own; the shell (root) reaches its socket by path."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovisk-sway-")
        os.chmod(self.root, 0o755)
        self.run = os.path.join(self.root, "run")
        os.makedirs(self.run, mode=0o700)
        as_root = os.geteuid() == 0
        if as_root:
            os.chown(self.run, NOBODY, NOBODY)
        config = os.path.join(self.root, "sway.conf")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 resolution {WIDTH}x{HEIGHT}\n")
        env = {"HOME": self.root, "XDG_RUNTIME_DIR": self.run, "PATH": os.environ["PATH"],
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WLR_RENDERER": "pixman"}
        command = ["sway", "-c", config]
        if as_root:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       *command]
        self.log_path = os.path.join(self.root, "sway.log")
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "wb"))
        self.socket = os.path.join(self.run, wait_until(
            lambda: [f for f in os.listdir(self.run)
                     if f.startswith("wayland-") and not f.endswith(".lock")], 20,
            what="sway's socket")[0])
        self.ipc = os.path.join(self.run, wait_until(
            lambda: [f for f in os.listdir(self.run) if f.startswith("sway-ipc")], 20,
            what="sway's control socket")[0])
        self.input = subprocess.Popen([INPUT_BIN, str(WIDTH), str(HEIGHT)],
                                      env={"WAYLAND_DISPLAY": self.socket},
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, command):
        """One command of the virtual pointer and keyboard; returns once sway has handled it."""
        self.input.stdin.write(command + "\n")
        self.input.stdin.flush()
        answer = self.input.stdout.readline().strip()
        if answer != "ok":
            raise AssertionError(f"input {command!r}: {answer or 'no answer'}")

    def msg(self, *args):
        return subprocess.run(["swaymsg", "-s", self.ipc, *args], capture_output=True, text=True,
                              timeout=20).stdout

    def views(self):
        def walk(node):
            if node.get("app_id") is not None or node.get("window") is not None:
                yield node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                yield from walk(child)
        return list(walk(json.loads(self.msg("-t", "get_tree"))))

    def view(self, app_id="com.tovisk.app"):
        found = [v for v in self.views() if v.get("app_id") == app_id]
        return found[0] if found else None

    def screenshot(self, path):
        subprocess.run(["grim", path], env={"WAYLAND_DISPLAY": self.socket}, check=True,
                       timeout=30)

    def pixel(self, x, y):
        """(r, g, b) of one point of the output, from a grim screenshot."""
        shot = os.path.join(self.root, "pixel.png")
        self.screenshot(shot)
        out = subprocess.run(["convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                             capture_output=True, check=True).stdout
        return tuple(out[:3])

    def close(self):
        for proc in (self.input, self.proc):
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


class WaylandTest(unittest.TestCase):

    def setUp(self):
        self.sway = Sway()
        self.addCleanup(self.sway.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.shell = Shell(None, wayland=self.sway.socket, desktop_bus=True, env={
            "TOVISK_WEB_URL": self.service.url, "TOVISK_API_URL": self.service.url + "/_api"})
        self.addCleanup(self.shell.stop)
        self.service.wait_report("loaded", 60)
        # Floating, as on a desktop that stacks windows: sway tiles by default.
        wait_until(self.sway.view, 20, what="the window on sway")
        self.sway.msg("[app_id=com.tovisk.app] floating enable")
        # The window says it draws its own decorations once it is up; sway then drops its title.
        # Its place settles once the compositor has floated it: the same rectangle twice in a row.
        seen = []
        self.rect = wait_until(lambda: (v := self.sway.view()) and v["type"] == "floating_con"
                               and v["border"] == "csd" and (seen.append(v["rect"]) or
                                                             seen[-2:] == [v["rect"]] * 2)
                               and v["rect"], 10, interval=0.2,
                               what=f"a floating window without sway's title: {self.sway.view()}")

    def rect_now(self):
        return self.sway.view()["rect"]

    def drag(self, start, delta, measure):
        """Presses at `start`, moves by `delta` and releases; `measure()` is what the drag changes
        (the window's size for a resize, its place for a move), which must change by `delta` with
        the pointer. Returns it as the drag began and as it ended. The compositor takes the
        pointer's place from the moment the shell's request reaches it, so the drag first waits
        for the window to answer a pixel's move; and it follows a resize only as fast as the shell
        draws, so each step waits for the window, moving a pixel to and fro meanwhile as a hand
        would."""
        x, y = start
        dx, dy = delta
        self.sway.send(f"move {x} {y}")
        before = measure()
        self.sway.send("press")
        wiggle = iter(range(10**6))
        try:
            wait_until(lambda: self.sway.send(f"move {x + next(wiggle) % 2} {y}")
                       or measure() != before, 10, interval=0.05, what="the drag to begin")
            self.sway.send(f"move {x} {y}")
            base = measure()
            for step in range(1, 11):
                to = (x + dx * step // 10, y + dy * step // 10)
                want = (base[0] + dx * step // 10, base[1] + dy * step // 10)
                try:
                    wait_until(lambda: self.sway.send(f"move {to[0] + next(wiggle) % 2} {to[1]}")
                               or (abs(measure()[0] - want[0]) <= 1 and measure()[1] == want[1]),
                               10, interval=0.05)
                except AssertionError:
                    raise AssertionError(f"step {step}: the window is at {measure()}, "
                                         f"not {want}") from None
        finally:
            self.sway.send("release")
        return base, measure()

    def test_window_has_only_the_pages_title_and_resizes_drags_and_comes_back(self):
        self.sway.screenshot(artifact("sway-window.png"))
        r = self.rect

        # A drag from the bottom-right corner changes the size by the pointer's movement.
        size = lambda: (self.rect_now()["width"], self.rect_now()["height"])  # noqa: E731
        before, after = self.drag((r["x"] + r["width"] - 2, r["y"] + r["height"] - 2),
                                  (-150, -100), size)
        self.assertLessEqual(abs(after[0] - (before[0] - 150)), 2)
        self.assertLessEqual(abs(after[1] - (before[1] - 100)), 2)
        r = self.rect_now()

        # A drag on the page's title bar moves the window with the pointer.
        place = lambda: (self.rect_now()["x"], self.rect_now()["y"])  # noqa: E731
        before, after = self.drag((r["x"] + 400, r["y"] + 14), (120, 70), place)
        self.assertLessEqual(abs(after[0] - (before[0] + 120)), 2)
        self.assertLessEqual(abs(after[1] - (before[1] + 70)), 2)
        self.assertEqual(self.rect_now()["width"], r["width"])

        # Closed by the compositor, it stays in the tray; the tray brings it back.
        self.sway.msg("[app_id=com.tovisk.app] kill")
        wait_until(lambda: self.sway.view() is None, 10, what="the window hidden")
        self.shell.bus.wait("notifications", 1, 20)
        self.shell.bus.item_call("Activate")
        # sway tiles a window it sees again; floating, it has no title of sway's again.
        wait_until(self.sway.view, 10, what="the window back")
        self.sway.msg("[app_id=com.tovisk.app] floating enable")
        wait_until(lambda: (v := self.sway.view()) and v["border"] == "csd", 10,
                   what="the window back, without sway's title")

    def test_application_menu_with_the_keyboard(self):
        r = self.rect
        # Focus the page with a click, as a user would before typing.
        self.sway.send(f"move {r['x'] + r['width'] // 2} {r['y'] + r['height'] // 2}")
        self.sway.send("click")
        seq = self.service.post_json("/__report", {"mark": True})["seq"]
        self.service.act({"invoke": "open_app_menu"})
        self.sway.send("key down")
        # The menu is up with its first row ("File") highlighted, just below its corner.
        wait_until(lambda: (p := self.sway.pixel(r["x"] + 20, r["y"] + 50)) and sum(p) < 600
                   and p[2] > p[0], 10, what="the menu's first row lit")
        self.sway.send("key right down return")  # File, Settings…
        loaded = self.service.get_json(
            f"/__wait_report?key=loaded&since={seq}&timeout_ms=15000", 20)
        self.assertEqual(loaded["report"]["path"], "/settings")


if __name__ == "__main__":
    unittest.main()
