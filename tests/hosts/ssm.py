"""The source-specific scenario: a bridge that snoops IGMPv3, two senders on one group, and
hosts that each join the group from one of them (mcast listen -g SOURCE@GROUP). Each must get
exactly its source's datagrams, and its IGMPv3 reports on the wire must carry that source.

Its negative control: one more host joins the same group from any source. It gets both
senders' datagrams and reports no source, so the same two checks must fail on it; a check that
passes the control could not tell a source-specific join from an any-source one. On the same
bridge mcast ping counts loss from each responder's first reply, so the probes that go out
before the bridge has the pinger's membership lose nothing.
"""
import os
import select
import shutil
import subprocess
import time

import verdicts
from bed import BRIDGE, BedError, run
from scenarios import endpoint, in_user_namespace, json_lines, ready_all, stop

GROUP, PORT = "239.193.77.5", "17705"
PING_GROUP, PING_PORT = "239.193.77.6", "17706"
HOSTS = 5  # two senders, a receiver for each, and the control


def snooping(on):
    # The bridge as the querier too, so that it keeps the memberships that it learns, in the
    # version whose reports carry sources.
    run(["ip", "link", "set", BRIDGE, "type", "bridge", "mcast_snooping", "1" if on else "0"] +
        (["mcast_querier", "1", "mcast_igmp_version", "3"] if on else []))


