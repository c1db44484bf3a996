"""The scenarios that the bed runs with mcast on its hosts. Each one records its failures as
sentences in its Outcome, fills the hosts' table cells, and stops what it started."""
import json
import os
import re
import shutil
import sys
import time

import verdicts
from bed import BedError, group_hex, run, wait_until
from containment import Capture

RCVBUF = "63488"  # the largest receive buffer the component takes
SENDER = 0  # index of the host that sends in every scenario


class Outcome:
    def __init__(self, name):
        self.name = name
        self.failures = []
        self.details = []
        self.seconds = 0.0

    def check(self, condition, sentence):
        if not condition:
            self.failures.append(sentence)
        return condition


class Options:
    def __init__(self, mcast, member, count, rate, probes, interval_ms, window):
        self.mcast, self.member = mcast, member
        self.count, self.rate = count, rate
        self.probes, self.interval_ms = probes, interval_ms
        self.window = window  # seconds over which a fault's CPU use is measured


def endpoint(group, port, host):
    return ["-g", group, "-p", port, "-i", host.address]


def ready_all(procs, marker, seconds):
    end = time.monotonic() + seconds
    for p in procs:
        p.wait_ready(marker, max(0.1, end - time.monotonic()))


def stop(procs, seconds=3):
    for p in procs:
        p.interrupt()
    end = time.monotonic() + seconds
    for p in procs:
        p.wait_exit(max(0.0, end - time.monotonic()))


def in_user_namespace():
    with open("/proc/self/uid_map") as f:
        return f.read().split() != ["0", "0", "4294967295"]


def ended_well(procs, seconds=3):
    """Stops what is left of `procs`; failure sentences for those that did not end with 0."""
    stop(procs, seconds)
    failures = []
    for p in procs:
        rc = p.popen.poll()
        if rc is None:
            failures.append(f"{p.tag} on {p.host.name} did not end within {seconds} s of its stop")
        elif rc != 0:
            failures.append(f"{p.tag} on {p.host.name} ended with {rc}: "
                            f"{p.err().strip()[-400:] or 'nothing on stderr'}")
    return failures


def json_lines(proc):
    records = []
    for line in proc.out_lines():
        try:
            records.append(json.loads(line))
        except ValueError:
            pass  # a line for people
    return records


def deliver(bed, o, out):
    """One paced sender; every host listens for the count and must get all of it in order."""
    group, port = "239.193.77.1", "17701"
    sender = bed.hosts[SENDER]
    sender.roles.append("sender")
    listeners = [bed.start(h, [o.mcast, "listen", *endpoint(group, port, h), "--count",
                               str(o.count), "--seconds", str(int(o.count / o.rate + 60)),
                               "--json", "--rcvbuf", RCVBUF], f"deliver-{h.name}")
                 for h in bed.hosts]
    ready_all(listeners, "listening on", 10 + 0.1 * len(bed.hosts))
    # Inside the bed everything runs as the bed's root: this capture keeps its user. In a user
    # namespace tcpdump can change to no user at all, and the control is left out.
    control = (Capture(sender.peer, os.path.join(bed.workdir, "control.txt"),
                       o.count / o.rate + 60, keep_user=True)
               if shutil.which("tcpdump") and not in_user_namespace() else None)
    try:
        send = bed.start(sender, [o.mcast, "send", *endpoint(group, port, sender), "--seq",
                                  "--repeat", str(o.count), "--rate", str(o.rate), "testbed"],
                         "deliver-send")
        rc = send.wait_exit(o.count / o.rate + 15)
        if rc is None:
            raise BedError(f"mcast send of {o.count} datagrams did not end in time")
        out.check(rc == 0, f"mcast send ended with {rc}: {send.err().strip()}")
        if control:
            unicast(bed, sender, bed.hosts[SENDER + 1])
        end = time.monotonic() + 10
        for p in listeners:
            p.wait_exit(max(0.0, end - time.monotonic()))
        stop(listeners)  # their leaves are the control's IGMP
    finally:
        seen, dropped, lines = control.stop() if control else (None, 0, [])
    for h, p in zip(bed.hosts, listeners):
        h.cells["deliver"], failures = verdicts.delivery(json_lines(p), sender.address, port,
                                                         o.count)
        if failures:
            udp = bed.udp_counters(h)
            out.failures += [f"{h.name}: {f}" for f in failures]
            out.details.append(f"{h.name}: kernel RcvbufErrors {udp.get('RcvbufErrors', '?')}, "
                               f"mcast listen's exit {p.popen.returncode}")
    # The filter that finds nothing on the machine's interfaces must find each kind of the
    # bed's traffic here.
    counts = verdicts.kinds(lines)
    if control:
        out.failures += verdicts.control(counts, o.count, sender.peer)
    out.details.append(f"{o.count} datagrams at {o.rate:g}/s from {sender.name}; " + (
        f"the containment filter matched {seen} packets on {sender.peer}, its bridge port "
        f"({verdicts.control_text(counts)}; {dropped} dropped by the kernel)" if control else
        "no control capture (no tcpdump, or a user namespace)"))
    return seen


