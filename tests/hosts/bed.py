"""The bed itself: hosts as network namespaces on one bridge, the processes started on them,
and what the kernel tells about them. Runs inside the bed's own network, mount and PID
namespaces (see testbed), so every name and address here exists only in the bed.

Everything created is recorded by its id (namespace names, link names, process ids) and
removed by that id in teardown(); every wait has a deadline.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import time

SUBNET = "10.77.0"  # a /24 that exists only inside the bed
# IPv6, for the scenario that uses it: unique local addresses fd00:77::<index> and link-local
# ones fe80::77:<index> (the bridge's fe80::77:0), all in hex, which exist only inside the bed.
SUBNET6 = "fd00:77::"
LINK6 = "fe80::77:"
BRIDGE = "br0"
MAX_HOSTS = 250
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


class BedError(Exception):
    """A step of the bed or of a scenario went wrong; the sentence says which and why."""


def run(argv, timeout=10, input=None, check=True):
    try:
        r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BedError(f"{' '.join(argv)}: no answer within {timeout} s")
    if check and r.returncode != 0:
        raise BedError(f"{' '.join(argv)}: {r.stderr.strip() or 'exit ' + str(r.returncode)}")
    return r


def wait_until(condition, seconds, what, poll=0.02):
    """Polls `condition` until it gives a true value or `seconds` pass (BedError)."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            raise BedError(f"{what}: not within {seconds:g} s")
        time.sleep(poll)


def group_hex(group):
    """A group as /proc/net/igmp prints it: the network-order word printed as a number."""
    return "%08X" % struct.unpack("=I", socket.inet_aton(group))[0]


class Host:
    def __init__(self, index, width):
        self.index = index
        self.name = "h%0*d" % (width, index)
        self.address = f"{SUBNET}.{index}"
        self.peer = "v%0*d" % (width, index)  # its veth's end on the bridge
        self.address6 = f"{SUBNET6}{index:x}"
        self.link6 = f"{LINK6}{index:x}"
        self.cells = {}  # the table's columns, filled in by the scenarios
        self.roles = []

    def wrap(self, argv):
        # A UTS namespace per process gives each host its own name (h07), which the resolver
        # does not know: the addresses come from the host's interfaces, as on a fresh host.
        return ["ip", "netns", "exec", self.name, "unshare", "--uts", "sh", "-c",
                'hostname "$0" && exec "$@"', self.name] + list(argv)


