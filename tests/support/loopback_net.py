"""The network guard and the fresh endpoints of the Python tests.

Every socket of these tests is on loopback. Ports are claimed as the C++ tests claim theirs
(tests/support/TestSupport.cpp): an open-file-description lock on the port's byte of one lock
file, which the kernel drops when the process ends and refuses while another process holds
it, so that no two test processes, C++ or Python, ever use one port at the same time.
"""
import errno
import fcntl
import os
import random
import socket
import struct
import threading

# Below Linux's ephemeral range (32768 and up), where unbound senders get their ports.
FIRST_PORT, PORT_COUNT = 10000, 32768 - 10000
PORT_CLAIMS = "/tmp/skylark-test-ports.lock"


def loopback(address):
    """The network guard of these tests: only loopback addresses may be used."""
    if not address.startswith("127."):
        raise AssertionError(f"network guard: refused {address}: tests use loopback only")
    return address


def groups_in(block):
    """A maker of fresh groups in 239.BLOCK.0.0/16; each test file keeps a block of its own."""

    def fresh_group():
        n = os.getpid() * 64 + random.randrange(64)
        return f"239.{block}.{(n >> 8) % 256}.{n % 256}"

    return fresh_group


class PortClaims:
    """This process's claims: one descriptor, and the ports that it handed out (locks through
    one descriptor never refuse each other)."""

    def __init__(self, path=PORT_CLAIMS):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            os.fchmod(self.fd, 0o666)  # every user's test run must be able to lock it
        except PermissionError:
            pass  # another user's file: its owner made it lockable
        self.given = set()
        self.mutex = threading.Lock()

    def claim(self, first):
        with self.mutex:
            for i in range(PORT_COUNT):
                port = FIRST_PORT + (first - FIRST_PORT + i) % PORT_COUNT
                if port in self.given or not lock_byte(self.fd, port):
                    continue
                self.given.add(port)  # ours, even while an outside program's socket holds it
                if no_socket_holds(port):
                    return port
        raise AssertionError(f"every test port ({FIRST_PORT}..{FIRST_PORT + PORT_COUNT - 1}) "
                             "is claimed or held")


def lock_byte(fd, offset):
    """An open-file-description write lock on one byte; False when another one holds it."""
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for these locks), native layout.
    record = struct.pack("@hhqqi", fcntl.F_WRLCK, os.SEEK_SET, offset, 1, 0)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, record)
        return True
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise


def no_socket_holds(port):
    """A wildcard bind without SO_REUSEADDR fails while any socket holds the port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


_claims, _opening = None, threading.Lock()
# From a place of its own in the range, so that a process seldom passes over earlier claims.
_start = FIRST_PORT + random.randrange(PORT_COUNT)


def claim_port(first):
    """The first port from `first` on that no test process has claimed and no socket holds,
    claimed for the rest of this process."""
    global _claims
    with _opening:
        if _claims is None:
            _claims = PortClaims()
    return _claims.claim(first)


def fresh_port():
    return claim_port(_start)