# One datagram from `source` to `target`'s address, after `source` forgot `target`'s hardware
# address: ARP, the datagram and the port-unreachable answer are unicast traffic of the bed.
UNICAST = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
           "s.bind((sys.argv[1], 0)); s.sendto(b'testbed unicast', (sys.argv[2], 9))")


def unicast(bed, source, target):
    run(["ip", "-n", source.name, "neigh", "flush", "dev", "e0"])
    run(["ip", "netns", "exec", source.name, sys.executable, "-c", UNICAST, source.address,
         target.address])


def ping(bed, o, out):
    """mcast ping from the sender's host; mcast echo on every other host answers each probe."""
    group, port = "239.193.77.2", "17702"
    pinger, responders = bed.hosts[SENDER], bed.hosts[SENDER + 1:]
    pinger.roles.append("pinger")
    pinger.cells["ping"] = "-"
    # Every answer goes to the whole group: the pinger and each echo get one from every
    # responder at nearly the same moment, so all of them take the largest receive buffer.
    echoes = [bed.start(h, [o.mcast, "echo", *endpoint(group, port, h), "--rcvbuf", RCVBUF],
                        f"echo-{h.name}")
              for h in responders]
    ready_all(echoes, "answering on", 10 + 0.1 * len(bed.hosts))
    seconds = o.probes * o.interval_ms / 1000 + 20
    p = bed.start(pinger, [o.mcast, "ping", *endpoint(group, port, pinger), "--rcvbuf", RCVBUF,
                           "--count", str(o.probes), "--interval", str(o.interval_ms), "--json"],
                  "ping")
    rc = p.wait_exit(seconds)
    if rc is None:
        raise BedError(f"mcast ping did not end within {seconds:g} s")
    out.check(rc == 0, f"mcast ping ended with {rc}: {p.err().strip()[-300:]}")
    if rc != 0:
        udp = bed.udp_counters(pinger)
        out.details.append(f"{pinger.name}'s UDP counters: RcvbufErrors "
                           f"{udp.get('RcvbufErrors', '?')}, InErrors {udp.get('InErrors', '?')}")
    stop(echoes)
    by_address = {h.address: h for h in responders}
    ping_json_results(p, by_address, o, out)
    for h, e in zip(responders, echoes):
        answered = re.findall(r"^answered (\d+) datagrams?$", e.err(), re.M)
        n = int(answered[-1]) if answered else None
        out.check(n == o.probes, f"{h.name}: mcast echo answered {n} datagrams, not {o.probes}")


