"""The fake desktop session bus itself, with a stand-in program instead of the shell: a Python
script that runs the gdbus tool on request. No display is needed."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from desktop_bus import DesktopBusError
from harness import connect_desktop_bus, desktop_bus_command

# Reports its parent (the fake) and any descriptor it inherited beyond the standard three, then
# runs `gdbus` with the arguments of each line it reads and answers with the outcome.
STANDIN = r"""
import json, os, subprocess, sys
def target(fd):
    try:
        return os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        return None
extra = [target(fd) for fd in os.listdir("/proc/self/fd") if int(fd) > 2]
print(json.dumps({"fake_pid": os.getppid(), "extra_fds": [t for t in extra if t]}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    if "exit" in request:
        sys.exit(request["exit"])
    done = subprocess.run(["gdbus", *request["gdbus"]], capture_output=True, text=True)
    print(json.dumps({"rc": done.returncode, "out": done.stdout.strip()}), flush=True)
"""

NOTIFICATIONS = ["--dest", "org.freedesktop.Notifications",
                 "--object-path", "/org/freedesktop/Notifications"]
WATCHER = ["--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher"]


class Session:
    """The fake on its own session bus, running the stand-in."""

    def __init__(self, **options):
        self.home = tempfile.mkdtemp(prefix="tovisk-bus-test-")
        socket_path = os.path.join(self.home, "bus.sock")
        self.proc = subprocess.Popen(
            desktop_bus_command(socket_path, [sys.executable, "-c", STANDIN], **options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        hello = json.loads(self.proc.stdout.readline())
        self.fake_pid, self.extra_fds = hello["fake_pid"], hello["extra_fds"]
        self.bus = connect_desktop_bus(socket_path, self.proc)

    def gdbus(self, *args):
        self.proc.stdin.write(json.dumps({"gdbus": args}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def call(self, target, method, *args):
        return self.gdbus("call", "--session", *target, "--method", method, *args)

    def finish(self, code):
        self.proc.stdin.write(json.dumps({"exit": code}) + "\n")
        self.proc.stdin.flush()
        return self.proc.wait(timeout=30)

    def close(self):
        self.bus.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


class DesktopBusTest(unittest.TestCase):
    def session(self, **options):
        session = Session(**options)
        self.addCleanup(session.close)
        return session

    def test_records_notifications_and_launcher_entries(self):
        s = self.session()
        self.assertEqual(s.extra_fds, [])
        hints = ("{'urgency': <byte 1>, 'category': <'im'>, 'resident': <true>,"
                 " 'image-data': <(2, 1, 8, true, 8, 4, [byte 1, 2, 3, 4, 5, 6, 7, 8])>}")
        sent = s.call(NOTIFICATIONS, "org.freedesktop.Notifications.Notify", "Tovisk", "0",
                      "tovisk", "Build done", "All green", "['default', 'Open']", hints, "5000")
        self.assertEqual(sent["out"], "(uint32 1,)")
        info = s.call(NOTIFICATIONS, "org.freedesktop.Notifications.GetServerInformation")
        self.assertEqual(info["out"], "('fake', 'tovisk', '1', '1.2')")
        s.gdbus("emit", "--session", "--object-path", "/tovisk", "--signal",
                "com.canonical.Unity.LauncherEntry.Update", "'application://tovisk.desktop'",
                "{'count': <int64 3>, 'count-visible': <true>}")

        [entry] = s.bus.wait("launcher", 1)
        self.assertEqual(entry["app_uri"], "application://tovisk.desktop")
        self.assertEqual(entry["properties"], {"count": 3, "count-visible": True})
        [note] = s.bus.notifications()
        self.assertEqual((note["id"], note["app_name"], note["summary"], note["body"]),
                         (1, "Tovisk", "Build done", "All green"))
        self.assertEqual((note["actions"], note["expire_timeout"]), (["default", "Open"], 5000))
        self.assertEqual(note["hints"]["image-data"],
                         {"width": 2, "height": 1, "rowstride": 8, "has_alpha": True, "bits": 8,
                          "channels": 4, "bytes_len": 8})
        self.assertEqual((note["hints"]["urgency"], note["hints"]["category"],
                          note["hints"]["resident"]), (1, "im", True))

        s.call(NOTIFICATIONS, "org.freedesktop.Notifications.CloseNotification", "1")
        self.assertEqual(s.bus.wait("closed", 1), [1])
        s.bus.invoke_action(1, "default")
        with self.assertRaisesRegex(DesktopBusError, "no notification"):
            s.bus.invoke_action(99)
        with self.assertRaisesRegex(DesktopBusError, "timeout"):
            s.bus.wait("notifications", 2, timeout=0.2)
        self.assertEqual(s.finish(7), 7)

    def test_items_register_late_and_leave_with_their_owner(self):
        s = self.session(watcher=False)
        self.assertFalse(s.bus.state()["watcher_owned"])
        register = "org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem"
        self.assertNotEqual(s.call(WATCHER, register, "/Tray")["rc"], 0)
        s.bus.own_watcher()
        self.assertEqual(s.call(WATCHER, register, "/Tray")["rc"], 0)
        self.assertEqual(s.call(WATCHER, register, "org.example.Tray")["rc"], 0)
        # Each gdbus call leaves the bus once answered, and its item with it.
        gone = s.bus.wait("unregistered", 2)
        self.assertEqual([item["path"] for item in gone], ["/Tray", "/StatusNotifierItem"])
        self.assertTrue(all(item["service"].startswith(":") for item in gone))
        self.assertEqual(s.bus.state()["items"], [])
        with self.assertRaisesRegex(DesktopBusError, "no registered item"):
            s.bus.item_properties()
        self.assertEqual(s.finish(0), 0)

    def test_sigterm_reaches_the_program(self):
        s = self.session(notifications=False)
        self.assertFalse(s.bus.state()["notifications_owned"])
        os.kill(s.fake_pid, signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=30), 128 + signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
