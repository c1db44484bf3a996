"""README's example (examples/hello_group.cpp) counts only its own datagrams.

The example uses the default group 225.0.0.1:6000, which other tests and programs may use too,
so it runs in a network namespace of its own (lo alone), where a sender of this test keeps
sending to the same group from 127.0.0.1 while the example runs. Bounded: the sender stops
after a few seconds or as soon as the example has ended.
"""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import loopback  # noqa: E402

HELLO = os.environ["HELLO_GROUP"]
LIMIT = 10


def can_make_namespaces():
    return os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"]).returncode == 0


def another_sender(done):
    """Sends to the example's group, one datagram a millisecond, until `done` or 5 s."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((loopback("127.0.0.1"), 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    deadline = time.monotonic() + 5
    while not done.is_set() and time.monotonic() < deadline:
        s.sendto(b"not yours", ("225.0.0.1", 6000))
        time.sleep(0.001)
    s.close()


def inside():
    """In the namespace: the example while another sender is on its group."""
    done = threading.Event()
    sender = threading.Thread(target=another_sender, args=(done,))
    sender.start()
    time.sleep(0.05)  # its datagrams are on the way before the example joins
    try:
        r = subprocess.run([HELLO], capture_output=True, timeout=LIMIT)
    finally:
        done.set()
        sender.join()
    sys.stdout.buffer.write(r.stdout)
    sys.stderr.buffer.write(r.stderr)
    return r.returncode


class HelloGroup(unittest.TestCase):
    @unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
    def test_another_sender_on_the_group_does_not_count(self):
        # Whether one of the other sender's datagrams falls inside the example's short run is up
        # to the scheduler, so the example runs again, each run held to the same verdict, until
        # one has met such a datagram.
        met = False
        for _ in range(20):
            r = subprocess.run(["unshare", "-n", "sh", "-ec",
                                'ip link set lo up; exec "$0" "$1" inside', sys.executable,
                                os.path.abspath(__file__)],
                               capture_output=True, text=True, timeout=LIMIT + 5)
            self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
            lines = r.stdout.splitlines()
            ours = [line for line in lines if not line.endswith(" (another sender's)")]
            self.assertEqual([line.split(": ", 1)[1].split(" #")[0] for line in ours],
                             ["one", "two", "three"], r.stdout[-2000:])
            self.assertIn("127.0.0.1", lines[0])
            if any(line.endswith(": not yours (another sender's)") for line in lines):
                met = True
                break
        self.assertTrue(met, "no run of the example met the other sender's datagrams")

if __name__ == "__main__":
    if sys.argv[1:] == ["inside"]:
        sys.exit(inside())
    unittest.main()
