"""Self-update as the page and the service see it: the status events, and a portable install in a
temporary folder replaced by the signed package, after which the new version starts."""

import base64
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

from harness import DevService, Display, Shell, wait_for_version_page, wait_until

CURRENT_BIN = os.environ.get("TOVISK_UPDATE_CURRENT_BIN", "")
NEXT_BIN = os.environ.get("TOVISK_UPDATE_NEXT_BIN", "")
TEST_KEY = os.environ.get("TOVISK_UPDATE_TEST_KEY", "")
PACKAGE_PATH = "/packages/tovisk-99.0.0-linux-x86_64.tar.gz"


def portable_archive(folder, version, program):
    """The portable archive's layout: tovisk-<version>/ with tovisk, ui/ and tovisk.png."""
    top = os.path.join(folder, f"tovisk-{version}")
    os.makedirs(os.path.join(top, "ui"))
    shutil.copy2(program, os.path.join(top, "tovisk"))
    with open(os.path.join(top, "tovisk.png"), "wb") as f:
        f.write(b"png")
    archive = os.path.join(folder, f"tovisk-{version}-linux-x86_64.tar.gz")
    with tarfile.open(archive, "w:gz") as t:
        t.add(top, arcname=f"tovisk-{version}")
    return archive


def sign(path):
    """Signs as scripts/release.sh does: the trusted comment names the version and the file."""
    comment = f"tovisk 99.0.0 {os.path.basename(PACKAGE_PATH)} timestamp:{int(time.time())}"
    subprocess.run(["minisign", "-S", "-W", "-s", TEST_KEY, "-m", path, "-t", comment],
                   check=True, capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.service = DevService()
        self.addCleanup(self.service.stop)
        self.work = tempfile.mkdtemp(prefix="tovisk-e2e-update-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def update_reports(self, since):
        entries = self.service.get_json(f"/__reports?since={since}")
        return [r["report"] for r in entries if "update" in r["report"]]

    def wait_update(self, since, status, timeout=60):
        """The first update status report after `since` with the given status."""
        def found():
            for report in self.update_reports(since):
                if report["update"]["status"] == status:
                    return report
            return None
        return wait_until(found, timeout, what=f"an update report '{status}'")

    def mark(self):
        return self.service.post_json("/__report", {"mark": True})["seq"]

    def test_page_sees_downloading_then_ready_and_relaunch_starts_the_new_version(self):
        # The running install: tovisk-0.0.15/ in a temporary folder, holding the current shell.
        install = os.path.join(self.work, "apps", "tovisk-0.0.15")
        os.makedirs(install)
        shutil.copy2(CURRENT_BIN, os.path.join(install, "tovisk"))
        with open(os.path.join(install, "only-in-old"), "w") as f:
            f.write("old")

        # The release: 99.0.0's portable archive, signed with the test key and held by the
        # stand-in until the test lets it go, so a page load during the download can be seen.
        archive = portable_archive(os.path.join(self.work, "release"), "99.0.0", NEXT_BIN)
        self.service.post_json("/__engine/host", {"path": PACKAGE_PATH, "file": archive,
                                                  "hold": True})
        self.service.post_json("/__update/manifest", {"json": {
            "version": "99.0.0",
            "platforms": {"linux-x86_64-portable": {"url": self.service.url + PACKAGE_PATH,
                                                    "signature": sign(archive)}}}})

        shell = Shell(self.display, binary=os.path.join(install, "tovisk"), env={
            "TOVISK_WEB_URL": self.service.url,
            "TOVISK_API_URL": self.service.url + "/_api",
            "TOVISK_TEST_UPDATE_ORIGIN": self.service.url,
        })
        self.addCleanup(shell.stop)

        # The download has begun: a page loaded now learns "downloading" with the versions.
        self.service.wait_request(PACKAGE_PATH, timeout=60)
        self.service.wait_request("/dashboard", timeout=60)
        seq = self.mark()
        self.service.act({"assign": self.service.url + "/dashboard"}, wait=False)
        downloading = self.wait_update(seq, "downloading")
        expected = {"status": "downloading", "version": "99.0.0", "currentVersion": "0.0.15"}
        self.assertEqual(downloading["update"], expected)
        self.assertEqual(downloading["bridgeUpdate"], expected)

        # The package arrives and verifies: the page is told "ready".
        seq = self.mark()
        self.service.post_json("/__engine/release", {"path": PACKAGE_PATH})
        ready = self.wait_update(seq, "ready")
        self.assertEqual(ready["update"],
                         {"status": "ready", "version": "99.0.0", "currentVersion": "0.0.15"})

        # The page asks to relaunch: the install folder now holds 99.0.0, and it is what runs.
        seq = self.mark()
        self.service.act({"bridge": "relaunchToUpdate"}, wait=False)

        wait_for_version_page(self.service, "99.0.0")

        with open(os.path.join(install, "tovisk"), "rb") as f, open(NEXT_BIN, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the install holds the new executable")
        self.assertFalse(os.path.exists(os.path.join(install, "only-in-old")))
        self.assertTrue(os.path.exists(os.path.join(install, "tovisk.png")))
        self.assertEqual(os.listdir(os.path.join(self.work, "apps")), ["tovisk-0.0.15"])
        self.assertNotIn("install failed", shell.log())
        self.assertEqual(shell.proc.poll(), None, "the session still runs, now with 99.0.0")


if __name__ == "__main__":
    unittest.main()
