"""End-to-end tests of the designer: palette, form editing and a run on loopback.

The forms set LocalAddress 127.0.0.1 before they open anything, and the Python sender sends on
127.0.0.1 only (see loopback()). Every wait has a deadline.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import fresh_port, groups_in, loopback  # noqa: E402
from stopping import stopped_by  # noqa: E402

fresh_group = groups_in(79)

DESIGNER = os.environ["DESIGNER"]
PACKAGE = os.environ["PACKAGE"]
FIXTURES = os.environ["FIXTURES"]  # packages that are wrong in one way each
LIMIT = 10  # seconds for any one process


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def designer(*args):
    return subprocess.run([DESIGNER, *args], capture_output=True, text=True, timeout=LIMIT)


class FormTest(unittest.TestCase):
    """A form file in a folder of its own, edited by the designer with one package."""

    PACKAGE_FILE = PACKAGE
    FORM_NAME = "main.dfm"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.form = os.path.join(self.dir.name, self.FORM_NAME)

    def run_designer(self, *args):
        return designer(*args, "--package", self.PACKAGE_FILE)

    def ok(self, *args):
        r = self.run_designer(*args)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r.stdout


class CommandLine(unittest.TestCase):
    def test_version(self):
        r = designer("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "designer 1.0.0\n"), r.stderr)


class Palette(unittest.TestCase):
    def test_lists_the_page_its_class_the_description_and_the_version(self):
        r = designer("palette", PACKAGE)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("Version:     1.0.0.0", lines)
        self.assertIn("Description: Skylark Multicast: TMulticastSocket, UDP datagrams with an "
                      "IPv4 multicast group", lines)
        pages = lines[lines.index("Page Skylark"):]
        self.assertEqual(pages, ["Page Skylark", "  TMulticastSocket", "  TMulticastSocket6"])

    def test_glyph_is_written_as_a_bmp_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "glyph.bmp")
            r = designer("palette", PACKAGE, "--glyph", "TMulticastSocket", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            data = read(path, "rb")
            self.assertEqual(len(data), 14 + 2088)
            magic, size, _, offset = struct.unpack("<2sIII", data[:14])
            self.assertEqual((magic, size, offset), (b"BM", len(data), 14 + 40 + 1024))
            width, height, planes, bits, compression = struct.unpack("<iiHHI", data[18:34])
            self.assertEqual((width, height, planes, bits, compression), (32, 32, 1, 8, 0))
            r = designer("palette", PACKAGE, "--glyph", "TNothing", path)
            self.assertEqual(r.returncode, 1)
            self.assertIn("The palette has no class TNothing", r.stderr)


class FormEditing(FormTest):
    def setUp(self):
        super().setUp()
        self.group = fresh_group()
        self.port = fresh_port()

    def make_form(self, open_it):
        self.ok("new", self.form)
        self.assertEqual(self.ok("add", self.form, "TMulticastSocket", "Socket1"),
                         "Added Socket1: TMulticastSocket\n")
        # Values in form notation, as the form stores them.
        self.ok("set", self.form, "Socket1.LocalAddress", f"'{loopback('127.0.0.1')}'")
        self.ok("set", self.form, "Socket1.GroupAddress", f"'{self.group}'")
        self.ok("set", self.form, "Socket1.GroupPort", str(self.port))
        if open_it:
            self.ok("set", self.form, "Socket1.OnDataArrive", "Socket1DataArrive")
            self.ok("set", self.form, "Socket1.Actived", "True")

    def test_new_add_set_show(self):
        self.make_form(open_it=False)
        # A value the writer refuses: the writer's reason, with the value kept.
        r = self.run_designer("set", self.form, "Socket1.GroupAddress", "'10.0.0.1'")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "designer: Socket1: GroupAddress '10.0.0.1' refused: takes a "
                                   "multicast group from 224.0.1.0 to 239.255.255.255; "
                                   f"GroupAddress keeps '{self.group}'.\n")
        r = self.run_designer("set", self.form, "Socket1.LocalAddress", "'10.9.9.9'")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Socket1: LocalAddress '10.9.9.9' refused: takes one of the host's "
                      "addresses: ", r.stderr)
        self.assertIn("127.0.0.1", r.stderr.split("addresses: ")[1])
        self.assertTrue(r.stderr.endswith("; LocalAddress keeps '127.0.0.1'.\n"), r.stderr)

        text = read(self.form)
        self.assertEqual(text, "object Main: TDataModule\n"
                               "  object Socket1: TMulticastSocket\n"
                               "    LocalAddress = '127.0.0.1'\n"
                               f"    GroupAddress = '{self.group}'\n"
                               f"    GroupPort = {self.port}\n"
                               "  end\n"
                               "end\n")
        shown = self.ok("show", self.form).splitlines()
        self.assertEqual(shown[0], "Socket1: TMulticastSocket")
        self.assertIn(f"  GroupPort     = {self.port}", shown)
        self.assertTrue(any(line.startswith("  SendBufSize   = 16384") and
                            line.endswith("(default)") for line in shown), shown)
        shown = json.loads(self.ok("show", self.form, "--json"))
        props = {p["name"]: p for p in shown["components"][0]["properties"]}
        self.assertEqual(list(props)[:3], ["Name", "Tag", "LocalAddress"])
        self.assertEqual(props["GroupPort"], {
            "name": "GroupPort", "kind": "Integer", "value": str(self.port), "default": "6000",
            "rule": "takes any 32-bit integer, of which the open uses the low 16 bits",
            "isDefault": False, "stored": True})
        self.assertEqual(props["GroupAddress"]["value"], f"'{self.group}'")
        self.assertEqual(props["SendBufSize"]["rule"], "takes 2048 to 63488")
        self.assertTrue(props["Actived"]["isDefault"])
        self.assertEqual(props["OnDataArrive"]["kind"], "Method")

    def test_run_prints_a_datagram_that_arrives_and_stops_after_count(self):
        self.make_form(open_it=True)
        proc = subprocess.Popen([DESIGNER, "run", self.form, "--count", "1", "--json",
                                 "--package", PACKAGE],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready = proc.stderr.readline()
            self.assertTrue(ready.startswith("Running"), ready)
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sender.close)
            sender.bind((loopback("127.0.0.1"), 0))
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                              socket.inet_aton("127.0.0.1"))
            deadline = time.monotonic() + LIMIT
            while proc.poll() is None and time.monotonic() < deadline:
                sender.sendto(b"hello designer", (self.group, self.port))
                time.sleep(0.05)
            out, err = proc.communicate(timeout=LIMIT)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        arrival = json.loads(lines[0])
        self.assertEqual(arrival["component"], "Socket1")
        # The shape of mcast listen --json, with the component after it.
        self.assertEqual(list(arrival), ["time", "from", "port", "len", "hex", "text", "component"])
        self.assertEqual((arrival["from"], arrival["port"]), ("127.0.0.1", sender.getsockname()[1]))
        self.assertEqual((arrival["len"], arrival["text"], arrival["hex"]),
                         (14, "hello designer", b"hello designer".hex()))
        self.assertRegex(arrival["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
        self.assertIn("Stopped after 1 datagram.", err)

    def test_run_stops_after_seconds_without_datagrams(self):
        self.make_form(open_it=True)
        r = self.run_designer("run", self.form, "--seconds", "0.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertIn("Stopped after 0 datagrams.", r.stderr)

    def test_run_of_a_form_whose_stored_open_fails_fails_with_the_components_reason(self):
        self.make_form(open_it=True)
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no SO_REUSEADDR: holds the port
        self.addCleanup(busy.close)
        busy.bind(("0.0.0.0", self.port))
        # No --seconds or --count: the run ends by itself, at once.
        r = self.run_designer("run", self.form)
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        reason = (f"Socket1: Actived True refused: the open failed: bind 127.0.0.1:{self.port}: "
                  "Address already in use")
        self.assertIn(f"{reason}; Actived keeps False", r.stderr)
        self.assertTrue(r.stderr.endswith(
            f"designer: {self.form} cannot run as it is stored: {reason}\n"), r.stderr)
        self.assertNotIn("Running", r.stderr)

    def test_run_stops_at_a_stop_signal(self):
        self.make_form(open_it=True)
        stops = {signal.SIGINT, signal.SIGTERM}
        # Also when started with both blocked, as some service managers and shells leave them.
        for stop, blocked in [(s, b) for s in sorted(stops) for b in (False, True)]:
            with self.subTest(signal=stop, blocked=blocked):
                block = (lambda: signal.pthread_sigmask(signal.SIG_BLOCK, stops)) if blocked else None
                proc = subprocess.Popen([DESIGNER, "run", self.form, "--package", PACKAGE],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        preexec_fn=block)
                out, err = stopped_by(proc, stop, lambda: proc.stderr.readline().startswith("Running"),
                                      LIMIT)
                self.assertEqual((proc.returncode, out), (0, ""), err)
                self.assertIn("Stopped after 0 datagrams.", err)

    def test_a_stored_value_that_is_not_taken_on_reading_is_told(self):
        with open(self.form, "w") as f:
            f.write("object Main: TDataModule\n  object Socket1: TMulticastSocket\n"
                    "    LocalAddress = '10.9.9.9'\n    GroupPort = 7001\n  end\nend\n")
        r = self.run_designer("show", self.form)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"designer: warning: {self.form}: line 3: Socket1: LocalAddress "
                      "'10.9.9.9' refused: takes one of the host's addresses: ", r.stderr)
        self.assertIn("; LocalAddress keeps '", r.stderr)
        self.assertNotIn("GroupPort", r.stderr)

    def test_errors_are_told_with_their_exit_code(self):
        self.make_form(open_it=False)
        text_file = os.path.join(self.dir.name, "notes.so")
        with open(text_file, "w") as f:
            f.write("not a library\n")
        cut = os.path.join(self.dir.name, "cut.so")
        with open(cut, "wb") as f:
            f.write(read(PACKAGE, "rb")[:20000])
        big = os.path.join(self.dir.name, "big.dfm")
        with open(big, "w") as f:
            f.write("object Main: TDataModule\n" + " " * 5000000)
            f.truncate(5000000)
        broken = os.path.join(self.dir.name, "broken.dfm")
        with open(broken, "w") as f:
            f.write("object Main: TDataModule\n  object S: TMulticastSocket\n    GroupPort = 'x'\n")
        cases = [
            (["palette", text_file], 1, "it is not a shared library that can be loaded"),
            (["palette", os.path.join(FIXTURES, "no_exports.so")], 1,
             "it is not a package: it does not export Initialize"),
            (["palette", os.path.join(FIXTURES, "failing_package.so")], 1,
             "its initialization failed: Cannot use the socket service!"),
            (["show", broken, "--package", PACKAGE], 1, "Form line "),
            (["show", os.path.join(self.dir.name, "missing.dfm"), "--package", PACKAGE], 1,
             "Cannot read form file"),
            (["add", self.form, "TNothing", "--package", PACKAGE], 1,
             "The palette has no class TNothing (it offers TMulticastSocket, TMulticastSocket6)"),
            (["add", self.form, "TMulticastSocket", "Socket1", "--package", PACKAGE], 1,
             "The form has a component named Socket1 already"),
            (["set", self.form, "Socket9.GroupPort", "1", "--package", PACKAGE], 1,
             "The form has no component Socket9 (it has Socket1)"),
            (["set", self.form, "Socket1.Colour", "1", "--package", PACKAGE], 1,
             "TMulticastSocket has no property Colour"),
            (["set", self.form, "Socket1.GroupPort", "many", "--package", PACKAGE], 1,
             "Socket1.GroupPort takes an integer, not many"),
            (["set", self.form, "Socket1.GroupAddress", "'239.1.1.1", "--package", PACKAGE], 1,
             "Socket1.GroupAddress: unterminated string '239.1.1.1'"),
            (["set", self.form, "GroupPort", "1", "--package", PACKAGE], 2, "COMPONENT.PROPERTY"),
            # What the user typed is told in form notation: no terminal escape reaches stderr.
            (["set", self.form, "S\x1b[2J.Tag", "1", "--package", PACKAGE], 1,
             "The form has no component 'S'#27'[2J' (it has Socket1)"),
            (["set", self.form, "Socket1.Col\x1b[2J", "1", "--package", PACKAGE], 1,
             "TMulticastSocket has no property 'Col'#27'[2J'"),
            (["add", self.form, "T\x1b[2J", "--package", PACKAGE], 1,
             "The palette has no class 'T'#27'[2J'"),
            # No component takes the root's name, in any case.
            (["set", self.form, "Socket1.Name", "main", "--package", PACKAGE], 1,
             "A component named main already exists"),
            (["add", self.form, "TMulticastSocket", "MAIN", "--package", PACKAGE], 1,
             "The form's root is named Main: no component may be"),
            (["palette", cut], 1, "it is not a shared library that can be loaded (it is cut short: "),
            (["show", big, "--package", PACKAGE], 1,
             f"Form file '{big}' of 5000000 bytes is over the limit of 4194304 bytes"),
            (["new", self.form, "--package", PACKAGE], 1, "exists already"),
            (["show"], 2, "FORM is required"),
            ([], 2, ""),
        ]
        before = read(self.form)
        for args, code, message in cases:
            with self.subTest(args=args):
                r = designer(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("\x1b", r.stderr)
        self.assertEqual(read(self.form), before, "a failed command changed the form")


class StoredAsRead(FormTest):
    """A stored value that does not restore on this host is written back as it was read."""

    FORM_NAME = "other.dfm"

    def write(self, text):
        with open(self.form, "w") as f:
            f.write(text)

    def test_a_form_of_another_host_keeps_its_values_until_they_are_edited(self):
        self.write("object Main: TDataModule\n"
                   "  object Socket1: TMulticastSocket\n"
                   "    LocalAddress = '10.9.9.9'\n"
                   "    SendBufSize = 5\n"
                   "  end\n"
                   "  object Socket2: TMulticastSocket\n"
                   "  end\n"
                   "end\n")
        r = self.run_designer("set", self.form, "Socket2.Tag", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("LocalAddress keeps '127.0.0.1' here, and the form keeps '10.9.9.9' until "
                      "LocalAddress is edited.", r.stderr)
        text = read(self.form)
        self.assertIn("    LocalAddress = '10.9.9.9'\n    SendBufSize = 5\n", text)
        self.assertIn("  object Socket2: TMulticastSocket\n    Tag = 1\n", text)
        # Edited, the value is the user's: the other one stays as read.
        r = self.run_designer("set", self.form, "Socket1.LocalAddress", "'127.0.0.1'")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = read(self.form)
        self.assertIn("    LocalAddress = '127.0.0.1'\n    SendBufSize = 5\n", text)

    def test_a_value_refused_and_then_set_again_is_saved_as_taken_with_a_warning(self):
        self.write("object Main: TDataModule\n"
                   "  object Socket1: TMulticastSocket\n"
                   "    LocalAddress = '10.9.9.9'\n"
                   f"    LocalAddress = '{loopback('127.0.0.1')}'\n"
                   "  end\n"
                   "end\n")
        r = self.run_designer("set", self.form, "Socket1.GroupPort", "7002")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("line 3: Socket1: LocalAddress '10.9.9.9' refused: ", r.stderr)
        self.assertIn("line 4: Socket1: LocalAddress is set again (first on line 3): each value "
                      "was applied in turn, and a save keeps only the last.", r.stderr)
        self.assertNotIn("the form keeps '10.9.9.9'", r.stderr)
        text = read(self.form)
        self.assertIn("  object Socket1: TMulticastSocket\n    LocalAddress = '127.0.0.1'\n", text)
        self.assertNotIn("10.9.9.9", text)
        self.assertIn("    GroupPort = 7002\n", text)

    def test_a_component_that_did_not_open_keeps_actived_when_another_is_edited(self):
        busy = fresh_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", busy))  # without SO_REUSEADDR: the component's bind fails
        group = fresh_group()
        self.write("object Main: TDataModule\n"
                   "  object Busy: TMulticastSocket\n"
                   f"    LocalAddress = '{loopback('127.0.0.1')}'\n"
                   f"    GroupAddress = '{group}'\n"
                   f"    GroupPort = {busy}\n"
                   "    Actived = True\n"
                   "  end\n"
                   "  object Extra: TMulticastSocket\n"
                   f"    LocalAddress = '{loopback('127.0.0.1')}'\n"
                   "  end\n"
                   "end\n")
        before = read(self.form)
        r = self.run_designer("set", self.form, "Extra.GroupPort", str(fresh_port()))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Busy: Actived True refused: the open failed: ", r.stderr)
        self.assertIn("and the form keeps True until Actived is edited.", r.stderr)
        text = read(self.form)
        self.assertEqual(text.split("  object Extra")[0], before.split("  object Extra")[0])


class AnyClass(FormTest):
    """A package of a class that the designer knows nothing of: designed, saved, reloaded, run."""

    PACKAGE_FILE = BEACONS = os.path.join(FIXTURES, "beacon_package.so")
    FORM_NAME = "beacons.dfm"

    def test_palette_design_save_reload_and_run(self):
        r = designer("palette", self.BEACONS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Description: Beacons for designer tests", r.stdout.splitlines())
        self.assertTrue(r.stdout.endswith("Page Fixtures\n  TBeacon\n"), r.stdout)

        self.ok("new", self.form)
        self.assertEqual(self.ok("add", self.form, "TBeacon"), "Added Beacon1: TBeacon\n")
        edits = [  # property, value given, exit code, what is printed
            ("Interval", "5", 1, "designer: Beacon1: Interval 5 refused: takes 10 to 1000 "
                                 "(milliseconds); Interval keeps 100.\n"),
            ("Interval", "1001", 1, "Interval keeps 100."),
            ("Interval", "20", 0, "Beacon1.Interval = 20\n"),
            ("Message", "'" + "x" * 65 + "'", 1, "refused: takes a text of at most 64 bytes; "
                                                 "Message keeps ''."),
            ("Message", "'" + "y" * 200 + "'", 1, "designer: Beacon1: Message '" + "y" * 58 +
             "'\u2026 refused: takes a text of at most 64 bytes; Message keeps ''.\n"),
            ("Message", "plain", 0, "Beacon1.Message = 'plain'\n"),  # a bare text is taken as it is
            ("Message", "'it''s'#9'here'", 0, "Beacon1.Message = 'it''s'#9'here'\n"),
            ("Enabled", "yes", 1, "Beacon1.Enabled takes True or False, not yes"),
            ("Enabled", "True", 0, "Beacon1.Enabled = True\n"),
            ("OnBeacon", "Beacon1Beacon", 0, "Beacon1.OnBeacon = Beacon1Beacon\n"),
            ("OnCount", "Beacon1Count", 0, "Beacon1.OnCount = Beacon1Count\n"),
        ]
        for prop, value, code, said in edits:
            with self.subTest(prop=prop, value=value):
                r = self.run_designer("set", self.form, f"Beacon1.{prop}", value)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(said, r.stdout if code == 0 else r.stderr)
        saved = read(self.form)
        self.assertEqual(saved, "object Beacons: TDataModule\n"
                                "  object Beacon1: TBeacon\n"
                                "    Interval = 20\n"
                                "    Message = 'it''s'#9'here'\n"
                                "    Enabled = True\n"
                                "    OnBeacon = Beacon1Beacon\n"
                                "    OnCount = Beacon1Count\n"
                                "  end\n"
                                "end\n")

        # Reloaded: every value as stored, with its rule; a handler can be taken off again.
        shown = json.loads(self.ok("show", self.form, "--json"))
        props = {p["name"]: p for p in shown["components"][0]["properties"]}
        self.assertEqual([props[n]["value"] for n in ("Interval", "Message", "Enabled", "OnBeacon")],
                         ["20", "'it''s'#9'here'", "True", "Beacon1Beacon"])
        self.assertEqual(props["Interval"]["rule"], "takes 10 to 1000 (milliseconds)")
        self.assertEqual(props["Interval"]["default"], "100")
        self.ok("set", self.form, "Beacon1.OnCount", "")
        self.assertNotIn("OnCount", read(self.form))

        # Run: the beacons arrive as the datagrams of its datagram handler.
        r = self.run_designer("run", self.form, "--count", "2", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        arrivals = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(arrivals), 2, r.stdout)
        for a in arrivals:
            self.assertEqual((a["component"], a["len"], a["text"]), ("Beacon1", 9, "it's\there"))
        self.assertIn("Stopped after 2 datagrams.", r.stderr)
        self.assertEqual(read(self.form), saved.replace("    OnCount = Beacon1Count\n", ""))

    def test_a_handler_of_a_type_that_shows_nothing_runs_silently_beside_the_shown_ones(self):
        # OnCount's calls are no datagrams: the run gives it a handler that does nothing, and
        # OnBeacon, which names no method, one of the run's own.
        self.ok("new", self.form)
        self.ok("add", self.form, "TBeacon", "Counter")
        for prop, value in [("Interval", "10"), ("Enabled", "True"), ("OnCount", "Counted")]:
            self.ok("set", self.form, f"Counter.{prop}", value)
        r = self.run_designer("run", self.form, "--count", "3", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        arrivals = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([(a["component"], a["len"]) for a in arrivals], [("Counter", 0)] * 3)


if __name__ == "__main__":
    unittest.main()
