"""The network guard and the fresh endpoints of the Python tests.

Every socket of these tests is on loopback, and each test process takes a group and a port that
no other test process uses at the same time.
"""
import os
import random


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


def fresh_port():
    # Apart from the C++ tests' ports (10000..25999), below the ephemeral range (32768..).
    return 26000 + (os.getpid() * 64 + random.randrange(64)) % 6700