def ping_json_results(p, by_address, o, out):
    records = json_lines(p)
    summaries = {r["from"].split(":")[0]: r for r in records if r.get("type") == "responder"}
    groups = [r for r in records if r.get("type") == "group"]
    dups = sum(1 for r in records if r.get("type") == "reply" and r.get("dup"))
    for address, h in by_address.items():
        r = summaries.get(address)
        if not r:
            h.cells["ping"] = "no answer"
            out.failures.append(f"{h.name}: no responder summary from {address}")
            continue
        h.cells["ping"] = f"{r['received']}/{r['sent']}  {r['median_ms']:.3f} ms"
        out.check(r["sent"] == o.probes and r["received"] == o.probes,
                  f"{h.name}: answered {r['received']} of {r['sent']} probes")
        out.check(str(r.get("responder", "")).startswith(h.name + "/"),
                  f"{h.name}: answers as {r.get('responder')!r}")
    strangers = sorted(set(summaries) - set(by_address))
    out.check(not strangers, f"answers from {strangers}, which are no responders")
    if out.check(len(groups) == 1, f"{len(groups)} group summaries, not one"):
        g = groups[0]
        out.check(g.get("responders") == len(by_address) and g.get("sent") == o.probes and
                  g.get("received") == o.probes * len(by_address),
                  f"group summary {json.dumps(g)}")
        out.details.append(f"{o.probes} probes, {g.get('responders')} responders, "
                           f"{g.get('received')} answers, {dups} duplicates")


def paced_sender(bed, o, group, port, tag, seconds=120):
    """A sender that goes on for the whole scenario (stopped at its end, bounded anyway)."""
    h = bed.hosts[SENDER]
    rate = 200
    return bed.start(h, [o.mcast, "send", *endpoint(group, port, h), "--seq", "--repeat",
                         str(rate * seconds), "--rate", str(rate), tag], f"{tag}-send")


def note(host, text):
    host.cells["note"] = "; ".join(filter(None, [host.cells.get("note"), text]))


def member_count(m):
    answer = m.ask("count")
    if not answer.startswith("received "):
        raise BedError(f"testbed_member: {answer!r}")
    return int(answer.split()[1])


def leave(bed, o, out):
    """A host that closes leaves: nothing more arrives and its membership is gone."""
    group, port = "239.193.77.4", "17704"
    word = group_hex(group)
    leaver, control = bed.hosts[SENDER + 1], bed.hosts[SENDER + 2 if len(bed.hosts) > 2 else 0]
    leaver.roles.append("leaves the group")
    started = []
    try:
        sender = paced_sender(bed, o, group, port, "leave")
        started.append(sender)
        ctl = bed.start(control, [o.mcast, "listen", *endpoint(group, port, control), "--json",
                                  "--seconds", "60"], "leave-control")
        started.append(ctl)
        ctl.wait_ready("listening on", 10)

        # mcast listen ends by its Ctrl-C, which closes the component.
        lis = bed.start(leaver, [o.mcast, "listen", *endpoint(group, port, leaver), "--json",
                                 "--seconds", "60"], "leave-listen")
        started.append(lis)
        lis.wait_ready("listening on", 10)
        wait_until(lambda: word in bed.igmp_groups(leaver), 3, f"{group} in {leaver.name}'s igmp")
        wait_until(lambda: lis.out_lines(), 5, f"first datagrams on {leaver.name}")
        t0 = time.monotonic()
        lis.interrupt()
        rc = lis.wait_exit(3)
        closed = time.monotonic() - t0
        out.check(rc == 0, f"mcast listen on {leaver.name} ended with {rc} after its Ctrl-C")
        gone = try_until(lambda: word not in bed.igmp_groups(leaver), 2)
        out.check(gone, f"{leaver.name} still lists {group} in /proc/net/igmp after mcast ended")
        out.details.append(f"mcast listen on {leaver.name}: {len(lis.out_lines())} datagrams, "
                           f"closed and ended {closed:.2f} s after its Ctrl-C, membership "
                           f"{'gone' if gone else 'STILL THERE'}")

        # A component that closes while its process goes on.
        m = bed.start(leaver, [o.member, group, port, leaver.address], "leave-member", stdin=True)
        started.append(m)
        out.check(m.ask("open") == "open", f"the member on {leaver.name} did not open")
        wait_until(lambda: word in bed.igmp_groups(leaver), 3, f"{group} in {leaver.name}'s igmp")
        wait_until(lambda: member_count(m) > 0, 5, f"first datagrams at the member")
        out.check(m.ask("close") == "closed", "the member did not close")
        gone = try_until(lambda: word not in bed.igmp_groups(leaver), 2)
        out.check(gone, f"{leaver.name} still lists {group} in /proc/net/igmp after the close")
        at_close, control_at_close = member_count(m), len(ctl.out_lines())
        time.sleep(1.0)
        after, control_after = member_count(m), len(ctl.out_lines())
        out.check(after == at_close, f"the closed member got {after - at_close} more datagrams")
        out.check(control_after > control_at_close,
                  f"{control.name} got nothing in the second after the close: the test shows "
                  f"nothing")
        out.details.append(f"member on {leaver.name}: {at_close} datagrams, then closed: "
                           f"{after - at_close} in the next second while {control.name} got "
                           f"{control_after - control_at_close}; membership "
                           f"{'gone' if gone else 'STILL THERE'}")
        note(leaver, "left: igmp " + ("gone" if gone else "KEPT"))
    finally:
        stop(started)


