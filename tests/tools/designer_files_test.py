"""The designer's form files when other programs are at them too: edits of two programs at once
both kept, a lock held too long told, FIFOs and devices refused instead of waited on, and a
message about a large form kept short.

Every process has a deadline (LIMIT): a command that waits on a FIFO fails the test, never
hangs it.
"""
import fcntl
import os
import subprocess
import tempfile
import time
import unittest

DESIGNER = os.environ["DESIGNER"]
PACKAGE = os.environ["PACKAGE"]
LIMIT = 30  # seconds for any one process


def designer(*args, env=None):
    return subprocess.run([DESIGNER, *args], capture_output=True, text=True, timeout=LIMIT,
                          env=env)


def read(path):
    with open(path) as f:
        return f.read()


def form_of(names):
    """A form text of one socket per name, as the writer writes it."""
    body = "".join(f"  object {n}: TMulticastSocket\n    LocalAddress = '127.0.0.1'\n  end\n"
                   for n in names)
    return "object Main: TDataModule\n" + body + "end\n"


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)


class EditsAtOnce(FolderTest):
    def test_every_edit_of_many_programs_at_once_is_kept(self):
        form = self.path("main.dfm")
        names = [f"S{i}" for i in range(1, 17)]
        with open(form, "w") as f:
            f.write(form_of(names))
        procs = [subprocess.Popen([DESIGNER, "set", form, f"{n}.Tag", str(100 + i), "--package",
                                   PACKAGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
                 for i, n in enumerate(names)]
        for p in procs:
            _, err = p.communicate(timeout=LIMIT)
            self.assertEqual(p.returncode, 0, err)
        text = read(form)
        for i, n in enumerate(names):
            self.assertIn(f"  object {n}: TMulticastSocket\n    Tag = {100 + i}\n", text)
        # And so are an add and a set at once.
        add = subprocess.Popen([DESIGNER, "add", form, "TMulticastSocket", "Other", "--package",
                                PACKAGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        r = designer("set", form, "S1.Tag", "7", "--package", PACKAGE)
        _, err = add.communicate(timeout=LIMIT)
        self.assertEqual((add.returncode, r.returncode), (0, 0), err + r.stderr)
        self.assertIn("object Other: TMulticastSocket", read(form))
        self.assertIn("object S1: TMulticastSocket\n    Tag = 7\n", read(form))

    def test_a_program_that_holds_the_form_too_long_is_told_and_nothing_changes(self):
        form = self.path("main.dfm")
        with open(form, "w") as f:
            f.write(form_of(["S1"]))
        before = read(form)
        with open(form) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            start = time.monotonic()
            r = designer("set", form, "S1.Tag", "5", "--wait", "0.3", "--package", PACKAGE)
            waited = time.monotonic() - start
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"designer: Another program has been editing {form} for 300 ms (it holds "
                      "the form's lock", r.stderr)
        self.assertIn("nothing was changed", r.stderr)
        self.assertGreaterEqual(waited, 0.3)
        self.assertEqual(read(form), before)
        # Once it is let go, the edit goes through.
        self.assertEqual(designer("set", form, "S1.Tag", "5", "--package", PACKAGE).returncode, 0)


class SpecialFiles(FolderTest):
    """What is no regular file is refused, saying what it is, and never waited on."""

    def test_fifos_and_devices_are_refused_as_packages_and_forms(self):
        fifo_package = self.path("p.so")
        os.mkfifo(fifo_package)
        fifo_form = self.path("f.dfm")
        os.mkfifo(fifo_form)
        fifo = "it is a FIFO, not a regular file"
        cases = [
            (["palette", fifo_package], f"it is not a shared library that can be loaded ({fifo})"),
            (["palette", "/dev/zero"], "(it is a character device, not a regular file)"),
            (["show", fifo_form, "--package", PACKAGE], f"{fifo_form}': {fifo}"),
            (["set", fifo_form, "S1.Tag", "1", "--package", PACKAGE], fifo),
            (["add", fifo_form, "TMulticastSocket", "--package", PACKAGE], fifo),
            (["show", "/dev/zero", "--package", PACKAGE], "it is a character device"),
            (["run", fifo_form, "--package", PACKAGE, "--seconds", "1"], fifo),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = designer(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)

    def test_a_fifo_named_as_the_packages_language_module_is_passed_over(self):
        package = self.path("SkylarkMulticast.so")
        with open(PACKAGE, "rb") as f, open(package, "wb") as g:
            g.write(f.read())
        os.mkfifo(package + ".zh_TW")
        os.mkfifo(package + ".zh")
        r = designer("palette", package, env=dict(os.environ, LANG="zh_TW.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  TMulticastSocket", r.stdout)


class Messages(FolderTest):
    def test_the_list_of_a_large_forms_components_is_cut(self):
        form = self.path("big.dfm")
        names = [f"S{i:05d}" + "x" * 240 for i in range(3000)]
        with open(form, "w") as f:
            f.write(form_of(names))
        r = designer("set", form, "Nothing.Tag", "1", "--package", PACKAGE)
        self.assertEqual(r.returncode, 1)
        line = r.stderr.strip()
        self.assertTrue(line.startswith(f"designer: The form has no component Nothing (it has "
                                        f"{names[0]}"), line[:200])
        self.assertTrue(line.endswith(" more)"), line[-100:])
        self.assertLess(len(line), 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