class Proc:
    """A process started on a host, its output in files of the bed's work folder."""

    def __init__(self, bed, host, argv, tag, stdin=False):
        self.host, self.tag = host, tag
        self.out_path = os.path.join(bed.workdir, f"{tag}.out")
        self.err_path = os.path.join(bed.workdir, f"{tag}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # A session of its own: a Ctrl-C reaches the bed, which stops its processes in order.
            self.popen = subprocess.Popen(host.wrap(argv), stdout=out, stderr=err,
                                          stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                          start_new_session=True)
        self.pid = self.popen.pid
        self._asked = 0

    def out(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, "r", errors="replace") as f:
            return f.read()

    def out_lines(self):
        return [line for line in self.out().splitlines() if line]

    def alive(self):
        return self.popen.poll() is None

    def wait_ready(self, marker, seconds):
        def ready():
            if marker in self.err():
                return True
            if not self.alive():
                raise BedError(f"{self.tag} on {self.host.name} ended (exit "
                               f"{self.popen.returncode}): {self.err().strip()[-300:]}")
            return False
        wait_until(ready, seconds, f"{self.tag} on {self.host.name} to say '{marker}'")

    def interrupt(self):
        """Asks the process to end as on Ctrl-C; one driven over standard input gets its end."""
        if not self.alive():
            return
        if self.popen.stdin:
            try:
                self.popen.stdin.close()
            except OSError:
                pass  # it has gone meanwhile
        else:
            os.kill(self.pid, signal.SIGINT)

    def wait_exit(self, seconds):
        """The exit code, or None when the process is still running after `seconds`."""
        try:
            return self.popen.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    # A process driven over standard input, one answer line per command.
    def ask(self, command, seconds=3):
        self.popen.stdin.write((command + "\n").encode())
        self.popen.stdin.flush()
        self._asked += 1

        def answered():
            lines = self.out_lines()
            if len(lines) >= self._asked:
                return lines[self._asked - 1]
            if not self.alive():
                raise BedError(f"{self.tag} on {self.host.name} ended: {self.err().strip()[-300:]}")
            return None
        return wait_until(answered, seconds, f"{self.tag} on {self.host.name} to answer '{command}'")

    # What the kernel says about the process.
    def descriptors(self):
        return sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int)

    def threads(self):
        """{thread id: name}; only the process's own threads (the wrapper exec'ed into it)."""
        found = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    found[int(tid)] = f.read().strip()
            except FileNotFoundError:
                pass  # ended meanwhile
        return found

    def cpu_seconds(self, tid):
        with open(f"/proc/{self.pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime, stime


class Bed:
    def __init__(self, count, workdir):
        if not 2 <= count <= MAX_HOSTS:
            raise BedError(f"--hosts {count}: the bed holds 2 to {MAX_HOSTS} hosts")
        width = max(2, len(str(count)))
        self.hosts = [Host(i, width) for i in range(1, count + 1)]
        self.workdir = workdir
        self.namespaces = []  # created, by name
        self.bridge = None
        self.procs = []

    def start(self, host, argv, tag, stdin=False):
        p = Proc(self, host, argv, tag, stdin)
        self.procs.append(p)
        return p

    def build(self):
        # The bed's own namespace: only its loopback until now. IPv6 off everywhere in the bed,
        # so that everything the bed can send is IPv4 with a 10.77.0.x address, but for the IPv6
        # scenario, which turns it on with the bed's addresses alone (ipv6()).
        run(["ip", "link", "set", "lo", "up"])
        disable_ipv6()
        run(["ip", "link", "add", BRIDGE, "type", "bridge", "mcast_snooping", "0",
             "stp_state", "0", "forward_delay", "0"])
        self.bridge = BRIDGE
        run(["ip", "link", "set", BRIDGE, "up"])
        for h in self.hosts:
            # Recorded first: a batch that stops halfway leaves no name unremoved.
            self.namespaces.append(h.name)
        run(["ip", "-batch", "-"], input="".join(f"netns add {h.name}\n" for h in self.hosts),
            timeout=60)
        batch = []
        for h in self.hosts:
            batch += [f"link add {h.peer} type veth peer name e0 netns {h.name}",
                      f"link set {h.peer} master {BRIDGE}", f"link set {h.peer} up"]
        run(["ip", "-batch", "-"], input="\n".join(batch) + "\n", timeout=60)
        # Receive coalescing (GRO) on both ends of every veth, as on a real host's NIC.
        run(["sh", "-c", 'for v in "$@"; do ethtool -K "$v" gro on || exit 1; done', "sh"]
            + [h.peer for h in self.hosts], timeout=60)
        setups = []
        for h in self.hosts:
            script = ("for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6;"
                      " done 2>/dev/null; ethtool -K e0 gro on || exit 1; exec ip -batch -")
            setups.append((h, subprocess.Popen(
                ["ip", "netns", "exec", h.name, "sh", "-c", script], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        failures = []
        for h, p in setups:
            try:
                _, err = p.communicate(host_batch_for(h), timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate(timeout=5)
                err = "no answer within 20 s"
            if p.returncode != 0:
                failures.append(f"setting up {h.name}: {err.strip()}")
        if failures:
            raise BedError("; ".join(failures[:3]))
        if self.snooping() != 0:
            raise BedError(f"{BRIDGE} kept multicast snooping on: hosts would miss datagrams")

    def ipv6(self, hosts, on):
        """IPv6 on the bridge and on `hosts` (their e0) with the bed's addresses alone, or off
        again. Each link is down while IPv6 comes on, so that the kernel makes no address of its
        own on it."""
        if on:
            run(["sh", "-ec", f"ip link set {BRIDGE} down; "
                 f"echo 0 > /proc/sys/net/ipv6/conf/{BRIDGE}/disable_ipv6; "
                 f"ip link set {BRIDGE} addrgenmode none; "
                 f"ip addr add {LINK6}0/64 dev {BRIDGE} nodad; ip link set {BRIDGE} up"])
        else:
            with open(f"/proc/sys/net/ipv6/conf/{BRIDGE}/disable_ipv6", "w") as f:
                f.write("1")
        for h in hosts:
            script = (f"ip link set e0 down; echo 0 > /proc/sys/net/ipv6/conf/e0/disable_ipv6; "
                      f"ip link set e0 addrgenmode none; "
                      f"ip addr add {h.address6}/64 dev e0 nodad; "
                      f"ip addr add {h.link6}/64 dev e0 nodad; ip link set e0 up; "
                      # The link's down took the host's IPv4 multicast route.
                      f"ip route replace 224.0.0.0/4 dev e0" if on else
                      "echo 1 > /proc/sys/net/ipv6/conf/e0/disable_ipv6")
            run(["ip", "netns", "exec", h.name, "sh", "-ec", script])

    def mdb(self):
        """The bridge's multicast database: [{"port": "v02", "grp": "ff15::77:1", ...}]."""
        shown = json.loads(run(["bridge", "-j", "mdb", "show", "dev", BRIDGE]).stdout or "[]")
        return [entry for part in shown for entry in part.get("mdb", [])]

    def snooping(self):
        info = json.loads(run(["ip", "-d", "-j", "link", "show", BRIDGE]).stdout)[0]
        return info["linkinfo"]["info_data"].get("mcast_snooping")

    def describe(self):
        """The bed as built, read back from the kernel (call it while the bed stands)."""
        return (f"{len(self.hosts)} hosts on bridge {BRIDGE} (multicast snooping "
                f"{'off' if self.snooping() == 0 else 'ON'}), {SUBNET}.0/24, "
                f"route 224.0.0.0/4 on each host's e0")

    def links(self, host=None):
        """Link names of the bed's own namespace, or of a host's."""
        argv = ["ip"] + (["-n", host.name] if host else []) + ["-j", "link", "show"]
        return [link["ifname"] for link in json.loads(run(argv).stdout)]

    def igmp_groups(self, host, device="e0"):
        """The groups that `host` is a member of on `device`, as /proc/net/igmp lists them."""
        text = run(["ip", "netns", "exec", host.name, "cat", "/proc/net/igmp"]).stdout
        groups, current = set(), None
        for line in text.splitlines()[1:]:
            if not line.startswith("\t"):
                current = line.split()[1] if len(line.split()) > 1 else None
            elif current == device:
                groups.add(line.split()[0])
        return groups

    def udp_queued(self, host, port):
        """Bytes waiting to be read in the host's UDP sockets on `port` (/proc/net/udp)."""
        text = run(["ip", "netns", "exec", host.name, "cat", "/proc/net/udp"]).stdout
        queued = 0
        for line in text.splitlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == int(port):
                queued += int(fields[4].split(":")[1], 16)
        return queued

    def udp_counters(self, host):
        """The host's UDP counters (/proc/net/snmp), to explain a loss."""
        text = run(["ip", "netns", "exec", host.name, "cat", "/proc/net/snmp"]).stdout
        rows = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")]
        return dict(zip(rows[0], map(int, rows[1]))) if len(rows) == 2 else {}

    def teardown(self):
        """Stops every process started and removes every namespace and link created, by id."""
        for p in self.procs:
            p.interrupt()
        end = time.monotonic() + 3
        for p in self.procs:
            if p.wait_exit(max(0.0, end - time.monotonic())) is None:
                p.popen.kill()
                p.wait_exit(3)
        left = []
        for name in reversed(self.namespaces):
            if not os.path.exists(f"/run/netns/{name}"):
                continue  # its creation failed
            if run(["ip", "netns", "del", name], check=False).returncode != 0:
                left.append(name)
        self.namespaces = left
        if self.bridge and run(["ip", "link", "del", self.bridge], check=False).returncode == 0:
            self.bridge = None
        return [p.pid for p in self.procs if p.alive()], left, self.links_left()

    def links_left(self, seconds=5):
        """The links of the bed's own namespace other than lo, once they are gone or after
        `seconds`: the kernel dismantles a removed namespace's veths a little later."""
        end = time.monotonic() + seconds
        while True:
            try:
                links = [n for n in self.links() if n != "lo"]
            except BedError as e:
                return [f"unknown ({e})"]
            if not links or time.monotonic() >= end:
                return links
            time.sleep(0.05)


def host_batch_for(host):
    return "\n".join(["link set lo up", f"addr add {host.address}/24 dev e0", "link set e0 up",
                      "route add 224.0.0.0/4 dev e0"]) + "\n"


def disable_ipv6():
    for f in ("all", "default"):
        try:
            with open(f"/proc/sys/net/ipv6/conf/{f}/disable_ipv6", "w") as w:
                w.write("1")
        except OSError:
            pass  # no IPv6 in this kernel: nothing to turn off
