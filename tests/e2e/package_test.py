"""The packages a Linux user installs: the Debian package's control fields and contents (and
lintian's verdict), and the portable archive, each unpacked into a temporary folder and started
from there to see that the executable finds its web app; what each writes into the user's home
(the package nothing of the desktop's, the portable archive its own entry); and that the portable
archive needs no library a stock Debian 12 desktop lacks, beyond those it carries and WebKitGTK,
whose absence its launcher explains."""

import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness import Display, Shell, wait_until

BUILD_DIR = os.environ.get("TOVISK_BUILD_DIR", "")
# The shared libraries each Debian 12 desktop installs (scripts/desktop-libraries.sh makes them).
DESKTOP_LIBRARIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                                 "desktop-libraries")
# WebKitGTK stays the system's: the archive's launcher names its package when it is missing.
WEBKIT_LIBRARIES = {"libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0"}
# The end of the start-up sequence, after the identity and the scheme handler are in place.
STARTED = "tovisk updater: "


def elf_dynamic(path):
    """The NEEDED entries and the RUNPATH (None without one) of an ELF file."""
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    runpath = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*?)\]", out)
    return needed, runpath.group(1) if runpath else None


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.out = tempfile.mkdtemp(prefix="tovisk-package-")
        subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "portable"], check=True,
                       capture_output=True)
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.out], cwd=BUILD_DIR, check=True,
                       capture_output=True)
        cls.deb = os.path.join(cls.out, f"tovisk_{cls.version}_amd64.deb")
        cls.tarball = os.path.join(BUILD_DIR, f"tovisk-{cls.version}-linux-x86_64.tar.gz")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True, capture_output=True,
                              text=True).stdout.strip()

    def start(self, executable, home=None):
        display = Display()
        self.addCleanup(display.close)
        shell = Shell(display, binary=executable, home=home,
                      env={"TOVISK_WEB_URL": "http://127.0.0.1:9",
                           "TOVISK_API_URL": "http://127.0.0.1:9/_api"})
        self.addCleanup(shell.stop)
        return shell

    def unpack_portable(self):
        """The archive unpacked into a folder whose name has a space; its top folder."""
        folder = tempfile.mkdtemp(prefix="tovisk portable ")
        self.addCleanup(shutil.rmtree, folder, True)
        with tarfile.open(self.tarball) as archive:
            archive.extractall(folder)
        return os.path.join(folder, f"tovisk-{self.version}")

    def test_debian_package_fields_contents_and_lintian(self):
        self.assertEqual(self.field("Package"), "tovisk")
        self.assertEqual(self.field("Version"), self.version)
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = self.field("Depends")
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libnotify4", "libdbusmenu-glib4",
                        "libcurl4", "libarchive13"):
            self.assertIn(library, depends)
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True,
                                 text=True).stdout
        paths = {line.split()[5].lstrip(".") for line in listing.splitlines()}
        for path in ("/usr/lib/tovisk/tovisk", "/usr/lib/tovisk/ui/index.html",
                     "/usr/share/applications/com.tovisk.app.desktop",
                     "/usr/share/icons/hicolor/128x128/apps/com.tovisk.app.png",
                     "/usr/share/metainfo/com.tovisk.app.metainfo.xml",
                     "/usr/share/doc/tovisk/copyright", "/usr/bin/tovisk"):
            self.assertIn(path, paths)
        self.assertIn("./usr/bin/tovisk -> ../lib/tovisk/tovisk", listing)
        if shutil.which("lintian"):
            report = subprocess.run(["lintian", "--no-tag-display-limit", self.deb],
                                    capture_output=True, text=True).stdout
            self.assertFalse([l for l in report.splitlines() if l.startswith("E:")], report)

    def test_debian_package_runs_from_its_link_on_the_path_and_leaves_the_desktop_to_the_package(self):
        root = tempfile.mkdtemp(prefix="tovisk-deb-root-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        # What an earlier version that wrote its own entry leaves after the package's removal:
        # an entry and an icon naming an executable that is gone. They shadow the package's.
        home = tempfile.mkdtemp(prefix="tovisk-e2e-home-")
        data = os.path.join(home, ".local/share")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(os.path.join(data, "icons/hicolor/128x128/apps"))
        with open(os.path.join(data, "applications/com.tovisk.app.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Tovisk\nIcon=com.tovisk.app\n"
                    "Exec=/usr/lib/tovisk-removed/tovisk %u\nMimeType=x-scheme-handler/tovisk;\n")
        with open(os.path.join(data, "icons/hicolor/128x128/apps/com.tovisk.app.png"), "wb") as f:
            f.write(b"PNG")
        shell = self.start(os.path.join(root, "usr/bin/tovisk"), home=home)
        wait_until(lambda: "tovisk ui dir: " + os.path.join(root, "usr/lib/tovisk/ui") in shell.log(),
                   30, what="the shipped web app found beside the real executable")
        wait_until(lambda: STARTED in shell.log(), 30, what="the end of the start-up sequence")
        # No entry, icon or scheme handler of its own; the stale ones are gone.
        self.assertEqual(files_under(os.path.join(data, "applications")), [])
        self.assertEqual(files_under(os.path.join(data, "icons")), [])
        self.assertFalse(os.path.exists(os.path.join(home, ".config/mimeapps.list")))

    def test_portable_archive_unpacks_anywhere_and_runs(self):
        with tarfile.open(self.tarball) as archive:
            names = archive.getnames()
            top = f"tovisk-{self.version}"
            self.assertTrue(all(n == top or n.startswith(top + "/") for n in names), names)
            for name in ("tovisk", "tovisk-bin", "ui/index.html", "tovisk.png"):
                self.assertIn(f"{top}/{name}", names)
            self.assertTrue(archive.getmember(f"{top}/tovisk").mode & 0o111)
            # An update refuses an archive with a link in it.
            self.assertFalse([m.name for m in archive.getmembers() if m.issym() or m.islnk()])
        folder = self.unpack_portable()
        shell = self.start(os.path.join(folder, "tovisk"))
        wait_until(lambda: "tovisk ui dir: " + os.path.join(folder, "ui") in shell.log(), 30,
                   what="the shipped web app found in the unpacked folder")
        # Its own entry, naming the launcher where the archive was unpacked (quoted: the space).
        wait_until(lambda: STARTED in shell.log(), 30, what="the end of the start-up sequence")
        with open(os.path.join(shell.home, ".local/share/applications/com.tovisk.app.desktop")) as f:
            self.assertIn('\nExec="' + os.path.join(folder, "tovisk") + '" %u\n', f.read())
        with open(os.path.join(shell.home, ".config/mimeapps.list")) as f:
            self.assertIn("x-scheme-handler/tovisk=com.tovisk.app.desktop", f.read())

    def test_portable_archive_needs_only_what_every_desktop_carries(self):
        everywhere = None
        for desktop in ("gnome", "xfce", "kde"):
            with open(os.path.join(DESKTOP_LIBRARIES, desktop + ".txt")) as f:
                names = set(f.read().split())
            self.assertGreater(len(names), 1000, desktop)
            everywhere = names if everywhere is None else everywhere & names
        folder = self.unpack_portable()
        elves = [p for p in files_under(folder) if is_elf(os.path.join(folder, p))]
        shipped = {os.path.basename(p) for p in elves if p.startswith("lib/")}
        self.assertIn("tovisk-bin", elves)
        lacking = {}
        for path in elves:
            needed, runpath = elf_dynamic(os.path.join(folder, path))
            for library in needed:
                if library not in shipped | everywhere | WEBKIT_LIBRARIES:
                    lacking.setdefault(library, []).append(path)
            # Only the archive's own lib/, and no empty entry (which would be the current folder).
            if runpath is not None:
                self.assertEqual(runpath, "$ORIGIN/lib", path)
        self.assertEqual(lacking, {})
        # The loader takes the shipped libraries from the archive rather than the system.
        listing = subprocess.run(["/lib64/ld-linux-x86-64.so.2", "--list",
                                  os.path.join(folder, "tovisk-bin")], check=True,
                                 capture_output=True, text=True).stdout
        for library in shipped:
            self.assertIn(f"{library} => {os.path.join(folder, 'lib', library)} ", listing)

    def test_portable_launcher_passes_the_command_line_and_names_a_missing_package(self):
        folder = self.unpack_portable()
        shell = os.path.join(folder, "tovisk-bin")
        # Arguments and the exit code go through unchanged: a stand-in for the shell shows them.
        with open(shell, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|" "$@"\nexit 7\n')
        done = subprocess.run([os.path.join(folder, "tovisk"), "tovisk://open", "a b", ""],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (7, "tovisk://open|a b||"))

        # A shell whose library is missing, as WebKitGTK is on a desktop without it.
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            self.skipTest("no C compiler to make a program that needs a missing library")
        work = tempfile.mkdtemp(prefix="tovisk-missing-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "lib.c"), "w") as f:
            f.write("int tovisk_absent(void) { return 0; }\n")
        with open(os.path.join(work, "main.c"), "w") as f:
            f.write("int tovisk_absent(void);\nint main(void) { return tovisk_absent(); }\n")
        library = os.path.join(work, "libtovisk-absent.so.0")
        subprocess.run([compiler, "-shared", "-fPIC", "-Wl,-soname,libtovisk-absent.so.0", "-o",
                        library, os.path.join(work, "lib.c")], check=True)
        subprocess.run([compiler, "-o", shell, os.path.join(work, "main.c"), library], check=True)
        os.remove(library)
        done = subprocess.run([os.path.join(folder, "tovisk")], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 127)
        self.assertEqual(done.stderr,
                         "tovisk: cannot start without libtovisk-absent.so.0: install the package "
                         "libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0)\n")

if __name__ == "__main__":
    unittest.main()
