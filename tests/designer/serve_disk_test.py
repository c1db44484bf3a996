"""The design server and the form file that other programs change meanwhile: a change is told to
every page at once, Save never writes over one that was not shown, Reload and Keep mine end it;
and forms as large as the reader takes are edited and saved.

Every wait has a deadline (LIMIT); the page's part is in browser_edits_test.py.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_harness import DESIGNER, LIMIT, PACKAGE, serving  # noqa: E402


def form_of(names, indent="  ", extra=""):
    body = "".join(f"{indent}object {n}: TMulticastSocket\n{extra}{indent}end\n" for n in names)
    return "object Main: TDataModule\n" + body + "end\n"


def designer(*args):
    r = subprocess.run([DESIGNER, *args, "--package", PACKAGE], capture_output=True, text=True,
                       timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    return r


def read(path):
    with open(path) as f:
        return f.read()


def disk_note(server):
    """The change on disk that the state tells of, awaited; None by the deadline."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        _, state = server.state()
        if state["disk"]:
            return state["disk"]
        time.sleep(0.05)
    return None


class ChangedOnDisk(unittest.TestCase):
    def test_a_change_by_another_program_is_told_and_save_keeps_it_until_keep_mine(self):
        with serving(self, form_of(["S1", "S2"])) as server:
            v, state = server.state()
            self.assertIsNone(state["disk"])
            status, _ = server.json("POST", "/api/set", component="S1", property="Tag", value="11",
                                    version=v)
            self.assertEqual(status, 200)
            events = server.events()
            events.next_of("state", LIMIT)
            designer("set", server.form, "S2.Tag", "22")
            # Every page hears of it at once, without asking.
            self.assertIsNotNone(events.next_of("state", LIMIT))
            events.close()
            note = disk_note(server)
            self.assertEqual(note["message"], "main.dfm changed on disk")

            status, answer = server.json("POST", "/api/save")
            self.assertEqual(status, 409, answer)
            self.assertIn("Not saved: main.dfm changed on disk", answer["error"])
            self.assertIn("S2: TMulticastSocket\n    Tag = 22", read(server.form))
            # Keep mine, naming a change other than the one shown, is refused too.
            status, _ = server.json("POST", "/api/save", keep=str(note["number"] + 1))
            self.assertEqual(status, 409)

            status, answer = server.json("POST", "/api/save", keep=str(note["number"]))
            self.assertEqual(status, 200, answer)
            text = read(server.form)
            self.assertIn("S1: TMulticastSocket\n    Tag = 11", text)
            self.assertNotIn("Tag = 22", text)
            _, state = server.state()
            self.assertIsNone(state["disk"])
            self.assertFalse(state["dirty"])

    def test_reload_takes_the_change_and_a_touch_changes_nothing(self):
        with serving(self, form_of(["S1"])) as server:
            designer("add", server.form, "TMulticastSocket", "Other")
            self.assertIsNotNone(disk_note(server))
            v, _ = server.state()
            status, answer = server.json("POST", "/api/reload", version=v)
            self.assertEqual(status, 200, answer)
            _, state = server.state()
            self.assertIsNone(state["disk"])
            self.assertEqual([c["name"] for c in state["form"]["components"]], ["S1", "Other"])

            # The same bytes at a later time, or written anew, are no change.
            os.utime(server.form, (time.time() + 5, time.time() + 5))
            designer("set", server.form, "S1.Tag", "0")
            status, answer = server.json("POST", "/api/save")
            self.assertEqual(status, 200, answer)

    def test_a_removed_file_is_told_and_keep_mine_writes_it_again(self):
        with serving(self, form_of(["S1"])) as server:
            os.remove(server.form)
            note = disk_note(server)
            self.assertEqual(note["message"], "main.dfm was removed on disk")
            self.assertEqual(server.json("POST", "/api/save")[0], 409)
            self.assertFalse(os.path.exists(server.form))
            self.assertEqual(server.json("POST", "/api/save", keep=str(note["number"]))[0], 200)
            self.assertIn("object S1: TMulticastSocket", read(server.form))


class LargeForms(unittest.TestCase):
    """As large as the reader takes: each is read, edited, saved and read back."""

    def check(self, text, count):
        with serving(self, text) as server:
            v, state = server.state()
            self.assertIsNone(state["loadError"], state["loadError"])
            self.assertEqual(len(state["form"]["components"]), count)
            status, answer = server.json("POST", "/api/set", component="S7", property="Tag",
                                         value="77", version=v)
            self.assertEqual(status, 200, answer)
            status, answer = server.json("POST", "/api/save")
            self.assertEqual(status, 200, answer)
            saved = read(server.form)
            self.assertIn("  object S7: TMulticastSocket\n    Tag = 77\n", saved)
            status, answer = server.json("POST", "/api/reload", version=answer["version"])
            self.assertEqual(status, 200, answer)
            _, state = server.state()
            self.assertEqual(state["form"]["text"], saved)

    def test_one_whose_text_grows_past_the_old_limit_when_written(self):
        # 15,000 sockets in under 1 MiB, written back with their addresses: over 1 MiB.
        names = [f"S{i}" for i in range(15000)]
        text = form_of(names, extra="    GroupPort = 6001\n")
        self.assertLess(len(text), 1 << 20)
        self.check(text, 15000)

    def test_one_of_29000_sockets_in_as_few_bytes_as_it_reads(self):
        names = [f"S{i}" for i in range(29000)]
        text = form_of(names, indent="")
        self.assertLess(len(text), 1 << 20)
        self.check(text, 29000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
