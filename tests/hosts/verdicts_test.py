"""Negative controls for the test bed: each of its verdicts, fed a recorded failure, says
FAILED, and the containment filter matches every kind of the bed's traffic. No namespace is
made here: the verdicts are plain functions, and the filter is run over a capture file."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import containment  # noqa: E402
import verdicts  # noqa: E402
from scenarios import Outcome  # noqa: E402

BED_A, BED_B, GROUP = "10.77.0.1", "10.77.0.2", "239.193.77.1"
# What tcpdump -n -q prints for each kind of the bed's traffic.
LINES = {
    "group datagrams": "09:14:07.006734 IP 10.77.0.1.53195 > 239.193.77.1.17701: UDP, length 20",
    "IGMP": "09:14:07.059241 IP 10.77.0.2 > 224.0.0.22: igmp",
    "ARP": "09:14:07.006828 ARP, Request who-has 10.77.0.2 tell 10.77.0.1, length 28",
    "unicast": "09:14:07.006866 IP 10.77.0.1.53195 > 10.77.0.2.9: UDP, length 15",
}


class Machine(unittest.TestCase):
    def test_a_capture_that_saw_the_bed_or_lost_packets_fails_the_run(self):
        for what, captured, dropped, bed_exit, verdict, code in [
            ("clean", 0, 0, 0, "PASSED", 0),
            ("packets of the bed on the machine", 3, 0, 0, "FAILED", 1),
            ("packets lost", 0, 2, 0, "FAILED", 1),
            ("the bed failed", 0, 0, 1, "PASSED", 1),
            ("the bed gave no exit code", 0, 0, None, "PASSED", 1),
            ("interrupted", 3, 0, 130, "FAILED", 130),
        ]:
            failures = verdicts.machine(captured, dropped)
            self.assertEqual(verdicts.word(failures), verdict, what)
            self.assertEqual(verdicts.outside_exit(bed_exit, failures), code, what)


def frame(ethertype, payload):
    return b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + struct.pack("!H", ethertype) + payload


def ipv4(protocol, source, destination, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 1, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return frame(0x0800, header + payload)


def udp(source, destination, port=17701):
    return ipv4(17, source, destination, struct.pack("!HHHH", 40000, port, 12, 0) + b"data")


def igmp_report(source):
    return ipv4(2, source, "224.0.0.22", struct.pack("!BBHHH", 0x22, 0, 0, 0, 0))


def ipv6(next_header, source, destination, payload, hops=1):
    header = struct.pack("!IHBB16s16s", 0x60000000, len(payload), next_header, hops,
                         socket.inet_pton(socket.AF_INET6, source),
                         socket.inet_pton(socket.AF_INET6, destination))
    return frame(0x86DD, header + payload)


def udp6(source, destination, port=17707):
    return ipv6(17, source, destination, struct.pack("!HHHH", 40000, port, 12, 0) + b"data")


def mld_report(source, group="ff15::77:1"):
    # Hop-by-hop options with the router alert, then the report with one record (to_ex { }).
    hop_by_hop = struct.pack("!BB", 58, 0) + b"\x05\x02\x00\x00\x01\x00"
    record = struct.pack("!BBH16s", 4, 0, 0, socket.inet_pton(socket.AF_INET6, group))
    return ipv6(0, source, "ff02::16", hop_by_hop + struct.pack("!BBHHH", 143, 0, 0, 0, 1) + record)


def arp_request(asker, asked):
    return frame(0x0806, struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, b"\x02" + b"\0" * 5,
                                     socket.inet_aton(asker), b"\0" * 6, socket.inet_aton(asked)))


def pcap(packets):
    out = struct.pack("=IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)  # Ethernet
    for i, p in enumerate(packets):
        out += struct.pack("=IIII", 1700000000, i, len(p), len(p)) + p
    return out


@unittest.skipUnless(shutil.which("tcpdump"), "tcpdump is not installed (scripts/install-deps)")
class Filter(unittest.TestCase):
    def test_the_containment_filter_matches_each_kind_of_the_beds_traffic_and_nothing_else(self):
        bed = [udp(BED_A, GROUP), igmp_report(BED_B), arp_request(BED_A, BED_B),
               udp(BED_A, BED_B, 9), udp6("fd00:77::1", "ff15::77:1"), mld_report("fe80::77:2")]
        foreign = [udp("192.168.5.1", "239.255.1.1"), igmp_report("192.168.5.1"),
                   arp_request("192.168.5.1", "192.168.5.2"), udp("192.168.5.1", "192.168.5.2"),
                   udp6("2001:db8::1", "ff15::1"), mld_report("fe80::1", "ff15::1")]
        with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
            f.write(pcap(bed + foreign))
            f.flush()
            r = subprocess.run(["tcpdump", "-r", f.name, "-n", "-q", containment.FILTER],
                               capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(verdicts.kinds(lines), dict.fromkeys(verdicts.KINDS + verdicts.KINDS6, 1),
                         r.stdout)
        self.assertEqual(len(lines), len(bed), r.stdout)
        self.assertEqual(verdicts.control(verdicts.kinds(lines), 1, "v01"), [])
        self.assertEqual(verdicts.control6(verdicts.kinds(lines), 1, "v01"), [])


class Control(unittest.TestCase):
    def test_a_kind_of_traffic_that_the_filter_missed_fails_the_control(self):
        every = list(LINES.values()) + [LINES["group datagrams"]] * 9
        self.assertEqual(verdicts.control(verdicts.kinds(every), 10, "v01"), [])
        for missing in verdicts.KINDS:
            seen = [line for line in every if line != LINES[missing]]
            failures = verdicts.control(verdicts.kinds(seen), 10, "v01")
            self.assertEqual(verdicts.word(failures), "FAILED", missing)
            self.assertIn(missing, " ".join(failures))
        # A filter narrowed to the bed's group datagrams alone still saw every datagram.
        narrowed = verdicts.control(verdicts.kinds([LINES["group datagrams"]] * 10), 10, "v01")
        self.assertEqual(len(narrowed), 3, narrowed)

    def test_an_ipv6_kind_that_the_filter_missed_fails_the_ipv6_control(self):
        datagram = "IP6 fd00:77::1.17707 > ff15::77:1.17707: UDP, length 3"
        report = ("IP6 fe80::77:2 > ff02::16: HBH ICMP6, multicast listener report v2, 1 group "
                  "record(s), length 28")
        self.assertEqual(verdicts.control6(verdicts.kinds([datagram] * 2 + [report]), 2, "v01"),
                         [])
        for seen, missed in [([datagram] * 2, "no MLD"), ([datagram, report], "1 of the 2")]:
            failures = verdicts.control6(verdicts.kinds(seen), 2, "v01")
            self.assertIn(missed, " ".join(failures), seen)

    def test_foreign_lines_count_for_no_kind(self):
        for line in ["IP 192.168.5.1.40000 > 239.255.1.1.17701: UDP, length 4",
                     "IP 192.168.5.1 > 224.0.0.22: igmp",
                     "ARP, Request who-has 192.168.5.2 tell 192.168.5.1, length 28",
                     "IP 10.77.0.1.40000 > 8.8.8.8.53: UDP, length 4",
                     "IP6 2001:db8::1.40000 > ff15::77:1.17707: UDP, length 4",
                     "IP6 fe80::1 > ff02::16: HBH ICMP6, multicast listener report v2, 1 group "
                     "record(s), length 28"]:
            self.assertIsNone(verdicts.kind(line), line)


class Structure(unittest.TestCase):
    LINKS = ["lo", "br0", "v01", "v02"]

    def failures(self, own=2, machine=1, links=None, machine_links=("lo", "eth0"), hosts=None):
        return verdicts.structure(own, machine, links or self.LINKS, set(self.LINKS),
                                  list(machine_links), hosts or {"h01": ["lo", "e0"],
                                                                 "h02": ["e0", "lo"]})

    def test_a_bed_that_is_not_apart_from_the_machine_fails(self):
        self.assertEqual(self.failures(), [])
        for what, failures in [
            ("the machine's namespace", self.failures(own=1)),
            ("a link of the machine", self.failures(links=self.LINKS + ["eth0"])),
            ("a port missing", self.failures(links=["lo", "br0", "v01"])),
            ("a host with another link", self.failures(hosts={"h01": ["lo", "e0", "eth0"]})),
        ]:
            self.assertEqual(verdicts.word(failures), "FAILED", what)


def records(numbers, sender=BED_A, port=17701):
    return [{"from": sender, "port": port, "text": f"#{n} testbed"} for n in numbers]


class Delivery(unittest.TestCase):
    def test_a_listener_that_missed_reordered_or_got_strangers_fails(self):
        cases = [
            ("in order", records(range(1, 6)), "5/5 in order", None),
            ("reordered", records([1, 3, 2, 4, 5]), "5/5 OUT OF ORDER", "#3 arrived in place 2"),
            ("one missing", records([1, 2, 4, 5]), "4/5", "missing [3]"),
            ("one twice", records([1, 2, 2, 3, 4, 5]), "6/5", "6 of 5"),
            ("a stranger", records(range(1, 6)) + records([1], sender=BED_B), "5/5 in order",
             "1 datagrams from elsewhere"),
            ("another port", records(range(1, 6)) + records([6], port=17702), "5/5 in order",
             "from elsewhere"),
        ]
        for what, got, cell, failure in cases:
            shown, failures = verdicts.delivery(got, BED_A, "17701", 5)
            self.assertEqual(shown, cell, what)
            if failure is None:
                self.assertEqual(failures, [], what)
            else:
                self.assertEqual(verdicts.word(failures), "FAILED", what)
                self.assertIn(failure, " ".join(failures), what)


def report(reporter, *records):
    """A tcpdump -vv line of an IGMPv3 report of `reporter` with the group records given."""
    return (f"    {reporter} > 224.0.0.22: igmp v3 report, {len(records)} group record(s) " +
            " ".join(records))


class SourceRecords(unittest.TestCase):
    def test_reports_that_carry_no_source_or_ask_for_any_fail(self):
        group, source, me = "239.193.77.5", "10.77.0.1", "10.77.0.3"
        cases = [
            ("allow", [report(me, f"[gaddr {group} allow {{ {source} }}]")], None),
            ("is_in among others", [report(me, f"[gaddr 239.1.1.1 to_ex {{ }}] [gaddr {group} "
                                                f"is_in {{ 10.77.0.2 {source} }}]")], None),
            ("no report", [], "no IGMPv3 record"),
            ("another source", [report(me, f"[gaddr {group} allow {{ 10.77.0.2 }}]")],
             "no IGMPv3 record"),
            ("any source", [report(me, f"[gaddr {group} to_ex {{ }}]")], "from any source"),
            ("an include and an exclude", [report(me, f"[gaddr {group} allow {{ {source} }}]"),
                                           report(me, f"[gaddr {group} is_ex {{ }}]")],
             "from any source"),
            # Another host's report on the same bridge port counts for nothing.
            ("another reporter", [report("10.77.0.4", f"[gaddr {group} allow {{ {source} }}]")],
             "no IGMPv3 record"),
        ]
        for what, lines, failure in cases:
            failures = verdicts.source_records(lines, group, source, me)
            if failure is None:
                self.assertEqual(failures, [], what)
            else:
                self.assertIn(failure, " ".join(failures), what)


SENDER6, G1, G2 = "fd00:77::1", "ff15::77:1", "ff15::77:2"


def datagram6(group, length=3, sender=SENDER6, port=17707, verbose=False):
    """A line of tcpdump -q (or -vv) for one datagram that a bridge port carried."""
    head = ("IP6 (flowlabel 0x1, hlim 10, next-header UDP (17) payload length: 11) "
            if verbose else "IP6 ")
    return f"10:00:00.000000 {head}{sender}.{port} > {group}.{port}: UDP, length {length}"


def mld_line(reporter, *records):
    return (f"10:00:00.000000 IP6 (hlim 1, next-header Options (0) payload length: 36) {reporter} "
            f"> ff02::16: HBH (rtalert: 0x0000) (padn) [icmp6 sum ok] ICMP6, multicast listener "
            f"report v2, {len(records)} group record(s) " + " ".join(records))


class Ports(unittest.TestCase):
    def test_a_port_that_carried_another_group_or_missed_its_own_fails(self):
        cases = [
            ("its group alone", [datagram6(G1)] * 3, None),
            ("-vv lines", [datagram6(G1, verbose=True)] * 3, None),
            ("another group too (the control)", [datagram6(G1)] * 3 + [datagram6(G2)],
             f"1 datagrams to {G2}, which it did not join"),
            ("one missing", [datagram6(G1)] * 2, f"2 of the 3 datagrams to {G1}"),
            # What others send, and to other ports, counts for nothing.
            ("a stranger and a probe", [datagram6(G1)] * 3 + [datagram6(G2, sender="fd00:77::9"),
                                                              datagram6(G2, port=17708)], None),
        ]
        for what, lines, failure in cases:
            failures = verdicts.exactly(verdicts.group_datagrams(lines, SENDER6, 17707), G1, 3)
            if failure is None:
                self.assertEqual(failures, [], what)
            else:
                self.assertIn(failure, " ".join(failures), what)
        self.assertEqual(verdicts.group_datagrams([datagram6(G2, 107, port=17708)], SENDER6,
                                                  "17708"), [(G2, 107)])


class Reports6(unittest.TestCase):
    def test_reports_without_a_join_or_a_leave_after_it_fail(self):
        me = "fe80::77:2"
        join, leave = f"[gaddr {G1} to_ex {{ }}]", f"[gaddr {G1} to_in {{ }}]"
        cases = [
            ("join and leave", [mld_line(me, join), mld_line(me, leave)], None),
            ("a query's answer, then the leave", [mld_line(me, f"[gaddr {G1} is_ex {{ }}]"),
                                                  mld_line(me, f"[gaddr {G2} to_ex {{ }}] {leave}")],
             None),
            ("before the close (the control)", [mld_line(me, join)], "leaves"),
            ("no report", [], "joins"),
            ("a leave before any join", [mld_line(me, leave), mld_line(me, join)], "leaves"),
            # A source-specific join asks for one sender, not for the group.
            ("from a source", [mld_line(me, f"[gaddr {G1} to_in {{ fd00:77::1 }}]"),
                               mld_line(me, leave)], "joins"),
            ("another reporter", [mld_line("fe80::77:4", join), mld_line("fe80::77:4", leave)],
             "joins"),
        ]
        for what, lines, failure in cases:
            failures = verdicts.join_and_leave(lines, G1, me)
            if failure is None:
                self.assertEqual(failures, [], what)
            else:
                self.assertIn(f"no MLDv2 record of {me} {failure} {G1}", " ".join(failures), what)

    def test_the_database_is_read_by_group_and_port(self):
        entries = [{"port": "v04", "grp": G1}, {"port": "v02", "grp": G1},
                   {"port": "v03", "grp": G2}, {"port": "br0", "grp": "ff02::6a"}]
        self.assertEqual(verdicts.mdb_ports(entries, G1), ["v02", "v04"])
        self.assertEqual(verdicts.mdb_ports(entries, "ff15::77:9"), [])


class Teardown(unittest.TestCase):
    def test_a_teardown_that_left_anything_fails_the_bed(self):
        self.assertEqual(verdicts.teardown([], [], []), [])
        self.assertEqual(verdicts.inside_exit([Outcome("deliver")], [], []), 0)
        for what, left in [("a link", ([], [], ["v03"])), ("a namespace", ([], ["h03"], [])),
                           ("a process", ([4711], [], []))]:
            failures = verdicts.teardown(*left)
            self.assertEqual(verdicts.word(failures), "FAILED", what)
            self.assertEqual(verdicts.inside_exit([Outcome("deliver")], [], failures), 1, what)
        self.assertIn("v03", verdicts.teardown([], [], ["v03"])[0])

    def test_a_failed_scenario_or_an_unchecked_structure_fails_the_bed(self):
        failed = Outcome("ping")
        failed.failures.append("h02: no answer")
        self.assertEqual(verdicts.inside_exit([Outcome("deliver"), failed], [], []), 1)
        self.assertEqual(verdicts.inside_exit([Outcome("deliver")], None, []), 1)
        self.assertEqual(verdicts.inside_exit([Outcome("deliver")], ["shared eth0"], []), 1)


class SkipReason(unittest.TestCase):
    def test_the_reason_keeps_each_attempts_own_error(self):
        attempts = [("as root", "unshare: cannot change root filesystem propagation: Invalid "
                     "argument"),
                    ("in a user namespace of its own", "unshare: unshare failed: Operation not "
                     "permitted")]
        as_root = verdicts.skip_reason(attempts, root=True)
        self.assertIn("as root: unshare: cannot change root filesystem propagation: Invalid "
                      "argument", as_root)
        self.assertIn("Operation not permitted", as_root)
        self.assertNotIn("needs root", as_root)
        self.assertIn("needs root", verdicts.skip_reason(attempts[1:], root=False))


if __name__ == "__main__":
    unittest.main(verbosity=2)
