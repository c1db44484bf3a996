"""End-to-end tests of the mcast tool, against itself and against plain Python sockets.

Every socket here is on loopback: the tool runs with -i 127.0.0.1 and the Python peers bind,
join and send on 127.0.0.1 only (see loopback()). Every wait has a deadline.
"""
import json
import os
import signal
import socket
import struct
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import fresh_port, groups_in, loopback  # noqa: E402
from root_not_mounted import run_in_unmounted_root  # noqa: E402
from stopping import stopped_by  # noqa: E402

fresh_group = groups_in(78)

MCAST = os.environ["MCAST"]
LIMIT = 10  # seconds for any one process


def run(*args, stdin=None):
    return subprocess.run([MCAST, *args], input=stdin, capture_output=True, timeout=LIMIT)


class Listener:
    """`mcast listen` in the background, started and ready once the constructor returns."""

    def __init__(self, *args, spool=False):
        # A spool file takes output that would fill a pipe before finish() reads it.
        self.spool = tempfile.TemporaryFile() if spool else None
        self.proc = subprocess.Popen([MCAST, "listen", "-i", "127.0.0.1", *args],
                                     stdout=self.spool or subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.proc.stderr.readline().decode()
        if not ready.startswith("listening on"):
            self.proc.kill()
            raise AssertionError(f"listen did not start: {ready!r}")

    def finish(self):
        out, err = self.proc.communicate(timeout=LIMIT)
        if self.spool:
            self.spool.seek(0)
            out = self.spool.read()
            self.spool.close()
        return self.proc.returncode, out.decode(), err.decode()


def python_receiver(group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(loopback("127.0.0.1")))
    s.settimeout(LIMIT)
    return s


def python_sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((loopback("127.0.0.1"), 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return s


class ListenAndSend(unittest.TestCase):
    def test_listen_json_prints_what_send_sent(self):
        group = fresh_group()  # on the default port 6000
        listener = Listener("-g", group, "--count", "3", "--json")
        sent = run("send", "-i", "127.0.0.1", "-g", group, "--repeat", "3", "hello")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertIn(b"sent 3 datagrams", sent.stdout)
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(lines), 3, out)
        for line in lines:
            self.assertEqual((line["from"], line["port"], line["len"], line["text"], line["hex"]),
                             ("127.0.0.1", 6000, 5, "hello", "68656c6c6f"))
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
        self.assertIn("3 datagrams", err)

    def test_listen_prints_a_python_senders_datagram_in_text_and_in_hex(self):
        group, port = fresh_group(), fresh_port()
        listener = Listener("-g", group, "-p", str(port), "--count", "2")
        sender = python_sender()
        sender.sendto(b"from python", (group, port))
        sender.sendto(bytes([0, 1, 2, 255]), (group, port))
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        first, second = out.splitlines()
        where = f"127.0.0.1:{sender.getsockname()[1]}"
        self.assertRegex(first, rf"^\d\d:\d\d:\d\d\.\d{{3}}  {where}  11  from python$")
        self.assertTrue(second.endswith(f"{where}  4  hex 00 01 02 ff"), second)
        self.assertIn(f"2 datagrams, 15 bytes from 1 sender on {group}:{port}", err)
        sender.close()

    def test_listen_quiet_counts_without_a_line_and_lines_of_a_burst_come_out_while_it_runs(self):
        group, port = fresh_group(), fresh_port()
        sender = python_sender()
        quiet = Listener("-g", group, "-p", str(port), "--count", "200", "--quiet")
        loud = Listener("-g", group, "-p", str(port), "--seconds", str(LIMIT))
        # Bursts of 10 that fit the receive buffers even of a slow (sanitized) receiver.
        for i in range(200):
            sender.sendto(b"#%d burst" % (i + 1), (group, port))
            if i % 10 == 9:
                time.sleep(0.005)
        code, out, err = quiet.finish()
        self.assertEqual((code, out), (0, ""), err)
        self.assertIn(f"200 datagrams, ", err)
        self.assertIn("; 0 missing by sequence number", err)
        # The burst's last lines are out while the listener still runs: nothing waits for more.
        got, deadline = b"", time.monotonic() + LIMIT
        fd = loud.proc.stdout.fileno()
        while got.count(b"\n") < 200 and time.monotonic() < deadline:
            if select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                got += os.read(fd, 1 << 16)
        self.assertTrue(got.endswith(b"#200 burst\n"), got[-200:])
        self.assertIsNone(loud.proc.poll())
        loud.proc.send_signal(signal.SIGINT)
        code, _, err = loud.finish()
        self.assertEqual(code, 0, err)
        sender.close()

    def test_a_cut_datagram_counts_its_bytes_received_and_shows_text_as_text(self):
        group, port = fresh_group(), fresh_port()
        cut = "  cut (longer than 2048 bytes)  "
        cases = [  # what is sent, how its line ends
            (b"B" * 3000, cut + "B" * 32 + " ..."),
            # The preview's end splits a character: the line ends before it.
            (("a" + "\u00e9" * 2000).encode(), cut + "a" + "\u00e9" * 15 + " ..."),
            (b"\xff" * 3000, cut + "hex " + " ".join(["ff"] * 32) + " ..."),
        ]
        listener = Listener("-g", group, "-p", str(port), "--sndbuf", "2048", "--count",
                            str(len(cases)))
        sender = python_sender()
        for payload, _ in cases:
            sender.sendto(payload, (group, port))
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        for (_, end), line in zip(cases, out.splitlines()):
            self.assertTrue(line.endswith(end), line)
        self.assertIn(f"3 datagrams, {3 * 2048} bytes from 1 sender on {group}:{port}", err)
        self.assertIn("; 3 cut (longer than 2048 bytes)", err)
        sender.close()

    def test_send_reaches_a_python_receiver_byte_for_byte_from_the_group_port(self):
        group, port = fresh_group(), fresh_port()
        receiver = python_receiver(group, port)
        payload = bytes(range(256)) * 4
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"mcast-test-{os.getpid()}.bin")
        with open(path, "wb") as f:
            f.write(payload)
        try:
            sent = run("send", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--file", path)
        finally:
            os.unlink(path)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        data, sender = receiver.recvfrom(65536)
        self.assertEqual(data, payload)
        self.assertEqual(sender, ("127.0.0.1", port))
        receiver.close()

    def test_send_seq_numbers_and_stdin_lines(self):
        group, port = fresh_group(), fresh_port()
        listener = Listener("-g", group, "-p", str(port), "--count", "3", "--json", "--stats")
        sent = run("send", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--seq", "--file", "-",
                   stdin=b"one\ntwo\nthree\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        code, out, err = listener.finish()
        self.assertEqual([json.loads(l)["text"] for l in out.splitlines()],
                         ["#1 one", "#2 two", "#3 three"])
        self.assertIn("0 missing by sequence number", err)


class Chat(unittest.TestCase):
    def test_chat_sends_each_line_and_marks_its_own(self):
        group, port = fresh_group(), fresh_port()
        sender = python_sender()
        listener = Listener("-g", group, "-p", str(port), "--count", "2", "--json")
        chat = subprocess.Popen([MCAST, "chat", "-i", "127.0.0.1", "-g", group, "-p", str(port),
                                 "--nick", "ann"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertTrue(chat.stderr.readline().startswith(b"chat on"))
        sender.sendto(b"bob: hello ann", (group, port))
        out, err = chat.communicate(b"hello bob\n", timeout=LIMIT)
        self.assertEqual(chat.returncode, 0, err)
        lines = out.decode().splitlines()
        self.assertTrue(any(l.endswith("] bob: hello ann") for l in lines), lines)
        self.assertTrue(any(l.endswith("] (you) ann: hello bob") for l in lines), lines)
        _, heard, _ = listener.finish()
        self.assertIn("ann: hello bob", [json.loads(l)["text"] for l in heard.splitlines()])
        sender.close()


class Echo:
    """`mcast echo` in the background, answering once the constructor returns."""

    def __init__(self, group, port):
        # Echo tells every answer on stderr: a file takes them, where a pipe could fill.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([MCAST, "echo", "-i", "127.0.0.1", "-g", group, "-p", str(port)],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + LIMIT
        while not self.err().endswith("\n") and time.monotonic() < deadline:
            time.sleep(0.01)
        ready = self.err().split("\n")[0]
        if not ready.startswith("answering on"):
            self.proc.kill()
            raise AssertionError(f"echo did not start: {ready!r}")
        self.identity = f"{socket.gethostname()}/{self.proc.pid}"
        self.announced = ready.rstrip().endswith(f" as {self.identity}; Ctrl-C ends")

    def err(self):
        self.log.seek(0)
        return self.log.read().decode()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=LIMIT)
        err = self.err()
        self.log.close()
        return self.proc.returncode, err


class FakeResponder(threading.Thread):
    """A responder written from the wire format alone. It answers each probe once, and once
    more (a duplicate) when that pinger's next probe comes, so every reply but the last is
    duplicated before the pinger has all its replies."""

    def __init__(self, group, port, probes):
        super().__init__(daemon=True)
        self.sock = python_receiver(group, port)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                             socket.inet_aton(loopback("127.0.0.1")))
        self.group, self.port, self.probes = group, port, probes
        self.start()

    def run(self):
        last = {}  # the previous probe of each pinger, by token
        try:
            for _ in range(self.probes):
                data = b""
                while not data.startswith(b"PING "):
                    data, _ = self.sock.recvfrom(65536)
                token = data.split()[1]
                if token in last:
                    self.sock.sendto(b"ECHO fake/1 " + last[token], (self.group, self.port))
                self.sock.sendto(b"ECHO fake/1 " + data, (self.group, self.port))
                last[token] = data
        except OSError:
            pass
        finally:
            self.sock.close()


def ping(group, port, *args):
    return subprocess.Popen([MCAST, "ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class PingAndEcho(unittest.TestCase):
    def test_ping_against_one_echo_gets_every_probe_back(self):
        group, port = fresh_group(), fresh_port()
        echo = Echo(group, port)
        try:
            self.assertTrue(echo.announced, "echo tells its identity when it starts")
            p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "5",
                    "--interval", "50")
            self.assertEqual(p.returncode, 0, p.stderr)
            out = p.stdout.decode()
            self.assertEqual(out.count(f" bytes from 127.0.0.1:{port} ({echo.identity}): seq="), 5, out)
            self.assertNotIn("DUP!", out)
            self.assertRegex(out, rf"{re.escape(echo.identity)} at 127.0.0.1:{port}: 5 sent, 5 "
                             r"received, 0.0% loss, rtt min/median/p99/max = [\d.]+/[\d.]+/[\d.]+/[\d.]+ ms")
            self.assertIn("group: 5 sent, 1 responder, 5 received, 0.0% loss", out)
        finally:
            code, err = echo.stop()
        self.assertEqual(code, 0)
        self.assertIn("answered 5 datagrams", err)

    def test_two_pingers_count_every_responder_apart_and_mark_duplicates(self):
        group, port = fresh_group(), fresh_port()
        echoes = [Echo(group, port), Echo(group, port)]  # one host, one address: told apart by pid
        fake = FakeResponder(group, port, probes=2 * 4)
        try:
            pings = [ping(group, port, "--count", "4", "--interval", "30", "--json") for _ in range(2)]
            results = [p.communicate(timeout=LIMIT) + (p.returncode,) for p in pings]
        finally:
            for e in echoes:
                e.stop()
        fake.join(LIMIT)
        expected = {e.identity for e in echoes} | {"fake/1"}
        for out, err, code in results:
            self.assertEqual(code, 0, err)
            lines = [json.loads(line) for line in out.decode().splitlines()]
            replies = [l for l in lines if l["type"] == "reply"]
            for r in replies:
                self.assertEqual(set(r), {"type", "seq", "responder", "from", "rtt_ms", "dup"})
                self.assertEqual(r["from"], f"127.0.0.1:{port}")
            self.assertEqual({r["responder"] for r in replies}, expected)
            dups = [(r["responder"], r["seq"]) for r in replies if r["dup"]]
            self.assertEqual(sorted(dups), [("fake/1", n) for n in range(1, 4)])
            summaries = {l["responder"]: l for l in lines if l["type"] == "responder"}
            self.assertEqual(set(summaries), expected)
            for who, summary in summaries.items():
                self.assertEqual((summary["sent"], summary["received"], summary["loss"],
                                  summary["duplicates"]), (4, 4, 0.0, 3 if who == "fake/1" else 0))
                self.assertLessEqual(summary["min_ms"], summary["median_ms"])
                self.assertLessEqual(summary["median_ms"], summary["p99_ms"])
                self.assertLessEqual(summary["p99_ms"], summary["max_ms"])
            group_line = lines[-1]
            self.assertEqual(group_line["type"], "group")
            self.assertEqual((group_line["sent"], group_line["responders"], group_line["received"],
                              group_line["loss"], group_line["duplicates"]), (4, 3, 12, 0.0, 3))

    def test_one_probe_waits_for_every_responder(self):
        group, port = fresh_group(), fresh_port()
        echoes = [Echo(group, port) for _ in range(3)]
        try:
            p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "1",
                    "--json")
        finally:
            for e in echoes:
                e.stop()
        self.assertEqual(p.returncode, 0, p.stderr)
        group_line = json.loads(p.stdout.decode().splitlines()[-1])
        self.assertEqual((group_line["responders"], group_line["received"]), (3, 3), group_line)

    def test_text_replies_mark_duplicates(self):
        group, port = fresh_group(), fresh_port()
        fake = FakeResponder(group, port, probes=2)
        p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "2",
                "--interval", "20")
        fake.join(LIMIT)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(out.count("(fake/1): seq="), 3, out)
        self.assertRegex(out, r"\(fake/1\): seq=1 time=[\d.]+ ms \(DUP!\)\n")
        self.assertEqual(out.count(" ms (DUP!)"), 1, out)
        self.assertIn("fake/1 at 127.0.0.1:", out)
        self.assertIn("2 sent, 2 received, 1 duplicate, 0.0% loss", out)

    def ping_one_echo(self, count, interval):
        """The group line of a --json ping against one echo, once it exited 0."""
        group, port = fresh_group(), fresh_port()
        echo = Echo(group, port)
        try:
            p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", str(count),
                    "--interval", interval, "--json")
        finally:
            echo.stop()
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout.decode().splitlines()[-1])

    def test_flood_is_paced_by_the_replies(self):
        group_line = self.ping_one_echo(1000, "0")
        self.assertEqual(group_line["sent"], 1000)
        # A burst of 1000 probes at once loses nearly all replies in the receive buffer.
        self.assertGreaterEqual(group_line["received"], 990, group_line)

    def test_interval_takes_fractions_of_a_millisecond(self):
        group_line = self.ping_one_echo(20, "0.5")
        self.assertEqual((group_line["sent"], group_line["received"]), (20, 20), group_line)

    def test_loss_counts_from_each_responders_first_reply(self):
        group, port = fresh_group(), fresh_port()
        # A responder that misses the first probe, as one does behind a snooping switch.
        sock = python_receiver(group, port)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))

        def answer():
            try:
                for _ in range(3):
                    data = b""
                    while not data.startswith(b"PING "):
                        data, _ = sock.recvfrom(65536)
                    if data.split()[2] != b"1":  # the probe's sequence number
                        sock.sendto(b"ECHO late/1 " + data, (group, port))
            except OSError:
                pass

        responder = threading.Thread(target=answer, daemon=True)
        responder.start()
        p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "3",
                "--interval", "30")
        responder.join(LIMIT)
        sock.close()
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("; loss counted from each responder's first reply\n", out)
        self.assertIn("late/1 at 127.0.0.1:", out)
        self.assertIn(": 3 sent, 2 received, 0.0% loss from seq 2, its first reply", out)
        self.assertIn("group: 3 sent, 1 responder, 2 received, 0.0% loss", out)

    def test_no_responder_is_a_failure_with_a_summary(self):
        group, port = fresh_group(), fresh_port()
        p = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "1")
        self.assertEqual(p.returncode, 1)
        self.assertIn("group: 1 sent, 0 responders, 0 received, 100.0% loss", p.stdout.decode())


