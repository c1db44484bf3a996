"""The bed's verdicts: plain functions over what the bed recorded (a capture's figures and
lines, a listener's records, the kernel's lists of namespaces and links). Each gives the
sentences of what failed, and none when it passed; they run nothing and touch nothing, so that
each can be fed a failure and shown to say so (verdicts_test.py).
"""
import ipaddress
import re

import bed

SUBNET = ipaddress.ip_network(f"{bed.SUBNET}.0/24")  # every bed address
GROUPS = ipaddress.ip_network("239.193.77.0/24")  # every group that the scenarios use
# The same for IPv6: the unique local and the link-local addresses, and the groups.
SUBNET6 = ipaddress.ip_network(f"{bed.SUBNET6}/64")
LINK6 = ipaddress.ip_network(f"{bed.LINK6}0/112")
GROUPS6 = ipaddress.ip_network("ff15::77:0/112")

# What the containment filter must match, each kind seen on a bridge port of the bed: by the
# IPv4 scenarios, and by the IPv6 one.
KINDS = ("group datagrams", "IGMP", "ARP", "unicast")
KINDS6 = ("IPv6 group datagrams", "MLD")


def word(failures):
    return "FAILED" if failures else "PASSED"


# Outside the bed: the capture on the machine's own interfaces.

def machine(captured, dropped):
    """The capture of the bed's addresses and groups on the machine's interfaces."""
    failures = []
    if captured:
        failures.append(f"{captured} packets with a bed address or group on the machine's own "
                        "interfaces")
    if dropped:
        failures.append(f"the capture lost {dropped} packets, so it cannot vouch for the run")
    return failures


def outside_exit(bed_exit, failures):
    """The outer part's exit code: the bed's own failure or interruption, else 1 when the
    machine's capture failed or the bed gave no exit code."""
    if bed_exit not in (0, None):
        return bed_exit
    return 1 if failures or bed_exit is None else 0


# Inside the bed: what it was made of.

def structure(own_namespace, machine_namespace, own_links, expected_links, machine_links,
              host_links):
    """The bed apart from the machine. `host_links` maps each host to the links it holds."""
    failures = []
    if own_namespace == machine_namespace:
        failures.append("the bed runs in the machine's own network namespace")
    if set(own_links) != set(expected_links):
        failures.append(f"the bed's namespace holds {sorted(set(own_links) ^ set(expected_links))} "
                        "unexpectedly")
    shared = sorted((set(own_links) & set(machine_links)) - {"lo"})
    if shared:
        failures.append(f"the bed's namespace holds the machine's {shared}")
    for host, links in host_links.items():
        if sorted(links) != ["e0", "lo"]:
            failures.append(f"{host} holds {links}, not just lo and e0")
    return failures


def teardown(procs_left, namespaces_left, links_left):
    """What the teardown left: process ids, namespace names, link names other than lo."""
    left = [f"{what} {items}" for what, items in (("processes", procs_left),
                                                  ("namespaces", namespaces_left),
                                                  ("links", links_left)) if items]
    return [f"the teardown left {', '.join(left)}"] if left else []


def inside_exit(outcomes, structure_failures, teardown_failures):
    """The bed's exit code: 1 when a scenario, the structure (None: never checked) or the
    teardown failed."""
    failed = any(o.failures for o in outcomes) or structure_failures is None or \
        structure_failures or teardown_failures
    return 1 if failed else 0


# The deliver scenario: one listener's records.

def sequence(record):
    text = record.get("text", "")
    if not text.startswith("#"):
        return None
    head = text[1:].split(" ", 1)[0]
    return int(head) if head.isdigit() else None


