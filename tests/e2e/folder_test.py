"""The project folder commands from the page: the desktop's folder chooser and the file manager."""

import json
import os
import subprocess
import tempfile
import unittest
import urllib.error

from harness import DevService, Display, Shell, install_recording_browser, read_lines, wait_until


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        self.opened_log = install_recording_browser(self.home, types=("inode/directory",))
        shell = Shell(self.display, home=self.home, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(shell.stop)
        self.service.wait_report("loaded")

    def start_action(self, action):
        return self.service.post_json("/__report", {"action": action})["seq"]

    def finished(self, seq, action_id, timeout=20):
        """The page's acknowledgement of the action `action_id` posted after `seq`."""
        while True:
            entry = self.service.get_json(
                f"/__wait_report?key=done&since={seq}&timeout_ms={timeout * 1000}", timeout + 5)
            if entry["report"].get("done") == action_id:
                return entry["report"]
            seq = entry["seq"]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={"DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)

    def chooser(self):
        """The chooser's window id, once it is on screen."""
        found = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name",
                                                "^Choose a project folder$").stdout.split(),
                           15, interval=0.2, what="folder chooser")
        window = found[0]
        self.xdotool("windowfocus", "--sync", window)
        return window

    def test_the_chooser_keeps_the_window_responsive_and_settles_on_cancel_or_choice(self):
        seq = self.start_action({"id": "cancel", "invoke": "pick_build_folder"})
        self.chooser()
        # The page and the shell keep working while the chooser is open.
        ack = self.service.act({"id": "status", "invoke": "runner_status"})
        self.assertEqual(ack.get("result"), False, ack)
        self.xdotool("key", "Escape")
        self.assertEqual(self.finished(seq, "cancel").get("result", "missing"), None)
        picked = os.path.join(self.home, ".local/share/com.tovisk.app/picked-folders.json")
        self.assertFalse(os.path.exists(picked))

        # The chooser opens in the home folder, so the project's name alone is enough. The
        # location entry completes names while they are typed, from an idle callback, and on a
        # loaded machine keys that come before it land in the middle of its insertion (a path
        # typed in full picked up a completion from a folder other tests had just made): a
        # one-letter name leaves no key to come after it.
        project = os.path.join(self.home, "p")
        os.mkdir(project)
        seq = self.start_action({"id": "choose", "invoke": "pick_build_folder"})
        self.chooser()
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "p")
        # The first Return may only accept the entry's completion; press again until it closes.
        report = None
        for _ in range(3):
            self.xdotool("key", "Return")
            try:
                report = self.finished(seq, "choose", timeout=3)
                break
            except urllib.error.HTTPError:  # 408: still open
                continue
        self.assertIsNotNone(report, "the chooser did not close")
        self.assertEqual(os.path.realpath(report.get("result")), os.path.realpath(project))
        # The chosen folder is one the runner may work in from now on, this run and the next.
        with open(picked) as f:
            self.assertEqual(json.load(f), [os.path.realpath(project)])
        self.assertEqual(os.stat(picked).st_mode & 0o777, 0o600)

    def test_reveal_opens_existing_folders_in_the_file_manager_only(self):
        project = tempfile.mkdtemp(prefix="tovisk-project-")
        ack = self.service.act({"id": "reveal", "invoke": "reveal_build_folder",
                                "args": {"path": project}})
        self.assertEqual(ack.get("result", "missing"), None, ack)
        opened = wait_until(lambda: read_lines(self.opened_log), 10, what="file manager")
        # The handler gets the folder as a local path or a file address.
        self.assertIn(opened, (["file://" + project], [project]))

        os.rmdir(project)
        ack = self.service.act({"id": "gone", "invoke": "reveal_build_folder",
                                "args": {"path": project}})
        self.assertIn("That folder isn't available.", ack.get("error", ""))


if __name__ == "__main__":
    unittest.main()
