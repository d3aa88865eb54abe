"""A second configure changes nothing a build reads.

`make run` configures before it builds. A generated file written afresh at every configure made
the resource bundle, and every program that links it, rebuild on every run: this configures the
project twice into a scratch folder and checks that no file the build rules name was rewritten.
"""

import os
import pathlib
import subprocess
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
CMAKE = os.environ.get("TOVISK_CMAKE", "cmake")
GENERATOR = os.environ.get("TOVISK_CMAKE_GENERATOR", "Ninja")
# What configure always writes: the build rules themselves and CMake's own bookkeeping. Ninja
# reruns a command only when its inputs or its command line change, not when the rules file does.
BUILD_RULES = {"build.ninja", "CMakeFiles/rules.ninja", "CMakeFiles/cmake.verify_globs",
               "CMakeCache.txt"}


def configure(folder):
    done = subprocess.run([CMAKE, "-S", str(SOURCE_DIR), "-B", folder, "-G", GENERATOR,
                           "-DCMAKE_BUILD_TYPE=Release"], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"configure failed:\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}")


def stamps(folder):
    """Every file below `folder` and the time it was last written."""
    found = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(parent, name)
            found[path] = os.stat(path).st_mtime_ns
    return found


class ConfigureTest(unittest.TestCase):
    def test_a_second_configure_rewrites_nothing_the_build_reads(self):
        with tempfile.TemporaryDirectory(prefix="tovisk-configure-") as folder:
            configure(folder)
            before = stamps(folder)
            configure(folder)
            after = stamps(folder)
            rules = "".join(pathlib.Path(folder, name).read_text(errors="replace")
                            for name in ("build.ninja", "Makefile")
                            if pathlib.Path(folder, name).exists())
            rewritten = sorted(os.path.relpath(path, folder) for path, stamp in after.items()
                               if path in before and before[path] != stamp)
            # Only files the build rules name can make a build do anything.
            read = [path for path in rewritten if path not in BUILD_RULES and
                    (os.path.join(folder, path) in rules or path in rules)]
            self.assertEqual(read, [], "rewritten at the second configure")
            self.assertTrue(os.path.exists(os.path.join(folder, "ui-chrome/chrome.gresource.xml")))


if __name__ == "__main__":
    unittest.main()
