"""The Python tests' ports cannot collide: a claim passes over a port that another test
process (C++ or Python) has claimed, one that a socket holds, and one handed out already."""
import os
import socket
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_net import (FIRST_PORT, PORT_CLAIMS, PORT_COUNT, claim_port, fresh_port,  # noqa: E402
                          lock_byte)


def first_taken(start, take):
    for port in range(start, FIRST_PORT + PORT_COUNT):
        if take(port):
            return port
    raise AssertionError(f"no port from {start} on could be taken")


class PortClaims(unittest.TestCase):
    def setUp(self):
        # Another test process: a descriptor of its own on the claims file, and its sockets.
        self.other = os.open(PORT_CLAIMS, os.O_RDWR | os.O_CLOEXEC)
        self.sockets = []

    def tearDown(self):
        os.close(self.other)
        for s in self.sockets:
            s.close()

    def hold(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sockets.append(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the component's sockets
        try:
            s.bind(("", port))
            return True
        except OSError:
            return False

    def test_a_port_claimed_elsewhere_or_held_by_a_socket_is_passed_over(self):
        start = claim_port(FIRST_PORT + PORT_COUNT // 3) + 1
        for what, port in [("claimed by another test process",
                            first_taken(start, lambda p: lock_byte(self.other, p))),
                           ("held by a socket", first_taken(start + 100, self.hold))]:
            self.assertNotEqual(claim_port(port), port, what)

    def test_no_port_is_handed_out_twice(self):
        ports = [fresh_port() for _ in range(50)]
        self.assertEqual(len(set(ports)), len(ports))
        self.assertTrue(all(FIRST_PORT <= p < 32768 for p in ports), ports)
        self.assertNotIn(claim_port(ports[0]), ports)


if __name__ == "__main__":
    unittest.main(verbosity=2)
