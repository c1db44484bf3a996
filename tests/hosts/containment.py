"""What shows that the bed's traffic never leaves the bed.

Two proofs. By construction: the bed runs in a network namespace of its own, which holds none
of the machine's interfaces, and its hosts' namespaces hold only their loopback and one veth.
By observation: a passive capture (tcpdump -p, never promiscuous, sending nothing) on all of
the machine's own interfaces, for the whole run, of every packet with a bed address or group;
it must find none. The same filter on the sending host's bridge port, inside the bed, must find
each kind of the bed's traffic there (group datagrams, IGMP, ARP and unicast; IPv6 group
datagrams and MLD in the IPv6 scenario), which shows that the filter would see them;
verdicts_test.py runs it over a capture file of each kind too.
"""
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import time

import verdicts
from bed import BedError

# Every packet with a bed address or group: IPv4 and ARP alike, and IPv6 with the bed's unique
# local or link-local addresses (MLD comes from the latter) or its groups.
FILTER = (f"net {verdicts.SUBNET} or net {verdicts.GROUPS} or net {verdicts.SUBNET6} or "
          f"net {verdicts.LINK6} or net {verdicts.GROUPS6}")
PR_SET_PDEATHSIG = 1


def die_with_parent(sig, ignore=()):
    """For a child that must not outlive this process, however it ends (SIGKILL included)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def arm():
        for s in ignore:
            signal.signal(s, signal.SIG_IGN)
        libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)
    return arm


class Capture:
    """tcpdump on one interface ("any": all of the current namespace's) with FILTER."""

    def __init__(self, interface, path, seconds, keep_user=False):
        self.interface, self.path = interface, path
        self.out = open(path, "wb")
        # tcpdump drops root after opening the capture, which clears a parent-death signal: the
        # timeout above it carries that signal, bounds its life and passes the stop on.
        self.popen = subprocess.Popen(
            ["timeout", "--kill-after=5", "-s", "INT", str(int(seconds)), "tcpdump", "-i",
             interface, "-p", "-n", "-q", "-l", "--immediate-mode", "-B", "8192"] +
            (["-Z", "root"] if keep_user else []) + [FILTER],
            stdout=self.out, stderr=subprocess.PIPE, preexec_fn=die_with_parent(signal.SIGTERM),
            start_new_session=True)  # a Ctrl-C must not end the watch before the bed is gone
        self.err = b""
        self._read_until(b"listening on", "did not start")
        # Until its filter is set, the capture takes every packet of the interface: under the
        # traffic of other programs it drops some then, none of them the bed's. Only what it
        # drops from here on, with the filter in place, counts against the run.
        try:
            with open(f"/proc/{self.popen.pid}/task/{self.popen.pid}/children") as f:
                tcpdump = int(f.read().split()[0])
            os.kill(tcpdump, signal.SIGUSR1)  # tcpdump tells its counts so far
        except (OSError, ValueError, IndexError) as e:
            self.kill()
            self.popen.wait(timeout=5)
            raise BedError(f"tcpdump on {interface} cannot be asked for its counts: {e}")
        self._read_until(b"dropped by kernel", "told no counts")
        self.dropped_before = figure(self.err.decode(errors="replace"), "dropped by kernel")

    def _read_until(self, mark, failure):
        """Reads tcpdump's stderr until `mark` comes, for at most 10 s."""
        end = time.monotonic() + 10
        while mark not in self.err:
            left = end - time.monotonic()
            if left <= 0 or self.popen.poll() is not None:
                self.kill()
                self.popen.wait(timeout=5)
                raise BedError(f"tcpdump on {self.interface} {failure}: "
                               f"{self.err.decode(errors='replace').strip()}")
            if select.select([self.popen.stderr], [], [], left)[0]:
                chunk = os.read(self.popen.stderr.fileno(), 4096)
                if not chunk:
                    time.sleep(0.05)  # at its end: the poll above sees it soon
                self.err += chunk

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)  # timeout and tcpdump: a group of their own
        except ProcessLookupError:
            pass  # both gone already

    def stop(self):
        """(packets captured, packets dropped by the kernel, the lines captured)."""
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGINT)
        try:
            _, rest = self.popen.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.kill()
            _, rest = self.popen.communicate(timeout=5)
        self.out.close()
        text = (self.err + rest).decode(errors="replace")
        with open(self.path, errors="replace") as f:
            lines = [line for line in f.read().splitlines() if line]
        os.unlink(self.path)
        # The summary at the end comes after the counts asked for at the start.
        captured = figure(text, "captured", last=True)
        if captured is None:
            raise BedError(f"tcpdump on {self.interface} gave no summary: {text.strip()}")
        dropped = (figure(text, "dropped by kernel", last=True) or 0) - (self.dropped_before or 0)
        return captured, dropped, lines


def figure(text, what, last=False):
    """The count of tcpdump's "N packets WHAT" in `text`: its first or last one, or None."""
    found = re.findall(r"(\d+) packets? " + what, text)
    return int(found[-1 if last else 0]) if found else None


def namespace_id():
    return os.stat("/proc/self/ns/net").st_ino


def link_names():
    r = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True, timeout=10)
    return [link["ifname"] for link in json.loads(r.stdout)] if r.returncode == 0 else []


def structure(bed, machine_namespace, machine_links):
    """Failure sentences (empty when the bed is apart from the machine) and a summary line."""
    own = namespace_id()
    failures = verdicts.structure(own, machine_namespace, bed.links(),
                                  {"lo", bed.bridge} | {h.peer for h in bed.hosts},
                                  machine_links, {h.name: bed.links(h) for h in bed.hosts})
    summary = (f"the bed's network namespace (inode {own}) is not the machine's "
               f"(inode {machine_namespace}); it holds lo, {bed.bridge} and "
               f"{len(bed.hosts)} bridge ports, each host its own lo and e0 only; none of the "
               f"machine's interfaces ({', '.join(machine_links)}) is in any of them")
    return failures, summary
