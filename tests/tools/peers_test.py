"""mcast against programs that no one here wrote: iperf (version 2) and socat.

As in mcast_test.py, everything runs on loopback: the tool with -i 127.0.0.1, iperf bound to
the lo device (GROUP%lo, -B 127.0.0.1), socat with 127.0.0.1 as its multicast interface and
source. Every wait has a deadline.
"""
import json
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest

from mcast_test import LIMIT, Listener, fresh_group, fresh_port, loopback, run

LO = loopback("127.0.0.1")


def iperf2():
    if not shutil.which("iperf"):
        return False
    out = subprocess.run(["iperf", "-v"], capture_output=True, timeout=LIMIT)
    return b"iperf version 2" in out.stdout + out.stderr


def wait_until_joined(group, port):
    """Until some socket here is bound to UDP `port` and joined to `group` (from /proc/net)."""
    member = "%08X" % struct.unpack("=I", socket.inet_aton(group))[0]
    bound = ":%04X " % port
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        with open("/proc/net/igmp") as igmp, open("/proc/net/udp") as udp:
            if member in igmp.read() and bound in udp.read():
                return
        time.sleep(0.02)
    raise AssertionError(f"nothing joined {group} on port {port} within {LIMIT} s")


@unittest.skipUnless(iperf2(), "iperf version 2 is not installed (scripts/install-deps installs it)")
class Iperf(unittest.TestCase):
    def test_listen_stats_reports_the_rate_of_an_iperf_stream(self):
        group, port = fresh_group(), fresh_port()
        # Its status goes to a pipe: whole lines, no carriage returns.
        listener = Listener("-g", group, "-p", str(port), "--seconds", "4.5", "--stats",
                            spool=True)
        # 100-byte datagrams at 80 kbit/s: 100 a second for 3 seconds.
        client = subprocess.run(["iperf", "-c", f"{group}%lo", "-B", LO, "-u", "-p", str(port),
                                 "-T", "1", "-t", "3", "-b", "80k", "-l", "100"],
                                capture_output=True, timeout=LIMIT)
        self.assertEqual(client.returncode, 0, client.stderr)
        sent = int(re.search(rb"Sent (\d+) datagrams", client.stdout).group(1))
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        self.assertNotIn("\r", err)
        rates = [(int(a), int(b)) for a, b in
                 re.findall(r"^(\d+) datagrams/s, (\d+) bytes/s; total ", err, re.M)]
        self.assertGreaterEqual(len(rates), 4, err)
        for datagrams, bytes_ in rates:
            self.assertEqual(bytes_, 100 * datagrams)
        # A second wholly inside the stream shows iperf's pace.
        self.assertTrue(any(80 <= d <= 120 for d, _ in rates), err)
        total = int(re.search(r"^(\d+) datagrams?, \d+ bytes? from 1 sender on", err, re.M).group(1))
        # iperf's count takes in one more than its stream carries.
        self.assertIn(total, (sent - 1, sent), (sent, err))
        self.assertEqual(len(out.splitlines()), total)

    def test_send_reaches_an_iperf_server_on_the_group(self):
        group, port = fresh_group(), fresh_port()
        server = subprocess.Popen(["iperf", "-s", "-u", "-B", f"{group}%lo", "-p", str(port),
                                   "-f", "B", "-t", "2"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_until_joined(group, port)
            sent = run("send", "-i", LO, "-g", group, "-p", str(port), "--rate", "100",
                       "--repeat", "50", "x" * 100)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertIn(b"sent 50 datagrams", sent.stdout)
            report, _ = server.communicate(timeout=LIMIT)
        finally:
            server.kill()
            server.wait()
        report = report.decode()
        # iperf reads its own header out of each datagram, so only its byte count means
        # anything here: 50 datagrams of 100 bytes, all from the group port.
        self.assertIn(f"connected with 127.0.0.1 port {port}", report)
        self.assertRegex(report, r"sec\s+5000 Bytes", report)


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps installs it)")
class Socat(unittest.TestCase):
    def test_a_socat_datagram_reaches_listen_json_with_its_sender(self):
        group, port, source = fresh_group(), fresh_port(), fresh_port()
        listener = Listener("-g", group, "-p", str(port), "--count", "1", "--json")
        subprocess.run(["socat", "-u", "-", f"UDP4-DATAGRAM:{group}:{port},bind={LO}:{source},"
                        f"ip-multicast-if={LO}"], input=b"from socat", check=True, timeout=LIMIT)
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        line = json.loads(out)
        self.assertEqual((line["from"], line["port"], line["len"], line["text"]),
                         (LO, source, 10, "from socat"))

    def test_send_reaches_a_socat_receiver_joined_to_the_group(self):
        group, port = fresh_group(), fresh_port()
        # RECVFROM without fork takes one datagram and ends.
        receiver = subprocess.Popen(["socat", "-u", f"UDP4-RECVFROM:{port},reuseaddr,"
                                     f"ip-add-membership={group}:{LO}", "-"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until_joined(group, port)
            sent = run("send", "-i", LO, "-g", group, "-p", str(port), "hello", "socat")
            self.assertEqual(sent.returncode, 0, sent.stderr)
            out, err = receiver.communicate(timeout=LIMIT)
        finally:
            receiver.kill()
            receiver.wait()
        self.assertEqual(receiver.returncode, 0, err)
        self.assertEqual(out, b"hello socat")


if __name__ == "__main__":
    unittest.main(verbosity=2)
