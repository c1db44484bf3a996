"""The top-level Makefile's targets as a user types them in the source tree.

One build folder of its own, the libraries and the examples only (no tools: `make demo` then
shows the properties example, which opens no socket), made by `make demo`; then `make install`
into a temporary prefix and `make uninstall`.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["SKYLARK_SOURCE"]
LIMIT = 600  # seconds for a build of the libraries from nothing
LEAN = ("-DSKYLARK_BUILD_TOOLS=OFF -DSKYLARK_BUILD_PACKAGE=OFF -DSKYLARK_BUILD_STATIC=OFF "
        "-DSKYLARK_WERROR=ON")
# As typed in a shell: not as a recipe of the make that runs the tests.
ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}

scratch = None


def make(*args):
    r = subprocess.run(["make", *args, f"BUILD={scratch}/build", f"CMAKE_ARGS={LEAN}", "JOBS=4"],
                       cwd=SOURCE, capture_output=True, text=True, timeout=LIMIT, env=ENV)
    if r.returncode != 0:
        raise AssertionError(f"make {' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout + r.stderr


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, files in os.walk(top) for f in files)


def setUpModule():
    global scratch
    scratch = tempfile.mkdtemp(prefix="skylark-make-")


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


class Make(unittest.TestCase):
    # In order: the install needs the build that the demo made.
    def test_1_demo_builds_and_runs_without_make_s_directory_lines(self):
        out = make("demo")
        self.assertIn("object Socket1: TMulticastSocket", out)
        self.assertNotIn("Entering directory", out)
        self.assertNotIn("Leaving directory", out)

    def test_2_uninstall_removes_what_install_put_in_place(self):
        prefix = os.path.join(scratch, "prefix")
        os.makedirs(os.path.join(prefix, "share", "doc"))
        with open(os.path.join(prefix, "share", "doc", "other.txt"), "w") as f:
            f.write("another program's file\n")
        make("install", f"PREFIX={prefix}")
        installed = files_below(prefix)
        self.assertIn("include/skylark/MulticastSocket.h", installed)
        out = make("uninstall")
        # What else the prefix held stays, and so do the folders that others share.
        self.assertEqual(files_below(prefix), ["share/doc/other.txt"], out)
        folders = [os.path.relpath(d, prefix) for d, _, _ in os.walk(prefix)]
        self.assertEqual([d for d in folders if "skylark" in d.lower()], [])
        self.assertIn("include", folders)
        self.assertNotIn("Entering directory", out)


if __name__ == "__main__":
    unittest.main()
