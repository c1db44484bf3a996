"""The IPv6 scenario: a bridge that snoops MLD (MLDv2, the bridge its own querier), one sender on
its unique local address, and hosts that each listen to a group of their own with mcast
listen -g GROUP: one on its unique local address, one on its link-local address with its zone.
Each host's bridge port must carry exactly its group's datagrams, and each listener must get
them all; its MLDv2 reports must join the group at the open and leave it at the close, and the
bridge's multicast database (bridge mdb) must follow both.

Its negative controls: one more host joins both groups, so its port carries both and the
check of exactly one group must fail on it; and the reports of a host captured before its close
must fail the check of its leave. A check that passed either could not tell.
"""
import os
import shutil
import socket
import time

import verdicts
from bed import BRIDGE, LINK6, BedError, run, wait_until
from containment import Capture
from scenarios import in_user_namespace, json_lines, ready_all, stop
from ssm import Reports

GROUPS = ("ff15::77:1", "ff15::77:2")
CANARY = "ff15::77:ff"  # a group that no host joins
PORT, PROBE_PORT = "17707", "17708"
HOSTS = 4  # the sender, a listener for each group, and the control


def snooping(on):
    # The bridge as the querier, which counts only once its first query's response time has
    # passed: a second instead of ten, set before the querier comes on, which starts that time.
    if on:
        run(["ip", "link", "set", BRIDGE, "type", "bridge", "mcast_snooping", "1",
             "mcast_querier", "0", "mcast_query_response_interval", "100",
             "mcast_mld_version", "2"])
        run(["ip", "link", "set", BRIDGE, "type", "bridge", "mcast_querier", "1"])
    else:
        run(["ip", "link", "set", BRIDGE, "type", "bridge", "mcast_snooping", "0",
             "mcast_query_response_interval", "1000"])


def snooping_in_place(capture, group, seconds=15):
    """Waits until the bridge forwards `group` to the captured port and no longer floods a group
    that no host joined (CANARY): until its querier counts and the port's membership is in its
    database. Rounds of two datagrams from the bridge itself, to the canary and then to `group`,
    each round's pair with a length of its own: a round whose second came without its first
    shows it. The number of rounds it took."""
    index = socket.if_nametoindex(BRIDGE)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        s.bind((LINK6 + "0", 0, 0, index))
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 1)
        end, rounds = time.monotonic() + seconds, 0
        while True:
            rounds += 1
            size = 100 + rounds
            s.sendto(b"c" * size, (CANARY, int(PROBE_PORT), 0, index))
            s.sendto(b"m" * size, (group, int(PROBE_PORT), 0, index))
            time.sleep(0.05)
            came = verdicts.group_datagrams(capture.lines(), LINK6 + "0", PROBE_PORT)
            flooded = {length for g, length in came if g == CANARY}
            if any(g == group and length not in flooded for g, length in came):
                return rounds
            if time.monotonic() > end:
                raise BedError(f"the bridge did not snoop MLD within {seconds} s: the last of "
                               f"{rounds} rounds to {CANARY} and {group} came as {came[-2:]}")
    finally:
        s.close()