def delivery(records, sender, port, count):
    """(the table cell, failure sentences) for the records that one listener printed: every
    datagram #1..#count from `sender`:`port`, each once, in the order sent, and no other."""
    numbers, strangers = [], 0
    for r in records:
        if (r.get("from"), str(r.get("port"))) == (sender, str(port)):
            numbers.append(sequence(r))
        else:
            strangers += 1
    expected = list(range(1, count + 1))
    got, failures = len(numbers), []
    in_order = numbers == expected
    if not in_order:
        missing = sorted(set(expected) - set(numbers))
        if missing:
            failures.append(f"{got} of {count}, missing {missing[:8]}"
                            f"{'...' if len(missing) > 8 else ''}")
        else:
            at = next(i for i, (a, b) in enumerate(zip(numbers, expected)) if a != b)
            failures.append(f"{got} of {count}, out of order: #{numbers[at]} arrived in place "
                            f"{at + 1}")
    if strangers:
        failures.append(f"{strangers} datagrams from elsewhere")
    cell = f"{got}/{count}" + (" in order" if in_order else
                               " OUT OF ORDER" if got == count else "")
    return cell, failures


# The control: the containment filter on a bridge port of the bed, where the bed's traffic is.

IP_LINE = re.compile(r"\bIP (\d+\.\d+\.\d+\.\d+)(?:\.\d+)? > (\d+\.\d+\.\d+\.\d+)(?:\.\d+)?: (\S+)")
ARP_LINE = re.compile(r"\bARP, (?:Request who-has|Reply) (\d+\.\d+\.\d+\.\d+)")
# "IP6 fd00:77::1.17707 > ff15::77:1.17707: UDP, length 3": the addresses and their ports.
IP6_LINE = re.compile(r"\b([0-9a-f:]+:[0-9a-f]*)(?:\.(\d+))? > ([0-9a-f:]+:[0-9a-f]*)(?:\.(\d+))?: (.*)")


def bed6(address):
    a = ipaddress.ip_address(address)
    return a in SUBNET6 or a in LINK6


def kind(line):
    """Which of KINDS or KINDS6 a line of `tcpdump -n -q` shows, or None for anything else."""
    m = IP6_LINE.search(line) if "IP6 " in line else None
    if m:
        if "multicast listener" in m[5] and bed6(m[1]):
            return "MLD"
        if ipaddress.ip_address(m[3]) in GROUPS6 and bed6(m[1]):
            return "IPv6 group datagrams"
        return None
    m = IP_LINE.search(line)
    if m:
        source, destination = ipaddress.ip_address(m[1]), ipaddress.ip_address(m[2])
        if m[3].lower().startswith("igmp") and source in SUBNET:
            return "IGMP"
        if destination in GROUPS and source in SUBNET:
            return "group datagrams"
        if source in SUBNET and destination in SUBNET:
            return "unicast"
        return None
    m = ARP_LINE.search(line)
    return "ARP" if m and ipaddress.ip_address(m[1]) in SUBNET else None


def kinds(lines):
    """{kind: packets} for the lines of a capture."""
    counts = dict.fromkeys(KINDS + KINDS6, 0)
    for line in lines:
        k = kind(line)
        if k:
            counts[k] += 1
    return counts


def control(counts, datagrams, where):
    """The filter saw every kind of the bed's traffic on `where`: each datagram sent to a
    group, and IGMP, ARP and unicast between bed addresses."""
    failures = []
    if counts["group datagrams"] < datagrams:
        failures.append(f"the containment filter matched {counts['group datagrams']} of the "
                        f"{datagrams} group datagrams on {where}")
    for k in KINDS[1:]:
        if not counts[k]:
            failures.append(f"the containment filter matched no {k} on {where}, where the bed "
                            "sent some")
    return failures


def control6(counts, datagrams, where):
    """The same for the IPv6 scenario: each group datagram that it sent, and MLD."""
    failures = []
    if counts["IPv6 group datagrams"] < datagrams:
        failures.append(f"the containment filter matched {counts['IPv6 group datagrams']} of the "
                        f"{datagrams} IPv6 group datagrams on {where}")
    if not counts["MLD"]:
        failures.append(f"the containment filter matched no MLD on {where}, where the bed sent "
                        "some")
    return failures


def control_text(counts, kinds=KINDS):
    return ", ".join(f"{counts[k]} {k}" for k in kinds)


# The reason the bed cannot run here.

def skip_reason(attempts, root):
    """Why no namespaces can be made, from each attempt's (how it was tried, its error)."""
    tried = "; ".join(f"{how}: {error}" for how, error in attempts)
    needs = ("" if root else "; the bed needs root or unprivileged user namespaces, and veth "
             "and bridge links")
    return f"cannot make network namespaces here ({tried}){needs}"


