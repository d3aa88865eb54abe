"""`make release`'s script as a maintainer runs it: it signs a portable archive and writes the
update manifest into a folder laid out as the service serves it; a portable install updates
itself from that folder, through the stand-in, and starts the new version. The script is given an
archive built already (the 99.0.0 test shell, which trusts the test key pair), so no second
release build of the shell runs here."""

import base64
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness import DevService, Display, Shell, wait_for_version_page, wait_until

CURRENT_BIN = os.environ.get("TOVISK_UPDATE_CURRENT_BIN", "")
NEXT_BIN = os.environ.get("TOVISK_UPDATE_NEXT_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RELEASE_SCRIPT = os.path.join(ROOT, "scripts", "release.sh")
LAUNCHER = os.path.join(ROOT, "packaging", "tovisk-launcher.sh")
SECRET_KEY = os.path.join(HERE, "fixtures", "update-test.key")
PUBLIC_KEY_FILE = os.path.join(HERE, "fixtures", "update-test.pub")
ARCHIVE_NAME = "tovisk-99.0.0-linux-x86_64.tar.gz"
DBUSMENU = "/usr/lib/x86_64-linux-gnu/libdbusmenu-glib.so.4"


def public_key_line():
    with open(PUBLIC_KEY_FILE) as f:
        return f.read().splitlines()[1]


def portable_folder(top, program):
    """The portable archive's top folder: the launcher `tovisk`, the shell `tovisk-bin`, lib/,
    ui/ and tovisk.png."""
    os.makedirs(os.path.join(top, "lib"))
    os.makedirs(os.path.join(top, "ui"))
    shutil.copy2(LAUNCHER, os.path.join(top, "tovisk"))
    os.chmod(os.path.join(top, "tovisk"), 0o755)
    shutil.copy2(program, os.path.join(top, "tovisk-bin"))
    if os.path.exists(DBUSMENU):
        shutil.copy(DBUSMENU, os.path.join(top, "lib", "libdbusmenu-glib.so.4"))
    with open(os.path.join(top, "tovisk.png"), "wb") as f:
        f.write(b"png")


def run_release(env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TOVISK_")}
    full.update(env)
    return subprocess.run(["bash", RELEASE_SCRIPT], env=full, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tovisk-e2e-release-")
        self.addCleanup(shutil.rmtree, self.work, True)
        stage = os.path.join(self.work, "build")
        portable_folder(os.path.join(stage, "tovisk-99.0.0"), NEXT_BIN)
        self.archive = os.path.join(stage, ARCHIVE_NAME)
        with tarfile.open(self.archive, "w:gz") as t:
            t.add(os.path.join(stage, "tovisk-99.0.0"), arcname="tovisk-99.0.0")
        self.publish = os.path.join(self.work, "publish")

    def release_env(self, **extra):
        env = {"TOVISK_RELEASE_SECRET_KEY": SECRET_KEY,
               "TOVISK_UPDATE_PUBLIC_KEY": public_key_line(),
               "TOVISK_RELEASE_ARCHIVE": self.archive,
               "TOVISK_RELEASE_OUT": self.publish}
        env.update(extra)
        return env

    def assert_refused(self, result, words):
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(words, lines[0])
        self.assertFalse(os.path.exists(self.publish), "nothing is published")

    def test_missing_secret_key_is_refused(self):
        env = self.release_env()
        del env["TOVISK_RELEASE_SECRET_KEY"]
        self.assert_refused(run_release(env), "TOVISK_RELEASE_SECRET_KEY is not set")

    def test_public_key_of_another_pair_is_refused_before_anything_is_published(self):
        other = os.path.join(self.work, "other")
        subprocess.run(["minisign", "-G", "-W", "-p", other + ".pub", "-s", other + ".key"],
                       check=True, capture_output=True)
        result = run_release(self.release_env(TOVISK_UPDATE_PUBLIC_KEY=other + ".pub"))
        self.assert_refused(result, "the update public key does not match the secret key")

    def test_published_folder_updates_a_portable_install_to_the_new_version(self):
        display = Display()
        self.addCleanup(display.close)
        service = DevService()
        self.addCleanup(service.stop)

        # The release, as the maintainer makes it, with the packages served by the stand-in.
        result = run_release(self.release_env(
            TOVISK_RELEASE_PACKAGES_URL=service.url + "/packages/"))
        self.assertEqual(result.returncode, 0, result.stderr)
        manifest_file = os.path.join(self.publish, "desktop", "latest.json")
        package_file = os.path.join(self.publish, "packages", ARCHIVE_NAME)
        with open(manifest_file) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version"], "99.0.0")
        entry = manifest["platforms"]["linux-x86_64-portable"]
        self.assertEqual(entry["url"], service.url + "/packages/" + ARCHIVE_NAME)
        with open(package_file + ".minisig", "rb") as f:
            signature_file = f.read()
        self.assertEqual(base64.b64decode(entry["signature"]), signature_file)
        self.assertIn(b"trusted comment: tovisk 99.0.0 ", signature_file)

        # The stand-in serves the published folder's manifest and archive as they are; the
        # archive waits until the page has loaded, so the page sees the update get ready.
        service.post_json("/__update/manifest", {"file": manifest_file})
        package_path = "/packages/" + ARCHIVE_NAME
        service.post_json("/__engine/host", {"path": package_path, "file": package_file,
                                             "hold": True})

        # A portable install of 0.0.15, laid out as its archive lays it out.
        install = os.path.join(self.work, "apps", "tovisk-0.0.15")
        portable_folder(install, CURRENT_BIN)
        shell = Shell(display, binary=os.path.join(install, "tovisk"), env={
            "TOVISK_WEB_URL": service.url,
            "TOVISK_API_URL": service.url + "/_api",
            "TOVISK_TEST_UPDATE_ORIGIN": service.url,
        })
        self.addCleanup(shell.stop)

        service.wait_request(package_path, timeout=60)
        service.wait_request("/dashboard", timeout=60)
        seq = service.post_json("/__report", {"mark": True})["seq"]
        service.post_json("/__engine/release", {"path": package_path})

        def ready():
            for r in service.get_json(f"/__reports?since={seq}"):
                update = r["report"].get("update")
                if update and update.get("status") == "ready":
                    return update
            return None
        update = wait_until(ready, 60, what="the page told the update is ready")
        self.assertEqual(update, {"status": "ready", "version": "99.0.0",
                                  "currentVersion": "0.0.15"})

        service.act({"bridge": "relaunchToUpdate"}, wait=False)

        wait_for_version_page(service, "99.0.0")

        with open(os.path.join(install, "tovisk-bin"), "rb") as f, open(NEXT_BIN, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the install holds the new shell")
        self.assertNotIn("install failed", shell.log())
        self.assertEqual(shell.proc.poll(), None, "the session still runs, now with 99.0.0")


if __name__ == "__main__":
    unittest.main()
