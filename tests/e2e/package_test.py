"""The packages a Linux user installs: the Debian package's control fields and contents (and
lintian's verdict), and the portable archive, each unpacked into a temporary folder and started
from there to see that the executable finds its web app."""

import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness import Display, Shell, wait_until

BUILD_DIR = os.environ.get("TOVISK_BUILD_DIR", "")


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

    def start(self, executable):
        display = Display()
        self.addCleanup(display.close)
        shell = Shell(display, binary=executable, env={"TOVISK_WEB_URL": "http://127.0.0.1:9",
                                                        "TOVISK_API_URL": "http://127.0.0.1:9/_api"})
        self.addCleanup(shell.stop)
        return shell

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

    def test_debian_package_runs_from_its_link_on_the_path(self):
        root = tempfile.mkdtemp(prefix="tovisk-deb-root-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        shell = self.start(os.path.join(root, "usr/bin/tovisk"))
        wait_until(lambda: "tovisk ui dir: " + os.path.join(root, "usr/lib/tovisk/ui") in shell.log(),
                   30, what="the shipped web app found beside the real executable")

    def test_portable_archive_unpacks_anywhere_and_runs(self):
        with tarfile.open(self.tarball) as archive:
            names = archive.getnames()
            top = f"tovisk-{self.version}"
            self.assertTrue(all(n == top or n.startswith(top + "/") for n in names), names)
            for name in ("tovisk", "ui/index.html", "tovisk.png"):
                self.assertIn(f"{top}/{name}", names)
            self.assertTrue(archive.getmember(f"{top}/tovisk").mode & 0o111)
            folder = tempfile.mkdtemp(prefix="tovisk portable ")
            self.addCleanup(shutil.rmtree, folder, True)
            archive.extractall(folder)
        shell = self.start(os.path.join(folder, top, "tovisk"))
        wait_until(lambda: "tovisk ui dir: " + os.path.join(folder, top, "ui") in shell.log(), 30,
                   what="the shipped web app found in the unpacked folder")


if __name__ == "__main__":
    unittest.main()