def mld(bed, o, out):
    if len(bed.hosts) < HOSTS:
        out.details.append(f"left out: it needs {HOSTS} hosts")
        return
    if not shutil.which("tcpdump") or in_user_namespace():
        out.failures.append("tcpdump cannot capture here (not installed, or a user namespace): "
                            "the bridge ports and the reports cannot be checked")
        return
    sender, first, second, control = bed.hosts[:HOSTS]
    sender.roles.append("mld sender")
    count, rate = min(o.count, 300), o.rate
    seconds = 2 * count / rate + 60
    hosts = bed.hosts[:HOSTS]
    started, captures, watch = [], {}, None
    bed.ipv6(hosts, True)
    snooping(True)
    try:
        # What each port carries: the group datagrams that the bridge forwards to the host, and
        # the host's own MLDv2 reports.
        for h in (first, second, control):
            captures[h.name] = Reports(bed, h, seconds, f"ip6 and (udp or ip6[6] == 0)", "mld")
        # The containment filter where the bed's IPv6 traffic enters the bridge.
        watch = Capture(sender.peer, os.path.join(bed.workdir, "mld-control.txt"), seconds,
                        keep_user=True)
        joins = [(first, GROUPS[0], first.address6, "listen"),
                 (second, GROUPS[1], f"{second.link6}%e0", "listen"),
                 (control, GROUPS[0], control.address6, "listen-1"),
                 (control, GROUPS[1], f"{control.link6}%e0", "listen-2")]
        listeners = {}
        for h, group, address, tag in joins:
            h.roles.append(f"joins {group}")
            listeners[(h.name, group)] = bed.start(
                h, [o.mcast, "listen", "-g", group, "-p", PORT, "-i", address, "--json",
                    "--seconds", str(int(seconds))], f"mld-{tag}-{h.name}")
        started += listeners.values()
        ready_all(listeners.values(), "listening on", 10)
        rounds = snooping_in_place(captures[first.name], GROUPS[0])
        snooping_in_place(captures[second.name], GROUPS[1])
        entries = bed.mdb()
        for group, ports in ((GROUPS[0], [first.peer, control.peer]),
                             (GROUPS[1], [second.peer, control.peer])):
            held = verdicts.mdb_ports(entries, group)
            out.check(held == sorted(ports), f"bridge mdb holds {group} on {held}, not {ports}")

        senders = [bed.start(sender, [o.mcast, "send", "-g", group, "-p", PORT, "-i",
                                      sender.address6, "--seq", "--repeat", str(count), "--rate",
                                      str(rate), f"to {group}"], f"mld-send-{n}")
                   for n, group in enumerate(GROUPS, 1)]
        started += senders
        for s in senders:
            rc = s.wait_exit(count / rate + 15)
            out.check(rc == 0, f"{s.tag} ended with {rc}: {s.err().strip()[-300:]}")

        def delivered():
            return all(len(json_lines(p)) >= count for p in listeners.values())
        try:
            wait_until(delivered, 10, "the listeners' datagrams")
        except BedError as e:
            out.failures.append(str(e))

        # The close: a leave on the wire, and the bridge forgets the port, but not the control's.
        before_close = {h.name: captures[h.name].lines() for h in (first, second)}
        stop([listeners[(first.name, GROUPS[0])], listeners[(second.name, GROUPS[1])]])
        for h, group in ((first, GROUPS[0]), (second, GROUPS[1])):
            try:
                wait_until(lambda: h.peer not in verdicts.mdb_ports(bed.mdb(), group), 5,
                           f"bridge mdb to forget {group} on {h.peer}")
            except BedError as e:
                out.failures.append(str(e))
            kept = verdicts.mdb_ports(bed.mdb(), group)
            out.check(kept == [control.peer], f"after {h.name}'s close bridge mdb holds {group} "
                                              f"on {kept}, not on {control.peer} alone")
        stop(listeners.values())

        lines = {name: c.stop() for name, c in captures.items()}
        captures = {}
        seen, dropped, watched = watch.stop()
        watch = None
        for h, group in ((first, GROUPS[0]), (second, GROUPS[1])):
            cell, failures = verdicts.delivery(json_lines(listeners[(h.name, group)]),
                                               sender.address6, PORT, count)
            carried = verdicts.group_datagrams(lines[h.name], sender.address6, PORT)
            failures += [f"its port {h.peer}: {f}"
                         for f in verdicts.exactly(carried, group, count)]
            failures += verdicts.join_and_leave(lines[h.name], group, h.link6)
            h.cells["mld"] = f"{cell}, port {group} only" if not failures else cell
            out.failures += [f"{h.name}: {f}" for f in failures]
        # The controls, which the checks must fail.
        carried = verdicts.group_datagrams(lines[control.name], sender.address6, PORT)
        both = verdicts.exactly(carried, GROUPS[0], count)
        control.cells["mld"] = f"control: port {len(carried)} of both"
        out.check(both, f"{control.name}, joined to both groups, passed the check of exactly one "
                        "group on its port: the check cannot tell")
        for h, group in ((control, GROUPS[0]), (control, GROUPS[1])):
            cell, failures = verdicts.delivery(json_lines(listeners[(h.name, group)]),
                                               sender.address6, PORT, count)
            out.failures += [f"{h.name} ({group}): {f}" for f in failures]
        unleft = verdicts.join_and_leave(before_close[first.name], GROUPS[0], first.link6)
        out.check(unleft, f"{first.name}'s reports before its close passed the check of its "
                          "leave: the check cannot tell")
        counts = verdicts.kinds(watched)
        out.failures += verdicts.control6(counts, len(GROUPS) * count, sender.peer)
        out.details.append(
            f"{count} datagrams at {rate:g}/s from {sender.name} ({sender.address6}) to each of "
            f"{' and '.join(GROUPS)}; {first.name} ({first.address6}) and {second.name} "
            f"({second.link6}%e0) joined one each, {control.name} both (the control, which the "
            f"check of one group fails: {'; '.join(both[:1])}); snooping in place after "
            f"{rounds} canary rounds")
        for h, group in ((first, GROUPS[0]), (second, GROUPS[1])):
            records = verdicts.mld_records(lines[h.name], group, h.link6)
            out.details.append(f"{h.name}'s MLDv2 records for {group}: {records}")
        out.details.append(f"the containment filter matched {seen} packets on {sender.peer} "
                           f"({verdicts.control_text(counts, verdicts.KINDS6)}; {dropped} "
                           "dropped by the kernel)")
    finally:
        for c in captures.values():
            c.stop()
        if watch:
            watch.stop()
        stop(started)
        snooping(False)
        bed.ipv6(hosts, False)
