"""Each folder under src/ is one library that sees only the folders of the floors below it.

For every library this preprocesses, with the library's own compile flags (from the build's
compile_commands.json), one header of every folder: the folders the library may use must be found,
every other folder must not be, so an include that goes up a floor or sideways fails the build.
"""

import json
import os
import pathlib
import shlex
import subprocess
import tempfile
import unittest

BUILD_DIR = pathlib.Path(os.environ["TOVISK_BUILD_DIR"])
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2] / "src"

# The folders below src/ that each library may include from, its own first.
FLOORS = {
    "util": ["util"],
    "net": ["net", "util"],
    "platform/linux": ["platform", "platform/linux", "util"],
    "platform/gtk": ["platform/gtk", "platform", "platform/linux", "util"],
    "origin": ["origin", "net", "platform", "platform/linux", "util"],
    "shell": ["shell", "net", "platform", "platform/linux", "util"],
    "runner/client": ["runner/client", "net", "util"],
    "runner/install": ["runner/install", "runner/client", "platform", "platform/linux", "net",
                       "util"],
    "runner/engine": ["runner/engine", "runner/install", "runner/client", "platform",
                      "platform/linux", "net", "util"],
    "auth": ["auth", "origin", "shell", "platform", "platform/linux", "net", "util"],
    "update": ["update", "platform", "platform/linux", "net", "util"],
}
HEADER_FOLDERS = sorted(set(FLOORS) | {"app", "platform"})


def one_header(folder):
    return sorted(p.name for p in (SOURCE_DIR / folder).glob("*.h"))[0]


def compile_command(folder):
    """The compile command of one source file of `folder`, and its working folder."""
    entries = json.loads((BUILD_DIR / "compile_commands.json").read_text())
    for entry in entries:
        source = pathlib.Path(entry["file"]).resolve()
        if source.parent == SOURCE_DIR / folder:
            return shlex.split(entry["command"]), entry["directory"]
    raise AssertionError(f"no compile command for a source of src/{folder}")


def finds(command, directory, header):
    """Whether the preprocessor finds `header` with the flags of `command`."""
    args = []
    it = iter(command)
    for a in it:
        if a in ("-o", "-c", "-MT", "-MF"):
            next(it)
        elif a != "-MD" and not a.endswith("ccache"):
            args.append(a)
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write(f'#include "{header}"\n')
        probe.flush()
        result = subprocess.run([*args, "-E", "-o", os.devnull, probe.name],
                                cwd=directory, capture_output=True, text=True)
    if result.returncode != 0 and "No such file" not in result.stderr:
        raise AssertionError(f"{header}: {result.stderr}")
    return result.returncode == 0


class FloorsTest(unittest.TestCase):
    def test_each_library_sees_only_the_floors_below_it(self):
        for folder, allowed in FLOORS.items():
            command, directory = compile_command(folder)
            for other in HEADER_FOLDERS:
                header = f"{other}/{one_header(other)}"
                with self.subTest(library=folder, header=header):
                    self.assertEqual(finds(command, directory, header), other in allowed,
                                     "found" if other not in allowed else "not found")


if __name__ == "__main__":
    unittest.main()