class Reports:
    """tcpdump -vv on a host's bridge port, which prints each record of a report with its
    sources: of the host's IGMP, or of what `expression` takes."""

    def __init__(self, bed, host, seconds, expression=None, tag="ssm-igmp"):
        self.path = os.path.join(bed.workdir, f"{tag}-{host.name}.txt")
        self.out = open(self.path, "wb")
        self.popen = subprocess.Popen(
            ["timeout", "-s", "INT", str(int(seconds)), "tcpdump", "-i", host.peer, "-p", "-n",
             "-vv", "-l", "--immediate-mode", "-Z", "root",
             expression or f"igmp and src host {host.address}"],
            stdout=self.out, stderr=subprocess.PIPE, start_new_session=True)
        # tcpdump says on stderr that it listens, before it takes any packet.
        end, said = time.monotonic() + 10, b""
        while b"listening on" not in said:
            if time.monotonic() > end or self.popen.poll() is not None:
                self.popen.kill()
                self.popen.wait(timeout=5)
                raise BedError(f"tcpdump on {host.peer} did not start: {said.decode().strip()}")
            if select.select([self.popen.stderr], [], [], 0.1)[0]:
                said += os.read(self.popen.stderr.fileno(), 4096)

    def lines(self):
        """What it captured so far."""
        with open(self.path, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(2)  # SIGINT: tcpdump flushes and ends
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(timeout=5)
        self.out.close()
        return self.lines()


def ssm(bed, o, out):
    if len(bed.hosts) < HOSTS:
        out.details.append(f"left out: it needs {HOSTS} hosts")
        return
    if not shutil.which("tcpdump") or in_user_namespace():
        out.failures.append("tcpdump cannot capture here (not installed, or a user namespace): "
                            "the reports on the wire cannot be checked")
        return
    first, second, to_first, to_second, control = bed.hosts[:HOSTS]
    first.roles.append("ssm sender")
    second.roles.append("ssm sender")
    count, rate = min(o.count, 300), o.rate
    started, captures = [], {}
    snooping(True)
    try:
        for h in (to_first, to_second, control):
            captures[h.name] = Reports(bed, h, count / rate + 60)
        joins = [(to_first, f"{first.address}@{GROUP}"), (to_second, f"{second.address}@{GROUP}"),
                 (control, GROUP)]
        listeners = {}
        for h, group in joins:
            h.roles.append(f"joins {group}")
            listeners[h.name] = bed.start(h, [o.mcast, "listen", *endpoint(group, PORT, h),
                                              "--json", "--seconds", str(int(count / rate + 60))],
                                          f"ssm-listen-{h.name}")
        started += listeners.values()
        ready_all(listeners.values(), "listening on", 10)
        time.sleep(0.5)  # the reports reach the bridge: a datagram before them is flooded
        senders = [bed.start(h, [o.mcast, "send", *endpoint(GROUP, PORT, h), "--seq", "--repeat",
                                 str(count), "--rate", str(rate), f"from {h.name}"],
                             f"ssm-send-{h.name}") for h in (first, second)]
        started += senders
        for s in senders:
            rc = s.wait_exit(count / rate + 15)
            out.check(rc == 0, f"{s.tag} ended with {rc}: {s.err().strip()[-300:]}")
        time.sleep(0.5)
        stop(listeners.values())

        reports = {name: c.stop() for name, c in captures.items()}
        captures = {}
        checks = [(to_first, first), (to_second, second)]
        for h, source in checks:
            cell, failures = verdicts.delivery(json_lines(listeners[h.name]), source.address,
                                               PORT, count)
            failures += verdicts.source_records(reports[h.name], GROUP, source.address, h.address)
            h.cells["ssm"] = f"{cell} from {source.name}"
            out.failures += [f"{h.name}: {f}" for f in failures]
        # The control: joined from any source, it must fail both checks.
        cell, failures = verdicts.delivery(json_lines(listeners[control.name]), first.address,
                                           PORT, count)
        igmp = verdicts.source_records(reports[control.name], GROUP, first.address,
                                       control.address)
        control.cells["ssm"] = f"control: {len(json_lines(listeners[control.name]))} from both"
        out.check(failures, f"{control.name}, joined from any source, passed the check of "
                            "delivery from one source: the check cannot tell")
        out.check(igmp, f"{control.name}, joined from any source, passed the check of the "
                        "reports' source records: the check cannot tell")
        out.details.append(
            f"{count} datagrams at {rate:g}/s from each of {first.name} and {second.name} to "
            f"{GROUP}; {to_first.name} and {to_second.name} joined from one each, "
            f"{control.name} from any source (the control, which the checks fail: "
            f"{'; '.join((failures + igmp)[:2])})")
        for h in (to_first, to_second, control):
            records = verdicts.records_of(reports[h.name], GROUP, h.address)
            out.details.append(f"{h.name}'s IGMPv3 records for {GROUP}: "
                               f"{sorted(set((k, tuple(s)) for k, s in records))}")
        ping_from_first_reply(bed, o, out, to_first, [to_second, control])
    finally:
        for c in captures.values():
            c.stop()
        stop(started)
        snooping(False)


def ping_from_first_reply(bed, o, out, pinger, responders):
    echoes = [bed.start(h, [o.mcast, "echo", *endpoint(PING_GROUP, PING_PORT, h)],
                        f"ssm-echo-{h.name}") for h in responders]
    try:
        ready_all(echoes, "answering on", 10)
        time.sleep(0.5)  # the echoes' memberships are in the bridge; the pinger's is not yet
        p = bed.start(pinger, [o.mcast, "ping", *endpoint(PING_GROUP, PING_PORT, pinger),
                               "--count", "20", "--interval", "20", "--json"], "ssm-ping")
        rc = p.wait_exit(30)
        out.check(rc == 0, f"mcast ping behind the snooping bridge ended with {rc}: "
                           f"{p.err().strip()[-300:]}")
        records = json_lines(p)
        group = [r for r in records if r.get("type") == "group"]
        responders_seen = [r for r in records if r.get("type") == "responder"]
        if out.check(len(group) == 1, f"mcast ping gave {len(group)} group summaries"):
            g = group[0]
            out.check(g["loss"] == 0, f"mcast ping behind the snooping bridge: {g}")
            out.details.append(
                f"mcast ping from {pinger.name} behind the snooping bridge: {g['sent']} sent, "
                f"{g['received']} received, {g['loss']}% loss counted from each responder's "
                f"first reply (first seqs "
                f"{[r['first_seq'] for r in responders_seen]})")
    finally:
        stop(echoes)