def try_until(condition, seconds):
    try:
        return wait_until(condition, seconds, "")
    except BedError:
        return False


def drained(bed, host, port, progress, seconds=10):
    """Waits until nothing waits in the host's sockets on `port` and `progress()` has stopped
    changing, which a host cut off reaches once it has handed on what came before; False when
    it does not within `seconds` (datagrams still come)."""
    seen = [None]

    def still():
        now = progress()
        steady, seen[0] = now == seen[0], now
        return steady and bed.udp_queued(host, port) == 0
    try:
        return wait_until(still, seconds, "", poll=0.1)
    except BedError:
        return False


def receive_threads(p):
    tids = [tid for tid, name in p.threads().items() if name == "skylark-recv"]
    if len(tids) != 1:
        raise BedError(f"{p.tag}: {len(tids)} receive threads, not one")
    return tids[0]


def faults(bed, o, out):
    """Link down and up, address removed and restored, veth deleted, all while open."""
    group, port = "239.193.77.3", "17703"
    h = bed.hosts[-1]
    h.roles.append("link faults")
    started = []
    try:
        started.append(paced_sender(bed, o, group, port, "faults"))
        lis = bed.start(h, [o.mcast, "listen", *endpoint(group, port, h), "--json", "--seconds",
                            "120"], "faults-listen")
        started.append(lis)
        m = bed.start(h, [o.member, group, port, h.address], "faults-member", stdin=True)
        started.append(m)
        lis.wait_ready("listening on", 10)
        member_count(m)  # started: what it holds before the open is its baseline
        descriptors_before = m.descriptors()
        out.check(m.ask("open") == "open", f"the member on {h.name} did not open")
        descriptors_open = m.descriptors()

        def progress():
            return len(lis.out_lines()), member_count(m)

        def resumed(before):
            now = progress()
            return now[0] > before[0] and now[1] > before[1]

        wait_until(lambda: resumed((0, 0)), 5, f"first datagrams on {h.name}")
        # (fault, the commands that undo it, whether it cuts the host off: without its address
        # the host still gets the group's datagrams, as the kernel delivers them to a member
        # device whatever its addresses)
        steps = [
            ("link down", ["ip", "-n", h.name, "link", "set", "e0", "down"],
             [["ip", "-n", h.name, "link", "set", "e0", "up"]], True),
            ("address removed", ["ip", "-n", h.name, "addr", "del", f"{h.address}/24", "dev", "e0"],
             # Removing the last address flushes the device's routes: the restore puts the
             # host's multicast route back too.
             [["ip", "-n", h.name, "addr", "add", f"{h.address}/24", "dev", "e0"],
              ["ip", "-n", h.name, "route", "replace", "224.0.0.0/4", "dev", "e0"]], False),
            ("veth deleted", ["ip", "link", "del", h.peer], None, True),
        ]
        for name, fault, restore, cuts_off in steps:
            threads = {p: receive_threads(p) for p in (lis, m)}
            start = {p: p.cpu_seconds(t) for p, t in threads.items()}
            t0 = time.monotonic()
            run(fault)
            # What reached the host before the fault is read and told first, however long a
            # loaded machine takes for it: from then on a host cut off gets nothing.
            if cuts_off:
                drained(bed, h, port, progress)
            during = progress()
            time.sleep(max(0.0, o.window - (time.monotonic() - t0)))
            elapsed = time.monotonic() - t0
            cpu = {p: 100 * (p.cpu_seconds(t) - start[p]) / elapsed for p, t in threads.items()}
            during = [b - a for a, b in zip(during, progress())]
            alive = lis.alive() and m.alive()
            out.check(alive, f"{name}: mcast listen {'alive' if lis.alive() else 'ENDED'}, "
                             f"member {'alive' if m.alive() else 'ENDED'}")
            # A thread that spins on a failing socket takes a whole CPU. Cut off, a thread has
            # nothing to do, so a few percent already tells; where the group's datagrams still
            # arrive, the thread's CPU is its reading of them, several percent under a sanitizer
            # on a loaded machine.
            limit = 5 if cuts_off else 20
            for p, percent in cpu.items():
                out.check(percent < limit,
                          f"{name}: receive thread of {p.tag} at {percent:.1f}% CPU")
            # A fault that lets datagrams through tests nothing: the host must be cut off.
            out.check(not cuts_off or during == [0, 0],
                      f"{name}: {during[0]} and {during[1]} datagrams arrived meanwhile")
            line = (f"{name:16} alive {'yes' if alive else 'NO'}; receive threads' CPU over "
                    f"{elapsed:.1f} s: listen {cpu[lis]:.1f}%, member {cpu[m]:.1f}%; arrived "
                    f"meanwhile {during[0]} and {during[1]}")
            if restore:
                for command in restore:
                    run(command)
                before, t0 = progress(), time.monotonic()
                back = try_until(lambda: resumed(before), 5)
                out.check(back, f"{name}: reception did not resume within 5 s of the restore")
                line += (f"; resumed {(time.monotonic() - t0) * 1000:.0f} ms after the restore"
                         if back else "; reception DID NOT resume")
            out.details.append(line)

        t0 = time.monotonic()
        out.check(m.ask("close", 2) == "closed", "the member did not close")
        member_close = time.monotonic() - t0
        descriptors_after = m.descriptors()
        out.check(descriptors_after == descriptors_before,
                  f"the member holds descriptors {descriptors_after} after the close, "
                  f"{descriptors_before} before the open")
        left = [name for name in m.threads().values() if name == "skylark-recv"]
        out.check(not left, "the member's receive thread is still there after the close")
        t0 = time.monotonic()
        lis.interrupt()
        rc = lis.wait_exit(2)
        listen_close = time.monotonic() - t0
        out.check(rc == 0, f"mcast listen ended with {rc} after its Ctrl-C: "
                           f"{lis.err().strip()[-300:]}")
        out.details.append(
            f"close after the veth was gone: member {member_close * 1000:.0f} ms, descriptors "
            f"{len(descriptors_before)} before the open, {len(descriptors_open)} open, "
            f"{len(descriptors_after)} after the close, receive thread "
            f"{'still there' if left else 'gone'}; mcast listen closed and ended "
            f"{listen_close * 1000:.0f} ms after its Ctrl-C (exit {rc})")
        note(h, "faults: " + ("ok" if not out.failures else "FAILED"))
    finally:
        stop(started)
