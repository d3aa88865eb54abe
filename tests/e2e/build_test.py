"""Local builds driven by the service over the runner channel, against the real executable: the
toolchain check, git steps, the preview, the upload, stopping, and the engineer with an engine."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.request
import zipfile

from harness import DevService, Display, Shell, make_test_certificate, open_to_others, wait_until

FAKE_AGENT = os.environ.get("TOVISK_FAKE_AGENT_BIN", "")

PREVIEW = """import argparse, http.server
parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
port = parser.parse_args().port
http.server.HTTPServer(("127.0.0.1", port), http.server.SimpleHTTPRequestHandler).serve_forever()
"""


def git(folder, *args):
    return subprocess.run(["git", *args], cwd=folder, check=True, capture_output=True,
                          text=True).stdout.strip()


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def descendants(pid):
    """Every process below `pid`, found through the children lists of /proc (kept per thread:
    a child belongs to the thread that started it)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            threads = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                with open(f"/proc/{parent}/task/{thread}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def descriptors(pid):
    """The process's open descriptors: number to what /proc says each refers to."""
    found = {}
    fd_dir = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return found  # the process has ended
    for fd in fds:
        try:
            found[int(fd)] = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            pass
    return found


def channel_socket(pid, port):
    """The process's TCP connection to 127.0.0.1:`port`, as "socket:[inode]"."""
    held = set(descriptors(pid).values())
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            remote, state, inode = parts[2], parts[3], parts[9]
            target = f"socket:[{inode}]"
            if state == "01" and int(remote.split(":")[1], 16) == port and target in held:
                return target
    return None


class BuildTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        certs = tempfile.mkdtemp(prefix="tovisk-e2e-certs-")
        self.addCleanup(shutil.rmtree, certs, True)
        self.cert, key = make_test_certificate(certs)
        self.service = DevService(tls=(self.cert, key))
        self.addCleanup(self.service.stop)
        token = self.service.post_json("/__runner/token", {})["token"]
        self.home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        app_dir = os.path.join(self.home, ".local/share/com.tovisk.app")
        # The folder as an older version made it, open to others; the token as the shell writes it.
        os.makedirs(app_dir, mode=0o755)
        os.chmod(app_dir, 0o755)
        with open(os.open(os.path.join(app_dir, "runner-token"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(token)
        self.app_dir = app_dir
        # The project, as the user picked it in the folder chooser of an earlier run.
        self.project = tempfile.mkdtemp(prefix="tovisk-e2e-project-")
        self.addCleanup(shutil.rmtree, self.project, True)
        with open(os.open(os.path.join(app_dir, "picked-folders.json"),
                          os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump([os.path.realpath(self.project)], f)
        self.shell = Shell(self.display, home=self.home, env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
            "SSL_CERT_FILE": self.cert,
        })
        self.addCleanup(self.shell.stop)
        self.service.get_json("/__runner/wait?kind=open&timeout_ms=20000", 25)
        self.seen = self.last_seq()

    def last_seq(self):
        events = self.service.get_json("/__runner/events")
        return events[-1]["seq"] if events else 0

    def messages(self):
        """Every message the runner sent since the test began, parsed, oldest first."""
        return [json.loads(e["text"]) for e in self.service.get_json(f"/__runner/events?since={self.seen}")
                if e["kind"] == "message"]

    def send(self, message):
        self.service.post_json("/__runner/send", {"message": message})

    def request(self, message, timeout=60):
        """Sends an operation and returns the result for its requestId."""
        self.send(message)
        rid = message["requestId"]
        return wait_until(lambda: next((m for m in self.messages()
                                        if m.get("type") == "result" and m.get("requestId") == rid),
                                       None), timeout, interval=0.1, what=f"result of {rid}")

    def offer_fake_engineer(self):
        """Has the service offer an engineer package, version 1.2.3: the stand-in agent as both
        programs, in one ZIP archive."""
        folder = tempfile.mkdtemp(prefix="tovisk-e2e-engineer-")
        self.addCleanup(shutil.rmtree, folder, True)
        archive = os.path.join(folder, "engineer.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(FAKE_AGENT, "package/codex-acp-x86_64")
            z.write(FAKE_AGENT, "package/codex")
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest().upper() + "\n"
        self.service.post_json("/__engine/host", {"path": "/archives/engineer.zip",
                                                  "file": archive})
        self.service.post_json("/__engine/manifest", {"json": {"data": {
            "version": "1.2.3",
            "platforms": {"linux-x64": {"url": self.service.url + "/archives/engineer.zip",
                                        "sha256": digest}}}}})

    @unittest.skipUnless(FAKE_AGENT, "TOVISK_FAKE_AGENT_BIN not set")
    def test_no_child_inherits_a_descriptor_of_the_shell(self):
        # Regression: the runner channel's socket, connected before the web engine started its
        # helper processes, was inherited by them and stayed open in them.
        shell_pid = wait_until(self.shell.shell_pid, 20, what="the shell's process")
        self.service.wait_report("loaded")
        # The kernel keeps the first 15 bytes of a process's name.
        def web_engine_processes():
            found = [p for p in descendants(shell_pid) if process_name(p).startswith("WebKit")]
            names = [process_name(p) for p in found]
            complete = (any(n.startswith("WebKitNetwork") for n in names)
                        and any(n.startswith("WebKitWebProc") for n in names))
            return found if complete else None
        helpers = wait_until(web_engine_processes, 20, what="the web engine's processes")

        shell_targets = set(descriptors(shell_pid).values())
        channel = channel_socket(shell_pid, self.service.port)
        self.assertIsNotNone(channel, "the runner's connection to the service")
        self.assertIn(channel, shell_targets)

        # An engine, and a build command (the preview), started by the service.
        self.offer_fake_engineer()
        started = self.request({"requestId": "e", "op": "engine_start",
                                "args": {"engineId": "fd", "cwd": self.project}})
        self.assertEqual(started["payload"], {"started": True}, started)
        engine = wait_until(lambda: next((p for p in descendants(shell_pid)
                                          if process_name(p).startswith("codex-acp")), None),
                            20, what="the engine's process")
        preview = self.request({"requestId": "sp", "op": "startProcess", "cwd": self.project,
                                "args": {"command": "exec sleep 120 #"}})
        self.assertTrue(preview["ok"], preview)
        command = wait_until(lambda: next((p for p in descendants(shell_pid)
                                           if process_name(p) == "sleep"), None),
                             20, what="the build command's process")

        for pid in helpers + [engine, command]:
            name = process_name(pid)
            inherited = {fd: target for fd, target in descriptors(pid).items()
                         if fd > 2 and target in shell_targets
                         and target.startswith(("socket:", "pipe:"))}
            self.assertEqual(inherited, {}, f"{name} holds descriptors of the shell")
            self.assertNotIn(channel, descriptors(pid).values(), name)
        # The engine and the build command hold their standard streams and nothing else. A
        # program opens files of its own while it starts (sleep reads the locale, for one), so
        # each is given until it settles; a descriptor passed on from the shell never goes away.
        for pid in (engine, command):
            try:
                wait_until(lambda: sorted(descriptors(pid)) == [0, 1, 2], 10,
                           what=f"{process_name(pid)} to hold only its standard streams")
            except AssertionError:
                self.fail(f"{process_name(pid)} holds {descriptors(pid)}")

        self.request({"requestId": "st", "op": "stop"})

    def test_workspace_operations_over_the_channel(self):
        cwd = self.project
        git(cwd, "init", "-q")
        with open(os.path.join(cwd, "index.html"), "w") as f:
            f.write("<h1>hello</h1>\n")

        # The toolchain as this machine has it: the shell passes its own PATH on.
        expected = [f"Install {name}, then try the build again."
                    for program, name in (("node", "Node.js"), ("git", "Git"))
                    if not shutil.which(program)]
        if not (shutil.which("pnpm") or shutil.which("npm")):
            expected.append("Install pnpm or npm, then try the build again.")
        self.assertEqual(self.request({"requestId": "p", "op": "preflight", "cwd": cwd}),
                         {"ok": True, "payload": {"missing": expected}, "requestId": "p",
                          "type": "result"})

        saved = self.request({"requestId": "s1", "op": "git_save", "cwd": cwd})
        self.assertTrue(saved["ok"], saved)
        sha = saved["payload"]["sha"]
        self.assertEqual(saved["payload"], {"saved": True, "sha": git(cwd, "rev-parse", "HEAD")})
        self.assertEqual(git(cwd, "log", "-1", "--format=%an %s"), "Tovisk Save-the-step")
        self.assertEqual(self.request({"requestId": "s2", "op": "git_save", "cwd": cwd})["payload"],
                         {"saved": False, "sha": None})
        self.assertEqual(self.request({"requestId": "h", "op": "git_head", "cwd": cwd})["payload"],
                         {"sha": sha})

        # The preview: the reply comes at once with the port the command is then given.
        with open(os.path.join(cwd, "preview.py"), "w") as f:
            f.write(PREVIEW)
        started = self.request({"requestId": "sp", "op": "startProcess", "cwd": cwd,
                                "args": {"command": "python3 preview.py"}})
        self.assertTrue(started["ok"], started)
        port = started["payload"]["port"]
        wait_until(lambda: port_answers(port), 20, what="preview listening")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/index.html", timeout=5) as r:
            self.assertIn(b"hello", r.read())
        blocked = self.request({"requestId": "bp", "op": "startProcess", "cwd": cwd,
                                "args": {"command": "git push origin main"}})
        self.assertEqual(blocked["error"],
                         "Publishing goes through Tovisk, not a git push from this folder.")

        # Stop ends the preview's whole process tree.
        self.assertEqual(self.request({"requestId": "st", "op": "stop"})["payload"], {})
        wait_until(lambda: not port_answers(port), 10, what="preview stopped")

        # The upload: refused without https, then a git bundle PUT to the service over TLS.
        refused = self.request({"requestId": "u1", "op": "uploadArtifacts", "cwd": cwd,
                                "args": {"uploadUrl": self.service.url + "/upload/a"}})
        self.assertEqual(refused["error"], "The download stays in the project folder.")
        uploaded = self.request({"requestId": "u2", "op": "uploadArtifacts", "cwd": cwd,
                                 "args": {"uploadUrl": self.service.https_url + "/upload/b"}})
        self.assertEqual(uploaded["payload"], {"uploaded": True}, uploaded)
        records = self.service.get_json("/__upload/records")
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["method"], "PUT")
        self.assertIn(["content-type", "application/octet-stream"],
                      [[k.lower(), v] for k, v in records[0]["headers"]])
        self.assertFalse(os.path.exists(os.path.join(cwd, ".tovisk-bundle")))

        self.assertEqual(self.request({"requestId": "x", "op": "git_save", "cwd": cwd + "/gone"})
                         ["error"], "That folder isn't available.")
        # A folder the user did not pick is answered the same way, however it is named.
        os.symlink(self.home, os.path.join(cwd, "link-out"))
        for i, outside in enumerate([cwd + "/..", cwd + "/link-out", self.home, "/"]):
            refused = self.request({"requestId": f"out{i}", "op": "git_head", "cwd": outside})
            self.assertEqual(refused, {"error": "That folder isn't available.", "ok": False,
                                       "requestId": f"out{i}", "type": "result"})

    @unittest.skipUnless(subprocess.run(["bwrap", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev",
                                         "--proc", "/proc", "true"],
                                        capture_output=True).returncode == 0 if shutil.which("bwrap")
                         else False, "no namespaces for a jail here")
    def test_stop_ends_every_preview_and_quit_every_process(self):
        cwd = self.project
        git(cwd, "init", "-q")
        git(cwd, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty",
            "-m", "first")
        with open(os.path.join(cwd, "preview.py"), "w") as f:
            f.write(PREVIEW)
        # Each preview leaves a process of its own session behind, as a dev server's watcher may.
        marker = f"sleep 1000.{os.getpid()}3"

        def left_behind():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read().replace(b"\0", b" ").decode(errors="replace")
                except OSError:
                    continue
                if line.startswith(marker) and process_name(pid) == "sleep":
                    found.append(pid)
            return found

        def previews(tag, count):
            ports = []
            for i in range(count):
                started = self.request({"requestId": f"{tag}{i}", "op": "startProcess", "cwd": cwd,
                                        "args": {"command": f"setsid {marker} & python3 preview.py"}})
                self.assertTrue(started["ok"], started)
                ports.append(started["payload"]["port"])
            for port in ports:
                wait_until(lambda: port_answers(port), 20, what="preview listening")
            wait_until(lambda: len(left_behind()) == count, 10, what="every preview's watcher")
            return ports

        # Stop ends all three, and a git step sent right after it is not stopped in their place.
        ports = previews("a", 3)
        self.send({"requestId": "st", "op": "stop"})
        head = self.request({"requestId": "h", "op": "git_head", "cwd": cwd})
        self.assertEqual(head["payload"], {"sha": git(cwd, "rev-parse", "HEAD")})
        for port in ports:
            wait_until(lambda: not port_answers(port), 10, what="preview stopped")
        wait_until(lambda: not left_behind(), 10, what="watchers gone with their previews")

        # Quit (the shell's clean end, as from the tray) ends every process it started.
        ports = previews("b", 2)
        shell = next(p for p in descendants(self.shell.proc.pid) if process_name(p) == "tovisk")
        os.kill(shell, signal.SIGTERM)
        self.assertEqual(self.shell.proc.wait(timeout=20), 0)
        for port in ports:
            wait_until(lambda: not port_answers(port), 10, what="preview ended with the shell")
        wait_until(lambda: not left_behind(), 10, what="watchers ended with the shell")

    @unittest.skipUnless(FAKE_AGENT, "TOVISK_FAKE_AGENT_BIN not set")
    def test_engineer_install_and_an_engine_session(self):
        self.assertEqual(self.request({"requestId": "st0", "op": "engine_status"})["payload"],
                         {"installed": False, "version": None})

        self.offer_fake_engineer()
        installed = self.request({"requestId": "in", "op": "engine_install"})
        self.assertEqual(installed["payload"], {"installed": True, "version": "1.2.3"}, installed)
        progress = [m["percent"] for m in self.messages()
                    if m.get("type") == "engine_setup" and m.get("engineId") == "install"]
        self.assertEqual(progress[:2], [5, 8])
        self.assertEqual(progress[-1], 100)
        self.assertTrue(os.access(os.path.join(self.app_dir, "engine/1.2.3/codex-acp"), os.X_OK))
        requests = self.service.get_json("/__engine/requests")
        self.assertEqual(requests[0]["user_agent"], "tovisk")

        started = self.request({"requestId": "e", "op": "engine_start",
                                "args": {"engineId": "e1", "cwd": self.project, "model": "m1"}})
        self.assertEqual(started["payload"], {"started": True}, started)
        self.send({"op": "engine_in", "args": {"engineId": "e1", "line": "echo hello"}})
        self.send({"op": "engine_in", "args": {"engineId": "e1", "line": "env"}})
        lines = lambda: [m["line"] for m in self.messages()
                         if m.get("type") == "engine_out" and m.get("engineId") == "e1"]
        wait_until(lambda: "env-end" in lines(), 20, what="agent output")
        out = lines()
        self.assertEqual(out[0], "hello")
        env = dict(line[4:].split("=", 1) for line in out if line.startswith("env:"))
        self.assertEqual(env["CODEX_CONFIG"], '{"features":{"prefer_mxc":true},"model":"m1"}')
        self.assertEqual(env["INITIAL_AGENT_MODE"], "agent")
        self.assertEqual((env["LANG"], env["NO_BROWSER"]), ("C.UTF-8", "1"))
        self.assertEqual(env["CODEX_PATH"], os.path.join(self.app_dir, "engine/1.2.3/codex"))
        self.assertNotIn("TOVISK_API_URL", env)

        stopped = self.request({"requestId": "es", "op": "engine_stop", "args": {"engineId": "e1"}})
        self.assertEqual(stopped["payload"], {})
        wait_until(lambda: any(m.get("type") == "engine_exit" and m.get("engineId") == "e1"
                               for m in self.messages()), 10, what="engine_exit")
        exits = [i for i, m in enumerate(self.messages()) if m.get("engineId") == "e1"]
        self.assertEqual(self.messages()[exits[-1]]["type"], "engine_exit")

        # Regression: the data folder, the engineer's folders and files and the engine's home were
        # made 0755 and 0644, so anyone on the computer could read the agent's sessions. The data
        # folder, made 0755 by setUp as an older version would have, is closed at start-up; what
        # the agent writes in its home is its own business, behind a folder closed to others.
        self.assertEqual(os.stat(self.app_dir).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.isdir(os.path.join(self.app_dir, "engine/sessions/e1")))
        self.assertEqual(open_to_others(self.app_dir,
                                        closed_folders=("webview", "engine/sessions/e1")), [])


if __name__ == "__main__":
    unittest.main()
