"""End-to-end tests of the mcast tool, against itself and against plain Python sockets.

Every socket here is on loopback: the tool runs with -i 127.0.0.1 and the Python peers bind,
join and send on 127.0.0.1 only (see loopback()). Every wait has a deadline.
"""
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import unittest

MCAST = os.environ["MCAST"]
LIMIT = 10  # seconds for any one process


def loopback(address):
    """The network guard of these tests: only loopback addresses may be used."""
    if not address.startswith("127."):
        raise AssertionError(f"network guard: refused {address}: tests use loopback only")
    return address


def fresh_group():
    n = os.getpid() * 64 + random.randrange(64)
    return f"239.78.{(n >> 8) % 256}.{n % 256}"


def fresh_port():
    # Apart from the C++ tests' ports (10000..25999), below the ephemeral range (32768..).
    return 26000 + (os.getpid() * 64 + random.randrange(64)) % 6700


def run(*args, stdin=None):
    return subprocess.run([MCAST, *args], input=stdin, capture_output=True, timeout=LIMIT)


class Listener:
    """`mcast listen` in the background, started and ready once the constructor returns."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([MCAST, "listen", "-i", "127.0.0.1", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.proc.stderr.readline().decode()
        if not ready.startswith("listening on"):
            self.proc.kill()
            raise AssertionError(f"listen did not start: {ready!r}")

    def finish(self):
        out, err = self.proc.communicate(timeout=LIMIT)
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


class PingAndEcho(unittest.TestCase):
    def test_ping_against_echo_gets_every_datagram_back(self):
        group, port = fresh_group(), fresh_port()
        echo = subprocess.Popen([MCAST, "echo", "-i", "127.0.0.1", "-g", group, "-p", str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(echo.stderr.readline().startswith(b"answering on"))
            ping = run("ping", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "5",
                       "--interval", "50")
            self.assertEqual(ping.returncode, 0, ping.stderr)
            out = ping.stdout.decode()
            self.assertEqual(out.count(" time="), 5, out)
            self.assertIn("5 sent, 5 received, 0.0% loss", out)
            self.assertRegex(out, r"rtt min/median/p99/max = [\d.]+/[\d.]+/[\d.]+/[\d.]+ ms")
        finally:
            echo.send_signal(signal.SIGINT)
            echo.communicate(timeout=LIMIT)
        self.assertEqual(echo.returncode, 0)


class Demo(unittest.TestCase):
    def test_demo_exits_zero_with_its_verdict(self):
        demo = run("demo")
        self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
        self.assertIn(b"verdict: all 5 datagrams arrived", demo.stdout)


class Errors(unittest.TestCase):
    def test_each_refusal_is_a_sentence_with_its_exit_code(self):
        hosts = json.loads(run("addrs", "--json").stdout)["ipv4"]
        group, port = fresh_group(), fresh_port()
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no SO_REUSEADDR: holds the port
        busy.bind(("0.0.0.0", port))
        cases = [
            (["listen", "-i", "10.1.2.3"], 2,
             "mcast: interface 10.1.2.3 is not an address of this host; this host's addresses "
             "are " + ", ".join(hosts)),
            (["listen", "-i", "127.0.0.1", "-g", "10.0.0.1"], 2,
             "mcast: group 10.0.0.1 is not a multicast group that can be used; use an address "
             "from 224.0.1.0 to 239.255.255.255"),
            (["listen", "-i", "127.0.0.1", "-g", "224.0.0.1"], 2, "group 224.0.0.1 is not"),
            (["send", "-i", "127.0.0.1", "--sndbuf", "100", "x"], 2,
             "mcast: --sndbuf 100 is out of range; use 2048 to 63488 bytes"),
            (["listen", "-i", "127.0.0.1", "--rcvbuf", "70000"], 2, "--rcvbuf 70000 is out of range"),
            (["listen", "-i", "127.0.0.1", "-p", "70000"], 2, "port 70000 is out of range"),
            (["send", "-i", "127.0.0.1"], 2, "mcast: nothing to send: give TEXT or --file"),
            (["listen", "--bogus"], 2, "--bogus"),
            ([], 2, "A subcommand is required"),
            (["send", "-i", "127.0.0.1", "--file", "/nonexistent/x"], 1,
             "mcast: cannot read /nonexistent/x"),
            (["listen", "-i", "127.0.0.1", "-g", group, "-p", str(port), "--count", "1"], 1,
             f"mcast: cannot open {group}:{port} on 127.0.0.1: bind: Address already in use"),
        ]
        try:
            for args, code, sentence in cases:
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(sentence, r.stderr.decode())
        finally:
            busy.close()

    def test_help_for_every_command(self):
        for command in ["listen", "send", "chat", "echo", "ping", "addrs", "demo"]:
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertIn(b"Usage", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
