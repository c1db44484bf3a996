"""Damaged packages never take the designer down: copies of the package with one field of its
headers changed, runs of them with one byte flipped, one that makes the system loader assert,
and one whose needed library's name holds terminal escapes. Each is refused with a reason
(by the header check, or after a trial load in a child process), or loads; the designer never
dies of a signal, never hangs and prints no raw escape.
"""
import concurrent.futures
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

DESIGNER = os.environ["DESIGNER"]
PACKAGE = os.environ["PACKAGE"]
LIMIT = 60  # seconds for any one process

PT_LOAD, PT_DYNAMIC, PF_W = 1, 2, 2
DT_GNU_HASH = 0x6ffffef5
PHDR = struct.Struct("<IIQQQQQQ")  # type, flags, offset, vaddr, paddr, filesz, memsz, align


def segments(data):
    """(offset of the header, its fields) of each segment of a 64-bit ELF file."""
    phoff, = struct.unpack_from("<Q", data, 0x20)
    size, count = struct.unpack_from("<HH", data, 0x36)
    return [(phoff + i * size, PHDR.unpack_from(data, phoff + i * size)) for i in range(count)]


def set_field(data, at, index, value):
    fields = list(PHDR.unpack_from(data, at))
    fields[index] = value
    PHDR.pack_into(data, at, *fields)


def file_offset(data, vaddr):
    for _, s in segments(data):
        if s[0] == PT_LOAD and s[3] <= vaddr < s[3] + s[5]:
            return vaddr - s[3] + s[2]
    raise AssertionError(f"no segment holds {vaddr:#x}")


def dynamic_entries(data):
    """(offset, tag, value) of each entry of the dynamic section."""
    s = next(s for _, s in segments(data) if s[0] == PT_DYNAMIC)
    return [(s[2] + i, *struct.unpack_from("<qQ", data, s[2] + i)) for i in range(0, s[5], 16)]


def designer(*args, env=None):
    return subprocess.run([DESIGNER, *args], capture_output=True, text=True, timeout=LIMIT,
                          env=env, errors="replace")


class DamagedPackages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="damaged-packages-")
        self.addCleanup(shutil.rmtree, self.dir)
        with open(PACKAGE, "rb") as f:
            self.original = f.read()

    def copy(self, name, change=None):
        data = bytearray(self.original)
        if change:
            change(data)
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertRefused(self, r, reason):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("designer: Cannot load package ", r.stderr)
        self.assertIn(reason, r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_one_field_out_of_place_is_refused(self):
        def dynamic_far_out(data):
            at, s = next((at, s) for at, s in segments(data) if s[0] == PT_DYNAMIC)
            set_field(data, at, 3, s[3] + (1 << 44))

        def first_load_huge(data):
            at, _ = next((at, s) for at, s in segments(data) if s[0] == PT_LOAD)
            set_field(data, at, 6, 1 << 28)

        def writable_far_out(data):
            at, s = next((at, s) for at, s in segments(data) if s[0] == PT_LOAD and s[1] & PF_W)
            set_field(data, at, 3, s[3] + (1 << 28))

        for change in (dynamic_far_out, first_load_huge, writable_far_out):
            with self.subTest(change=change.__name__):
                r = designer("palette", self.copy(change.__name__ + ".so", change))
                self.assertRefused(r, "it is not a shared library that can be loaded (its ")

    def test_what_only_loading_tells_is_found_in_a_trial_load(self):
        def loader_assertion(data):
            # A GNU hash table whose bloom filter is not a power of two words long.
            entry = next(v for _, tag, v in dynamic_entries(data) if tag == DT_GNU_HASH)
            struct.pack_into("<I", data, file_offset(data, entry) + 8, 3)

        r = designer("palette", self.copy("assertion.so", loader_assertion))
        self.assertRefused(r, "it ended its process with exit status 127 in a trial load; not "
                              "loaded (it wrote: Inconsistency detected by ld.so: ")

    def test_runs_of_flipped_bytes_never_take_the_designer_down(self):
        dynamic = dynamic_entries(self.original)
        flips = [at + 8 for at, _, _ in dynamic] + [at for at, _, _ in dynamic]
        flips += [at + field for at, _ in segments(self.original) for field in (4, 16, 32, 40)]

        def run(at):
            def flip(data):
                data[at] ^= 0xFF
            return at, designer("palette", self.copy(f"flip{at}.so", flip))

        outcomes = {"loaded": 0, "refused": 0, "refused in a trial": 0}
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            for at, r in pool.map(run, flips):
                with self.subTest(byte=at):
                    self.assertIn(r.returncode, (0, 1), r.stderr)
                    self.assertNotIn("\x1b", r.stderr)
                    if r.returncode == 1:
                        self.assertIn("designer: ", r.stderr)
                    outcomes["loaded" if r.returncode == 0 else
                             "refused in a trial" if "in a trial load" in r.stderr else
                             "refused"] += 1
        self.assertGreater(outcomes["refused in a trial"], 0, outcomes)

    def test_a_damaged_language_module_is_passed_over(self):
        package = self.copy("SkylarkMulticast.so")

        def dynamic_far_out(data):
            at, s = next((at, s) for at, s in segments(data) if s[0] == PT_DYNAMIC)
            set_field(data, at, 3, s[3] + 0x100000)

        def fini_damaged(data):
            # DT_FINI a byte off: loading goes well, unloading faults.
            at = next(at for at, tag, _ in dynamic_entries(data) if tag == 13)
            data[at + 8] ^= 0xFF

        for change in (dynamic_far_out, fini_damaged):
            with self.subTest(change=change.__name__):
                self.copy("SkylarkMulticast.so.zh_TW", change)
                r = designer("palette", package, env=dict(os.environ, LANG="zh_TW.UTF-8"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("  TMulticastSocket", r.stdout)

    def test_the_loaders_message_is_told_in_form_notation(self):
        needed = b"libskylark_rtl.so.1"
        escaped = b"lib\x1b[2J\x1b[H_rtl.so.1"
        self.assertEqual(len(needed), len(escaped))
        self.assertIn(needed, self.original)
        path = self.copy("escaped.so", lambda data: data.__setitem__(
            slice(None), data.replace(needed, escaped)))
        r = designer("palette", path)
        self.assertRefused(r, "'lib'#27'[2J'#27'[H_rtl.so.1: cannot open shared object file")


if __name__ == "__main__":
    unittest.main(verbosity=2)
