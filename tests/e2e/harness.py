"""End-to-end harness: the real shell under a virtual display and its own session bus, with the
stand-in service. Everything stays on 127.0.0.1."""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from desktop_bus import DesktopBus

BIN = os.environ.get("TOVISK_BIN", "")
DEVSERVICE_BIN = os.environ.get("TOVISK_DEVSERVICE_BIN", "")
DESKTOP_BUS_BIN = os.environ.get("TOVISK_DESKTOP_BUS_BIN", "")
ARTIFACTS = os.environ.get("TOVISK_E2E_ARTIFACTS", tempfile.gettempdir())


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class _XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage, as far as grab() reads them."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Display:
    """A private Xvfb display, so suites can run side by side."""

    def __init__(self, width=1280, height=800):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self._xlib = None

    def start_window_manager(self, test):
        """Runs openbox on this display until `test` ends, so that maximizing, moving and resizing
        windows are real."""
        wm = subprocess.Popen(["openbox", "--sm-disable"],
                              env={"DISPLAY": self.name, "HOME": "/tmp", "PATH": os.environ["PATH"]},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(wm.kill)

    def screenshot(self, path=None):
        """Returns (width, height, rgb bytes); saves a PNG too when a path is given."""
        ppm = subprocess.run(["import", "-display", self.name, "-window", "root", "-depth", "8", "ppm:-"],
                             check=True, capture_output=True).stdout
        if path:
            subprocess.run(["convert", "ppm:-", path], input=ppm, check=True)
        return parse_ppm(ppm)

    def grab(self, x, y, width, height):
        """Returns (width, height, rgb bytes) of one rectangle of the screen. It asks the X server
        directly and costs about a millisecond, against a few hundred for screenshot() on a busy
        machine, so a short animation can be watched frame by frame."""
        if self._xlib is None:
            self._open_xlib()
        lib, display = self._xlib
        image = lib.XGetImage(display, lib.XDefaultRootWindow(display), x, y, width, height,
                              ctypes.c_ulong(0xFFFFFFFF), 2)  # AllPlanes, ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise RuntimeError(f"unexpected {img.bits_per_pixel} bits per pixel")
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            lib.XDestroyImage(image)
        rgb = bytearray(width * height * 3)
        for row in range(height):
            line = raw[row * img.bytes_per_line:row * img.bytes_per_line + width * 4]
            # Little-endian 0x00RRGGBB pixels: B, G, R, pad.
            rgb[row * width * 3 + 0:(row + 1) * width * 3:3] = line[2::4]
            rgb[row * width * 3 + 1:(row + 1) * width * 3:3] = line[1::4]
            rgb[row * width * 3 + 2:(row + 1) * width * 3:3] = line[0::4]
        return width, height, bytes(rgb)

    def _open_xlib(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XGetImage.restype = ctypes.POINTER(_XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = lib.XOpenDisplay(self.name.encode())
        if not display:
            raise RuntimeError(f"cannot open display {self.name}")
        self._xlib = (lib, display)

    def pixel(self, x, y):
        w, _, data = self.screenshot()
        i = (y * w + x) * 3
        return tuple(data[i:i + 3])

    def close(self):
        if self._xlib is not None:
            lib, display = self._xlib
            lib.XCloseDisplay(display)
            self._xlib = None
        self.proc.terminate()
        self.proc.wait(timeout=10)



def wait_for_version_page(service, version, timeout=90):
    """The first page load of /dashboard by a shell that says it is `version`."""
    def found():
        for record in service.records():
            agent = header(record, "User-Agent") or ""
            if record.get("path") == "/dashboard" and f"ToviskDesktop/{version} " in agent:
                return record
        return None
    return wait_until(found, timeout, what=f"a page load by version {version}")

def parse_ppm(ppm):
    # P6 <w> <h> <max>\n<bytes>
    fields = []
    i = 0
    while len(fields) < 4:
        while ppm[i:i + 1].isspace():
            i += 1
        start = i
        while not ppm[i:i + 1].isspace():
            i += 1
        fields.append(ppm[start:i])
    return int(fields[1]), int(fields[2]), ppm[i + 1:]


def header(record, name):
    """The first value of a header in a stand-in record, the name compared without case."""
    for key, value in record["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def is_light(rgb):
    return sum(rgb) > 600  # the sample web app's page; the shell's own pages are near black


def is_dark(rgb):
    return sum(rgb) < 120


def make_test_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files in `folder`. Trusted
    through SSL_CERT_FILE, it stands in for a service certificate. Returns (certificate, key)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class DevService:
    """The stand-in service. With `tls` = (certificate, key) it also listens for https on a
    second port (`https_url`)."""

    def __init__(self, port=0, tls=None):
        self.tls = tls
        self.start(port)

    def start(self, port):
        args = [DEVSERVICE_BIN, "--port", str(port)]
        if self.tls:
            args += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"listening (http://127\.0\.0\.1:(\d+))", line)
        if not m:
            raise RuntimeError(f"stand-in service did not start: {line!r}")
        self.url, self.port = m.group(1), int(m.group(2))
        if self.tls:
            line = self.proc.stdout.readline().strip()
            m = re.fullmatch(r"listening (https://127\.0\.0\.1:\d+)", line)
            if not m:
                raise RuntimeError(f"stand-in service has no TLS listener: {line!r}")
            self.https_url = m.group(1)

    def get_json(self, path, timeout=10):
        with urllib.request.urlopen(self.url + path, timeout=timeout) as r:
            return json.loads(r.read())

    def records(self):
        return self.get_json("/__records")

    def reports(self):
        return [r["report"] for r in self.get_json("/__reports")]

    def wait_request(self, path, timeout=30):
        return self.get_json(f"/__wait?path={path}&timeout_ms={int(timeout * 1000)}", timeout + 5)

    def wait_report(self, key, timeout=30):
        return self.get_json(f"/__wait_report?key={key}&timeout_ms={int(timeout * 1000)}",
                             timeout + 5)["report"]

    def post_json(self, path, body, timeout=10):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def act(self, action, timeout=15, wait=True):
        """Has the sample page carry out an action ({"assign": url}, {"click": {...}},
        {"open": url}, {"fetch": url}, {"xhr": url}, {"eventsource": url}, {"frame": kind}) and
        returns the page's acknowledgement (none with wait=False, for actions that take the page
        elsewhere)."""
        seq = self.post_json("/__report", {"action": action})["seq"]
        if not wait:
            return None
        return self.get_json(f"/__wait_report?key=done&since={seq}&timeout_ms={timeout * 1000}",
                             timeout + 5)["report"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


def install_recording_browser(home, follow=False,
                              types=("x-scheme-handler/http", "x-scheme-handler/https")):
    """Makes a script that records the addresses it is given the default handler of `types`
    (http and https addresses unless told) in the shell's XDG folders. With `follow`, it also fetches each address and
    follows redirects, as a browser would (loopback addresses only in these tests). Returns the
    file it records to."""
    record = os.path.join(home, "browser.log")
    apps = os.path.join(home, ".local/share/applications")
    config = os.path.join(home, ".config")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    script = os.path.join(home, "record-browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        if follow:
            f.write('case "$1" in http://127.0.0.1:*) '
                    'curl -s -L --max-time 10 -o /dev/null "$1" ;; esac\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={script} %u\nMimeType={''.join(t + ';' for t in types)}\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=recorder.desktop\n" for t in types))
    return record


WEBAPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "devservice", "webapp")


def shipped_shell(test):
    """The shell as it ships: a copy of the executable with the sample web app in `ui/` beside
    it, in a temporary folder removed when `test` ends. Returns the executable's path."""
    root = tempfile.mkdtemp(prefix="tovisk-e2e-app-")
    test.addCleanup(shutil.rmtree, root, True)
    binary = os.path.join(root, "tovisk")
    shutil.copy2(BIN, binary)
    shutil.copytree(WEBAPP, os.path.join(root, "ui"))
    return binary


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def isolated_bus_config(folder):
    """A session bus configuration that starts no services on demand, so that a notification
    daemon or panel installed on this machine cannot stand in for the fake (or for its absence)."""
    with open("/usr/share/dbus-1/session.conf") as f:
        config = f.read().replace("<standard_session_servicedirs />", "")
    path = os.path.join(folder, "session-bus.conf")
    with open(path, "w") as f:
        f.write(config)
    return path


def desktop_bus_command(socket_path, program, watcher=True, notifications=True):
    """The command that runs `program` on a private session bus with the fake desktop."""
    flags = ([] if watcher else ["--no-watcher"]) + ([] if notifications else ["--no-notifications"])
    config = isolated_bus_config(os.path.dirname(socket_path))
    return ["dbus-run-session", f"--config-file={config}", "--", DESKTOP_BUS_BIN,
            "--control", socket_path, *flags, "--", *program]


def connect_desktop_bus(socket_path, proc, timeout=30):
    """A client of the fake once its control socket is there (it appears only once it listens)."""
    wait_until(lambda: os.path.exists(socket_path) or proc.poll() is not None, timeout,
               interval=0.02, what="the desktop bus fake's control socket")
    if not os.path.exists(socket_path):
        raise RuntimeError(f"the desktop bus fake ended with status {proc.returncode}")
    return DesktopBus(socket_path)


class Shell:
    """The real executable with a temporary HOME and XDG folders, inside its own session bus, on
    the X display `display`, or with `wayland` (a socket path) on that Wayland compositor.
    With `desktop_bus` (True, or dict(watcher=..., notifications=...)) the bus also has the fake
    desktop, which `self.bus` (a DesktopBus) looks at and drives."""

    def __init__(self, display, env=None, binary=None, home=None, desktop_bus=False, wayland=None):
        self.home = home or tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        full = {k: v for k, v in os.environ.items()
                if not k.startswith(("TOVISK_", "XDG_", "DBUS_", "LOCALAPPDATA"))}
        full.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "DISPLAY": display.name if display else "",
            "NO_AT_BRIDGE": "1",
        })
        os.makedirs(full["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if wayland:
            # On a Wayland compositor (the path of its socket) and nothing else.
            del full["DISPLAY"]
            full.update({"WAYLAND_DISPLAY": wayland, "GDK_BACKEND": "wayland"})
        full.update(env or {})
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        command = ["dbus-run-session", "--", binary or BIN]
        if desktop_bus:
            options = desktop_bus if isinstance(desktop_bus, dict) else {}
            command = desktop_bus_command(os.path.join(self.home, "bus.sock"), [binary or BIN],
                                          **options)
        self.proc = subprocess.Popen(
            command, env=full, stdout=subprocess.DEVNULL, stderr=self.stderr,
            start_new_session=True)
        self.bus = None
        if desktop_bus:
            try:
                self.bus = connect_desktop_bus(os.path.join(self.home, "bus.sock"), self.proc)
            except RuntimeError as e:
                # What the bus, the fake and the shell printed says why (the fake names a
                # program it could not start).
                raise RuntimeError(f"{e}; their output ends:\n{self.log()[-3000:]}") from None

    def shell_pid(self):
        """The shell's own process (in the session dbus-run-session leads; a grandchild when the
        desktop bus fake runs it)."""
        out = subprocess.run(["pgrep", "-s", str(self.proc.pid), "-x", "tovisk"],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def log(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        if self.bus:
            self.bus.close()
        self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


def open_to_others(root, closed_folders=()):
    """Each path at or below `root` that a user other than its owner could read, write or enter,
    with its mode, as (relative path, "0o755") pairs; links are not followed. In the folders named
    in `closed_folders` (relative to `root`) another program makes its files with modes of its own
    (the web engine 0644 and 0755, an agent in its home), so only those folders themselves count:
    while they are closed, what is in them is too."""
    found = []
    for folder, folders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative in closed_folders:
            folders[:] = []
            files = []
        for name in [folder] + [os.path.join(folder, f) for f in files]:
            mode = os.lstat(name).st_mode
            if mode & 0o077:
                found.append((os.path.relpath(name, root), oct(mode & 0o7777)))
    return found


def listening_ports_of(pid):
    """TCP ports in LISTEN state on sockets that the process holds open."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local, state, inode = parts[1], parts[3], parts[9]
            if state == "0A" and inode in inodes:
                ip_hex, port_hex = local.split(":")
                ports.add((ip_hex, int(port_hex, 16)))
    return ports


def artifact(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    return os.path.join(ARTIFACTS, name)