# The source-specific scenario: what the hosts' IGMPv3 reports said on the wire.

RECORD = re.compile(r"\[gaddr ([\d.]+) (\w+)(?: \{([^}]*)\})?")
INCLUDES = ("is_in", "allow", "to_in")  # record types that ask for the sources listed


def records_of(lines, group, reporter):
    """The group records for `group` in tcpdump -vv lines of the IGMPv3 reports that
    `reporter` sent: (type, sources). A bridge floods every host's reports to every port."""
    found = []
    for line in lines:
        if "igmp v3 report" not in line or not line.strip().startswith(f"{reporter} > "):
            continue
        for address, kind, sources in RECORD.findall(line):
            if address == group:
                found.append((kind, (sources or "").split()))
    return found


def source_records(lines, group, source, reporter):
    """The reports of `reporter`, joined to `group` from `source` alone: at least one record
    that includes `source`, and none that asks for the group from any source (an exclude
    record)."""
    found = records_of(lines, group, reporter)
    failures = []
    if not any(kind in INCLUDES and source in sources for kind, sources in found):
        failures.append(f"no IGMPv3 record for {group} includes {source} "
                        f"(records: {found or 'none'})")
    excluding = [(kind, sources) for kind, sources in found if kind not in INCLUDES + ("block",)]
    if excluding:
        failures.append(f"IGMPv3 records ask for {group} from any source: {excluding}")
    return failures


# The IPv6 scenario: what a bridge port carried, what the host's MLDv2 reports said, and what
# the bridge's multicast database holds.

def group_datagrams(lines, source, port):
    """[(group, length)] of the datagrams from `source` to a group's `port`, in the order of a
    capture's lines (tcpdump -n, -q or -vv)."""
    found = []
    for line in lines:
        m = IP6_LINE.search(line)
        if m and m[1] == source and m[4] == str(port) and "UDP, length" in m[5]:
            found.append((m[3], int(m[5].rsplit("length ", 1)[1].split()[0])))
    return found


def exactly(datagrams, group, count):
    """A port that carried `count` datagrams to `group` and none to any other group."""
    failures = []
    own = sum(1 for g, _ in datagrams if g == group)
    if own != count:
        failures.append(f"{own} of the {count} datagrams to {group}")
    others = sorted({g for g, _ in datagrams if g != group})
    if others:
        failures.append(f"{len(datagrams) - own} datagrams to {', '.join(others)}, which it did "
                        "not join")
    return failures


RECORD6 = re.compile(r"\[gaddr ([0-9a-f:]+) (\w+)(?: \{([^}]*)\})?")


def mld_records(lines, group, reporter):
    """The group records for `group` in tcpdump -vv lines of the MLDv2 reports that `reporter`
    sent, in order: (type, sources)."""
    found = []
    for line in lines:
        m = IP6_LINE.search(line)
        if not m or m[1] != reporter or "multicast listener report v2" not in m[5]:
            continue
        for address, kind, sources in RECORD6.findall(m[5]):
            if address == group:
                found.append((kind, (sources or "").split()))
    return found


def join_and_leave(lines, group, reporter):
    """The reports of a host that joined `group` from any source and left it: a record that
    excludes no source (is_ex or to_ex with none), then one that includes none (to_in { }, the
    leave of MLDv2)."""
    found = mld_records(lines, group, reporter)
    joined = next((i for i, (kind, sources) in enumerate(found)
                   if kind in ("is_ex", "to_ex") and not sources), None)
    if joined is None:
        return [f"no MLDv2 record of {reporter} joins {group} from any source "
                f"(records: {found or 'none'})"]
    if not any(kind == "to_in" and not sources for kind, sources in found[joined + 1:]):
        return [f"no MLDv2 record of {reporter} leaves {group} after its join "
                f"(records: {found})"]
    return []


def mdb_ports(entries, group):
    """The bridge ports that the multicast database holds `group` on, sorted."""
    return sorted(e["port"] for e in entries if e.get("grp") == group)
