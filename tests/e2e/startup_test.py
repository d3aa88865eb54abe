"""Start-up as the process sees it: the web url fatal error, the shipped web app check, exits."""

import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import unittest

from harness import BIN, DevService, Display, Shell, listening_ports_of, open_to_others, wait_until

NO_SPA = "tovisk ui: no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)"


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)

    def test_unusable_web_url_is_a_fatal_error_with_a_crash_log(self):
        for env, local in (({"TOVISK_WEB_URL": "  not a url  "}, False),
                           ({"TOVISK_WEB_URL": "http://exa mple/"}, True)):
            with self.subTest(env=env, local=local):
                home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
                if local:
                    env["LOCALAPPDATA"] = os.path.join(home, "local", "app data")
                    log_dir = os.path.join(env["LOCALAPPDATA"], "Tovisk")
                    made = os.path.join(home, "local")  # with every folder below it
                else:
                    log_dir = os.path.join(home, ".tovisk")
                    made = log_dir
                shell = Shell(self.display, env=env, home=home)
                self.addCleanup(shell.stop)
                self.assertNotEqual(shell.wait_exit(), 0)
                stderr = shell.log()
                self.assertRegex(stderr, r"tovisk panic: .*:\d+:\d+:\nweb url: ")
                with open(os.path.join(log_dir, "crash.log")) as f:
                    crash = f.read()
                self.assertIn("\nweb url: ", crash)
                self.assertTrue(crash.endswith("\n"))
                # The record may quote what the user was doing: others cannot read it.
                self.assertEqual(os.stat(os.path.join(log_dir, "crash.log")).st_mode & 0o777, 0o600)
                self.assertEqual(open_to_others(made), [])

    # Regression: with no display the shell exited 1 without the hook's line or crash log, and a
    # GLib message that ends the process (here a warning made fatal by G_DEBUG) bypassed it too.
    def test_fatal_paths_below_the_shell_go_through_the_hook(self):
        cases = (
            ({"DISPLAY": "", "GDK_BACKEND": "x11"},
             "error while running Tovisk: no display could be opened"),
            ({"G_DEBUG": "fatal-warnings", "GIO_USE_VFS": "tovisk-no-such-module"},
             "GLib-GIO: Can't find module 'tovisk-no-such-module'"),
        )
        for env, message in cases:
            with self.subTest(env=env):
                home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
                shell = Shell(self.display, env=env, home=home)
                self.addCleanup(shell.stop)
                self.assertEqual(shell.wait_exit(), 1)
                self.assertRegex(shell.log(), r"tovisk panic: .*:\d+:\d+:\n" + re.escape(message))
                with open(os.path.join(home, ".tovisk", "crash.log")) as f:
                    self.assertIn(":\n" + message, f.read())

    def test_shipped_web_app_is_recognised_only_when_complete(self):
        service = DevService()
        self.addCleanup(service.stop)
        root = tempfile.mkdtemp(prefix="tovisk-e2e-bin-")
        self.addCleanup(shutil.rmtree, root, True)
        binary = os.path.join(root, "tovisk")
        shutil.copy2(BIN, binary)  # self-contained: the shell's own pages are compiled in
        cases = [
            ('<div id="root"></div><script src="/assets/a.js"></script>', "tovisk ui dir: "),
            ('<div id="app"></div><script src="/assets/a.js"></script>', NO_SPA),
            (None, NO_SPA),
        ]
        for index_html, expected in cases:
            with self.subTest(index=index_html):
                shutil.rmtree(os.path.join(root, "ui"), ignore_errors=True)
                if index_html is not None:
                    os.makedirs(os.path.join(root, "ui"))
                    with open(os.path.join(root, "ui", "index.html"), "w") as f:
                        f.write(index_html)
                shell = Shell(self.display, binary=binary, env={
                    "TOVISK_WEB_URL": service.url, "TOVISK_API_URL": service.url + "/_api"})
                # Generous: a shell starting while other suites run can take a while to get here.
                wait_until(lambda: expected in shell.log(), 60, what=expected)
                if expected != NO_SPA:
                    self.assertIn(f"tovisk ui dir: {os.path.join(root, 'ui')}\n", shell.log())
                    self.assertNotIn(NO_SPA, shell.log())
                else:
                    # Without a shipped web app the window shows the web URL's dashboard.
                    service.wait_request("/dashboard")
                shell.stop()

    def test_sigterm_ends_the_shell_cleanly(self):
        service = DevService()
        self.addCleanup(service.stop)
        shell = Shell(self.display, env={"TOVISK_WEB_URL": service.url,
                                         "TOVISK_API_URL": service.url + "/_api"})
        self.addCleanup(shell.stop)
        service.wait_request("/dashboard")
        pid = wait_until(shell.shell_pid, 10, what="shell pid")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(shell.wait_exit(), 0)
        self.assertNotIn("tovisk panic", shell.log())


    # Regression: the window facility was destroyed when the loop ended while detached threads
    # (here the sign-in listener, which posts every callback to the main thread) still posted to
    # it. A steady stream of callbacks runs while the shell is told to quit.
    def test_quitting_while_threads_post_to_the_window_ends_cleanly(self):
        service = DevService()
        self.addCleanup(service.stop)
        for round in range(3):
            with self.subTest(round=round):
                records = service.records()
                since = records[-1]["seq"] if records else 0
                shell = Shell(self.display, env={"TOVISK_WEB_URL": service.url,
                                                 "TOVISK_API_URL": service.url + "/_api"})
                self.addCleanup(shell.stop)
                try:
                    service.get_json(f"/__wait?path=/dashboard&since={since}&timeout_ms=60000", 65)
                except OSError as e:
                    raise AssertionError(f"no dashboard load ({e}); the shell printed:\n"
                                         f"{shell.log()[-3000:]}") from None
                pid = wait_until(shell.shell_pid, 10, what="shell pid")
                port = next(p for _, p in listening_ports_of(pid))
                stop = threading.Event()
                sent = [0]

                def callbacks():
                    while not stop.is_set():
                        try:
                            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                                s.sendall(b"GET /ok?token=" + b"ab" * 16 + b" HTTP/1.1\r\n\r\n")
                                s.recv(16)
                                sent[0] += 1
                        except OSError:
                            pass  # the shell is gone
                workers = [threading.Thread(target=callbacks) for _ in range(4)]
                for w in workers:
                    w.start()
                wait_until(lambda: sent[0] >= 50, 20, what="callbacks flowing")
                os.kill(pid, signal.SIGTERM)
                try:
                    self.assertEqual(shell.wait_exit(), 0)
                finally:
                    stop.set()
                    for w in workers:
                        w.join()
                self.assertNotIn("tovisk panic", shell.log())


if __name__ == "__main__":
    unittest.main()
