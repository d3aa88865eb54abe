"""The app left open as people leave it: the shell with the shipped web app, its long poll
running through the gateway, and nobody touching anything. An idle app must cost next to
nothing: its processor time barely grows and its threads and descriptors do not grow at all."""

import os
import time
import unittest

from harness import DevService, Display, Shell, shipped_shell, wait_until

IDLE_SECONDS = 60
TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    """Processor time (user and system, every thread) in seconds, threads, descriptors."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    return cpu, int(fields[17]), len(os.listdir(f"/proc/{pid}/fd"))


class IdleTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        binary = shipped_shell(self)
        self.shell = Shell(self.display, binary=binary, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
        })
        self.addCleanup(self.shell.stop)

    def test_an_idle_app_costs_next_to_nothing(self):
        self.service.wait_report("loaded")
        pid = wait_until(self.shell.shell_pid, 10, what="the shell's process")
        # Let the page and the engine settle before the watch starts: about 20 s after the page is
        # up the engine opens a couple of descriptors of its own, once.
        time.sleep(30)
        cpu_before, threads_before, fds_before = sample(pid)
        time.sleep(IDLE_SECONDS)
        cpu_after, threads_after, fds_after = sample(pid)

        used = cpu_after - cpu_before
        self.assertLess(used, 1.0, f"{used:.2f} s of processor time in {IDLE_SECONDS} idle s")
        self.assertLessEqual(threads_after, threads_before, "threads grew while idle")
        self.assertLessEqual(fds_after, fds_before, "descriptors grew while idle")
        # The page's 25 s long poll for actions was answered through the gateway each time and
        # asked again, so it still hears an action at once.
        answer = self.service.act({"id": "after-idle", "fetch": "/_api/__echo?via=idle"})
        self.assertEqual(answer["status"], 200)


if __name__ == "__main__":
    unittest.main()