def own_namespace(script):
    """Runs `script` in a network namespace of its own, made here and gone when it ends."""
    return subprocess.run(["unshare", "-n", "sh", "-ec", "ip link set lo up\n" + script],
                          capture_output=True, timeout=LIMIT, env={**os.environ, "MCAST": MCAST})


def can_make_namespaces():
    return os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"]).returncode == 0


def no_mount_namespace():
    """Why a mount namespace of its own cannot be made here (as in a chroot whose root is no
    mount point), or None where it can."""
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True, timeout=LIMIT)
    return None if r.returncode == 0 else " ".join(r.stderr.split()) or f"exit {r.returncode}"


class Interfaces(unittest.TestCase):
    def test_an_interface_name_stands_for_its_first_address(self):
        r = run("listen", "-i", "lo", "-g", fresh_group(), "-p", str(fresh_port()), "--seconds",
                "0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr.decode(), r"^listening on [\d.]+:\d+ on 127\.0\.0\.1\n")

    def test_addrs_tells_each_addresss_interface_and_whether_the_resolver_gave_it(self):
        listed = json.loads(run("addrs", "--json").stdout)
        self.assertEqual([a["address"] for a in listed["addresses"]], listed["ipv4"])
        self.assertIn({"address": "127.0.0.1", "interface": "lo"},
                      [{k: a[k] for k in ("address", "interface")} for a in listed["addresses"]])
        self.assertEqual([m["address"] for m in listed["hardware"]], listed["mac"])
        # Source filters of tests that run meanwhile may add "ssm" lines; the IPv6 addresses
        # have theirs (tests/tools/mcast6_test.py).
        lines = run("addrs").stdout.decode().splitlines()
        text = [l for l in lines if not l.startswith(("ssm ", "ipv6 "))]
        self.assertEqual([l.split()[1] for l in lines if l.startswith("ipv6 ")], listed["ipv6"])
        self.assertEqual(len(text), len(listed["addresses"]) + len(listed["hardware"]))
        for a, line in zip(listed["addresses"], text):
            self.assertEqual(line.split()[:3], ["ipv4", a["address"], a["interface"] or "-"])
            self.assertEqual(line.endswith("  from the resolver"), a["resolver"], line)
        for m, line in zip(listed["hardware"], text[len(listed["addresses"]):]):
            self.assertEqual(line.split(), ["mac", m["address"], m["interface"] or "-"])

    @unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
    def test_a_veth_in_a_namespace_of_our_own(self):
        r = own_namespace("""
            ip link add v0 type veth peer name v1
            ip link set v0 address 02:00:00:00:00:a0; ip link set v1 address 02:00:00:00:00:a1
            ip link set v0 up; ip link set v1 up
            "$MCAST" listen -i v0 --seconds 0.1 || echo "exit $?"
            ip addr add 10.9.9.9/24 dev v0; ip addr add 10.9.9.10/24 dev v0
            "$MCAST" addrs --json
            "$MCAST" listen -i v0 --seconds 0.1
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        err, out = r.stderr.decode(), r.stdout.decode().splitlines()
        self.assertIn("mcast: interface v0 has no IPv4 address, or is down; this host's addresses "
                      "are ", err)
        self.assertEqual(out[0], "exit 2")
        on_v0 = [a for a in json.loads(out[1])["addresses"] if a["interface"] == "v0"]
        self.assertEqual(on_v0, [{"address": "10.9.9.9", "interface": "v0", "resolver": False},
                                 {"address": "10.9.9.10", "interface": "v0", "resolver": False}])
        # In interface index order, whichever end the kernel numbered first.
        self.assertCountEqual(json.loads(out[1])["hardware"],
                              [{"address": "02-00-00-00-00-A0", "interface": "v0"},
                               {"address": "02-00-00-00-00-A1", "interface": "v1"}])
        self.assertIn(" on 10.9.9.9\n", err)


def bound_sender(address):
    """A sender whose datagrams come from `address` (a loopback address)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((loopback(address), 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return s


def ttl_receiver(group, port):
    """A receiver that tells each datagram's time-to-live."""
    s = python_receiver(group, port)
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux's number
    return s


def received_ttl(s):
    _, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(4))
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            return struct.unpack("i", data[:4])[0]
    return None


class Sources(unittest.TestCase):
    def test_each_spelling_of_a_source_joins_from_it_alone(self):
        cases = [  # the options, what listen says it joined
            (lambda g: ["-g", f"127.0.0.2@{g}"], "127.0.0.2@"),
            (lambda g: ["-s", "127.0.0.2", "-g", g], "127.0.0.2@"),
            (lambda g: ["-s", "127.0.0.2", "-s", "127.0.0.3", "-g", g], "127.0.0.2,127.0.0.3@"),
            (lambda g: ["-g", f"127.0.0.3,127.0.0.2@{g}"], "127.0.0.3,127.0.0.2@"),
        ]
        other, wanted = bound_sender("127.0.0.1"), bound_sender("127.0.0.2")
        try:
            for options, joined in cases:
                group, port = fresh_group(), fresh_port()
                with self.subTest(options=options(group)):
                    listener = Listener(*options(group), "-p", str(port), "--count", "2",
                                        "--json")
                    expected = sorted(f"{a}@{group}" for a in joined.rstrip("@").split(","))

                    # mcast addrs shows the host's joins by source while listen holds them. The
                    # kernel's list can miss an entry while other programs join and leave on the
                    # same link, so it is read again until it shows them, within the limit.
                    def shown():
                        addrs = run("addrs", "--json")
                        return sorted(f"{s['source']}@{s['group']}" for s in
                                      json.loads(addrs.stdout)["sources"] if s["group"] == group)
                    deadline = time.monotonic() + LIMIT
                    sources = shown()
                    while sources != expected and time.monotonic() < deadline:
                        time.sleep(0.05)
                        sources = shown()
                    for n in range(3):
                        other.sendto(b"other %d" % n, (group, port))
                    wanted.sendto(b"one", (group, port))
                    wanted.sendto(b"two", (group, port))
                    code, out, err = listener.finish()
                    self.assertEqual(code, 0, err)
                    got = [(l["from"], l["text"]) for l in map(json.loads, out.splitlines())]
                    self.assertEqual(got, [("127.0.0.2", "one"), ("127.0.0.2", "two")])
                    self.assertIn(f" on {joined}{group}:{port} on 127.0.0.1", err)
                    self.assertEqual(sources, expected)
        finally:
            other.close()
            wanted.close()

    def test_refused_values_are_told_in_the_components_words(self):
        group = fresh_group()
        rule = ("takes empty to join from any source, or the IPv4 unicast addresses of the "
                "senders to join from, separated by commas")
        cases = [
            (["listen", "-g", f"224.0.0.9@{group}"],
             f"mcast: -g 224.0.0.9@{group}: SourceAddress '224.0.0.9' refused: 224.0.0.9 is a "
             f"multicast address; {rule}\n"),
            (["listen", "-s", "10.0.0.9", "-s", "nowhere", "-g", group],
             "mcast: -s 10.0.0.9,nowhere: SourceAddress '10.0.0.9,nowhere' refused: 'nowhere' is "
             "not an IPv4 address (four numbers 0 to 255); "),
            (["listen", "-g", f"@{group}"], f"mcast: -g @{group}: SourceAddress ',' refused: "),
            (["send", "--ttl", "256", "x"],
             "mcast: --ttl 256: TimeToLive 256 refused: takes 0 to 255: the time-to-live of the "
             "datagrams sent to the group\n"),
            (["listen", "--kernel-rcvbuf", "100"],
             "mcast: --kernel-rcvbuf 100: KernelRecvBufSize 100 refused: takes 0 (the group "
             "socket's buffer is RecvBufSize) or 2048 to 2147483647 bytes"),
            # listen sends nothing: the options of sending are not its own.
            (["listen", "--ttl", "3"], "--ttl"),
            (["listen", "--no-loop"], "--no-loop"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run(*args[:1], "-i", "127.0.0.1", *args[1:])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr.decode())

    def test_every_command_that_sends_sends_with_the_time_to_live_given(self):
        group, port = fresh_group(), fresh_port()
        receiver = ttl_receiver(group, port)
        common = ["-i", "127.0.0.1", "-g", group, "-p", str(port)]
        try:
            for command, ttl in ((["send", *common, "x"], 7), (["ping", *common, "--count", "1"], 31),
                                 (["send", *common, "x"], 10)):
                with self.subTest(command=command[0], ttl=ttl):
                    extra = [] if ttl == 10 else ["--ttl", str(ttl)]
                    r = run(*command, *extra)
                    self.assertIn(r.returncode, (0, 1), r.stderr)  # ping hears no echo: 1
                    self.assertEqual(received_ttl(receiver), ttl)
        finally:
            receiver.close()

    @unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
    def test_no_loop_keeps_this_hosts_sockets_from_what_goes_out_on_a_device(self):
        # One end of a veth in a namespace of the test's own: what is sent goes out on it, and
        # this host's listener gets it only through the loop.
        r = own_namespace("""
            ip link add opt0 type veth peer name opt1
            ip addr add 10.9.8.1/24 dev opt0; ip link set opt0 up; ip link set opt1 up
            ip route add 224.0.0.0/4 dev opt0
            for loop in "" --no-loop; do
                "$MCAST" listen -i 10.9.8.1 -g 239.78.0.1 -p 17801 --seconds 1.5 --json &
                sleep 0.5
                "$MCAST" send -i 10.9.8.1 -g 239.78.0.1 -p 17801 $loop "loop$loop" >/dev/null
                wait
            done
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([json.loads(l)["text"] for l in r.stdout.decode().splitlines()], ["loop"])


class Load(unittest.TestCase):
    def test_listen_reports_crafted_losses_reorders_and_duplicates_per_sender(self):
        group, port = fresh_group(), fresh_port()
        listener = Listener("-g", group, "-p", str(port), "--report", "30", "--json",
                            "--count", "9")
        one, two = bound_sender("127.0.0.1"), bound_sender("127.0.0.2")
        run_ = "0123456789abcdef"
        try:
            for n in (1, 2, 5, 4, 4):  # 3 lost, 4 late, 4 twice
                one.sendto(b"#%d payload" % n, (group, port))
            for n in (2, 1, 3, 7):  # a load sender: 1 late, 4 to 6 lost
                two.sendto(b"#%d run=%s ...." % (n, run_.encode()), (group, port))
            code, out, err = listener.finish()
        finally:
            one.close()
            two.close()
        self.assertEqual(code, 0, err)
        totals = {(l["sender"].split(":")[0], l["run"]): l
                  for l in map(json.loads, out.splitlines()) if l["type"] == "total"}
        counts = {k: (v["received"], v["expected"], v["lost"], v["reordered"], v["duplicates"])
                  for k, v in totals.items()}
        self.assertEqual(counts, {("127.0.0.1", None): (5, 5, 1, 1, 1),
                                  ("127.0.0.2", run_): (4, 7, 3, 1, 0)})
        self.assertIn("; 4 missing by sequence number", err)

    def test_a_load_run_arrives_whole_and_is_reported_in_text(self):
        group, port = fresh_group(), fresh_port()
        listener = Listener("-g", group, "-p", str(port), "--report", "0.2", "--seconds", "3")
        sent = run("send", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--rate", "400",
                   "--duration", "0.5", "--size", "300")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        # On a busy machine a send may come late and skip its slot: fewer than 200 then go.
        said = re.match(rf"^sent (\d+) datagrams of 300 bytes to {group}:{port} on 127.0.0.1 in "
                        r"0\.5 s: \d+ datagrams/s, [\d.]+ Mbit/s, 0 refused", sent.stdout.decode())
        self.assertTrue(said, sent.stdout)
        went = int(said.group(1))
        self.assertGreater(went, 100, sent.stdout)
        code, out, err = listener.finish()
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], rf"^  0\.0-0\.2 s  127\.0\.0\.1:{port} run [0-9a-f]{{16}}  \d+ "
                         r"received, 0 lost \(0\.00%\), 0 reordered, 0 duplicates$")
        self.assertRegex(lines[-1], rf"^total  127\.0\.0\.1:{port} run [0-9a-f]{{16}}  {went} "
                         r"received, 0 lost \(0\.00%\), 0 reordered, 0 duplicates$")
        self.assertIn(f"{went} datagrams, {went * 300} bytes from 1 sender", err)

    def test_load_options_refused(self):
        cases = [
            (["--duration", "1"], "mcast: the load mode needs --rate or --bitrate"),
            (["--duration", "1", "--rate", "10", "--bitrate", "1M"],
             "mcast: give either --rate or --bitrate, not both"),
            (["--bitrate", "fast"], "mcast: --bitrate fast: give bits per second above 0"),
            (["--rate", "10", "--size", "42"], "mcast: --size must be 43 to 65507 bytes"),
            (["--rate", "10", "--duration", "0"], "mcast: --duration must be a number above 0"),
            (["--rate", "10", "--duration", "1", "x"], "give no TEXT or --file"),
            (["--rate", "10", "--duration", "1", "--repeat", "2"], "--repeat does not go with"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run("send", "-i", "127.0.0.1", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr.decode())


class Stops(unittest.TestCase):
    """Ctrl-C and SIGTERM end every command that waits as after its last datagram."""

    def test_a_stop_signal_ends_a_wait_for_datagrams_or_for_input(self):
        group, port = fresh_group(), fresh_port()
        common = ["-i", "127.0.0.1", "-g", group, "-p", str(port)]
        cases = [  # the command, what it says when ready, what it says at the end
            (["listen", *common], b"listening on", b"0 datagrams, 0 bytes from 0 senders"),
            (["echo", *common], b"answering on", b"answered 0 datagrams"),
            # Waiting for a line of standard input, which stays open.
            (["chat", *common, "--nick", "ann"], b"chat on", b""),
            (["ping", *common, "--count", "100", "--interval", "5000"], None, b""),
        ]
        for args, ready, said in cases:
            for stop in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(args=args[0], signal=stop):
                    proc = subprocess.Popen([MCAST, *args], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

                    def waiting():
                        said = (proc.stderr if ready else proc.stdout).readline()
                        time.sleep(0.1)  # into its wait
                        return said.startswith(ready or b"PING ")

                    out, err = stopped_by(proc, stop, waiting, LIMIT)
                    # ping heard nobody: it says so, and that is its failure.
                    self.assertEqual(proc.returncode, 1 if args[0] == "ping" else 0, err)
                    self.assertIn(said, err)
                    if args[0] == "ping":
                        self.assertIn(b"group: 1 sent, 0 responders", out)

    def test_send_from_standard_input_stops_at_a_signal_and_counts_what_went(self):
        group, port = fresh_group(), fresh_port()
        proc = subprocess.Popen([MCAST, "send", "-i", "127.0.0.1", "-g", group, "-p", str(port),
                                 "--file", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

        def sent_one():
            proc.stdin.write(b"one\n")
            proc.stdin.flush()
            time.sleep(0.2)
            return True

        out, err = stopped_by(proc, signal.SIGINT, sent_one, LIMIT)
        self.assertEqual((proc.returncode, out), (0, f"sent 1 datagram to {group}:{port} on "
                                                     "127.0.0.1, 0 refused\n".encode()), err)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipIf("thread" in os.environ.get("SANITIZE", ""),
                     "ThreadSanitizer's own thread wakes every 100 ms")
    def test_an_idle_listen_makes_no_wake_ups_of_its_own(self):
        with tempfile.TemporaryDirectory() as d:
            counts = os.path.join(d, "counts")
            r = subprocess.run(["strace", "-f", "-c", "-o", counts, MCAST, "listen", "-i",
                                "127.0.0.1", "-g", fresh_group(), "-p", str(fresh_port()),
                                "--seconds", "2"], capture_output=True, timeout=LIMIT)
            if r.returncode != 0 and b"ptrace" in r.stderr:
                self.skipTest(f"strace cannot trace here: {r.stderr.decode().strip()}")
            self.assertEqual(r.returncode, 0, r.stderr)
            calls = {}
            with open(counts) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 5 and fields[3].isdigit():
                        calls[fields[-1]] = int(fields[3])
        # Two seconds in one wait each: the main thread's, to the deadline, and the receive
        # thread's wait on its sockets, which the close ends: an epoll_wait, or an io_uring_enter
        # and the one that cancels its receives. Polling every 50 ms made 83 futex calls here.
        receive_waits = (calls.get("epoll_wait", 0), calls.get("io_uring_enter", 0))
        self.assertEqual(calls.get("ppoll"), 1, calls)
        self.assertIn(receive_waits, [(1, 0), (0, 2)], calls)
        for sleeper in ("nanosleep", "clock_nanosleep", "select", "pselect6"):
            self.assertNotIn(sleeper, calls)
        self.assertLess(calls.get("futex", 0), 10, calls)


class Demo(unittest.TestCase):
    def test_demo_exits_zero_with_its_verdict(self):
        demo = run("demo")
        self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
        self.assertIn(b"verdict: all 5 datagrams arrived", demo.stdout)


class Errors(unittest.TestCase):
    def test_each_refusal_is_a_sentence_with_its_exit_code(self):
        hosts = ", ".join(a["address"] + (f" ({a['interface']})" if a["interface"] else "")
                          for a in json.loads(run("addrs", "--json").stdout)["addresses"])
        group, port = fresh_group(), fresh_port()
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no SO_REUSEADDR: holds the port
        busy.bind(("0.0.0.0", port))
        with open("/proc/self/comm") as f:
            me = f.read().strip()
        cases = [
            (["listen", "-i", "10.1.2.3"], 2,
             "mcast: interface 10.1.2.3 is not an address of this host; this host's addresses "
             "are " + hosts),
            (["listen", "-i", "nosuch0"], 2,
             "mcast: -i nosuch0 is neither an IPv4 address nor an interface of this host; this "
             "host's addresses are " + hosts),
            # The component's own reasons for the values that it refuses.
            (["listen", "-i", "127.0.0.1", "-g", "10.0.0.1"], 2,
             "mcast: -g 10.0.0.1: GroupAddress '10.0.0.1' refused: takes a multicast group from "
             "224.0.1.0 to 239.255.255.255\n"),
            (["listen", "-i", "127.0.0.1", "-g", "224.0.0.1"], 2,
             "mcast: -g 224.0.0.1: GroupAddress '224.0.0.1' refused: "),
            (["send", "-i", "127.0.0.1", "--sndbuf", "100", "x"], 2,
             "mcast: --sndbuf 100: SendBufSize 100 refused: takes 2048 to 63488\n"),
            (["listen", "-i", "127.0.0.1", "--rcvbuf", "70000"], 2,
             "mcast: --rcvbuf 70000: RecvBufSize 70000 refused: takes 2048 to 63488\n"),
            (["listen", "-i", "127.0.0.1", "-p", "70000"], 2, "port 70000 is out of range"),
            (["send", "-i", "127.0.0.1"], 2, "mcast: nothing to send: give TEXT or --file"),
            (["listen", "--bogus"], 2, "--bogus"),
            ([], 2, "mcast: give a command: listen, send, chat, echo, ping, addrs or demo"),
            (["lisen"], 2, 'mcast: unknown command "lisen"; did you mean "listen"?'),
            (["frobnicate"], 2, 'mcast: unknown command "frobnicate"; the commands are listen, '
             "send, chat, echo, ping, addrs or demo"),
            (["listen", "--count", "0"], 2, "mcast: --count must be at least 1"),
            (["listen", "--seconds", "0"], 2, "mcast: --seconds must be a number above 0"),
            (["ping", "--count", "0"], 2, "mcast: --count must be at least 1"),
            (["send", "--repeat", "0", "x"], 2, "mcast: --repeat must be at least 1"),
            (["send", "-i", "127.0.0.1", "-p", "0", "x"], 2,
             "mcast: port 0 cannot be a group port; use 1 to 65535"),
            (["ping", "-i", "127.0.0.1", "-p", "0"], 2, "port 0 cannot be a group port"),
            (["demo", "-i", "127.0.0.1", "-p", "0"], 2, "port 0 cannot be a group port"),
            (["send", "-i", "127.0.0.1", "--file", "/nonexistent/x"], 1,
             "mcast: cannot read /nonexistent/x: no such file or directory"),
            (["send", "-i", "127.0.0.1", "--file", "/"], 1, "mcast: cannot read /: is a directory"),
            (["send", "-i", "127.0.0.1", "--file", "/dev/zero"], 1,
             "mcast: /dev/zero has more than 65507 bytes; one datagram carries at most 65507"),
            # The component's own reason, and who holds the port.
            (["listen", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "1"], 1,
             f"mcast: cannot open {group}:{port} on 127.0.0.1: bind 127.0.0.1:{port}: "
             f"Address already in use; {me} (pid {os.getpid()}) holds UDP port {port} "
             "without SO_REUSEADDR; end it or choose another port with -p"),
            (["send", "-i", "127.0.0.1", "-g", group, "-p", str(port), "x"], 1,
             f"mcast: cannot open {group}:{port} on 127.0.0.1: bind 127.0.0.1:{port}: Address "
             "already in use; "),
            (["addrs", "-g", group], 2, "-g"),
            (["ping", "--interval", "-0.5"], 2,
             "mcast: --interval must be 0 to 3600000 milliseconds (an hour)"),
        ]
        try:
            for args, code, sentence in cases:
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(sentence, r.stderr.decode())
        finally:
            busy.close()

    @unittest.skipUnless(can_make_namespaces(), "needs root to make network and mount namespaces")
    def test_the_components_reason_when_the_host_has_no_protocol_database(self):
        refused = no_mount_namespace()
        if refused:
            self.skipTest(f"needs a mount namespace, which cannot be made here: {refused}")
        group, port = fresh_group(), fresh_port()
        # An empty protocol database (a mount namespace of its own over /etc/protocols): the open
        # fails where a plain socket would not.
        r = own_namespace(f"""
            unshare -m sh -c 'mount --bind /dev/null /etc/protocols &&
                exec "$MCAST" listen -i 127.0.0.1 -g {group} -p {port} --count 1' || echo "exit $?"
        """)
        self.assertEqual(r.stdout.decode(), "exit 1\n", r.stderr)
        self.assertEqual(r.stderr.decode(),
                         f"mcast: cannot open {group}:{port} on 127.0.0.1: protocol lookup UDP: "
                         "not in the host's protocol database (/etc/protocols)\n")

    @unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
    def test_the_components_reason_when_the_socket_layer_refuses_a_send(self):
        group, port = fresh_group(), fresh_port()
        # Loopback goes down after the first line.
        r = own_namespace(f"""
            {{ echo one; sleep 0.3; ip link set lo down; echo two; echo three; }} |
                "$MCAST" send -i 127.0.0.1 -g {group} -p {port} --file - || echo "exit $?"
        """)
        self.assertEqual(r.stdout.decode(),
                         f"sent 1 datagram to {group}:{port} on 127.0.0.1, 2 refused\nexit 1\n")
        self.assertEqual(r.stderr.decode(), f"datagram 2 was refused: sendto {group}:{port} "
                                            "(3 bytes): Network is unreachable\n")

    @unittest.skipUnless(can_make_namespaces(), "needs root to make network and UTS namespaces")
    def test_an_open_on_a_loopback_that_is_down_says_so(self):
        # A new network namespace, whose lo has never been up, on a host named localhost (a UTS
        # namespace of its own), which the resolver gives 127.0.0.1.
        def down(*args):
            return subprocess.run(["unshare", "-n", "-u", "sh", "-ec",
                                   'hostname localhost; "$MCAST" addrs; exec "$MCAST" "$@"', "sh",
                                   *args], capture_output=True, timeout=LIMIT,
                                  env={**os.environ, "MCAST": MCAST})

        group = fresh_group()
        cases = [
            (["demo"], "225.0.0.1:6000", "setsockopt IP_MULTICAST_IF 127.0.0.1"),
            (["listen", "-g", group, "--count", "1"], f"{group}:6000",
             f"join {group} on 127.0.0.1 (IP_ADD_MEMBERSHIP)"),
        ]
        for args, where, step in cases:
            with self.subTest(command=args[0]):
                r = down(*args)
                if not r.stdout.startswith(b"ipv4 127.0.0.1 "):
                    self.skipTest(f"localhost is not 127.0.0.1 here: {r.stdout!r}")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode(),
                                 f"mcast: cannot open {where} on 127.0.0.1: {step}: the interface "
                                 "lo of 127.0.0.1 is down\n")

    def test_version(self):
        r = run("--version")
        self.assertEqual((r.returncode, r.stdout), (0, b"mcast 1.0.0\n"))

    def test_help_for_every_command(self):
        for command in ["listen", "send", "chat", "echo", "ping", "addrs", "demo"]:
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertIn(b"Usage", r.stdout)


class WithoutMountNamespaces(unittest.TestCase):
    @unittest.skipUnless(can_make_namespaces(), "needs root to make network and mount namespaces")
    def test_a_test_that_needs_one_skips_with_the_reason(self):
        refused = no_mount_namespace()
        if refused:
            self.skipTest(f"the chroot needs a mount namespace, which cannot be made here: {refused}")
        test = "Errors.test_the_components_reason_when_the_host_has_no_protocol_database"
        r = run_in_unmounted_root([sys.executable, os.path.abspath(__file__), test], LIMIT * 3)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipped 'needs a mount namespace, which cannot be made here: unshare: cannot "
                      "change root filesystem propagation: Invalid argument'", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
