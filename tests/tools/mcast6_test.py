"""The mcast tool on IPv6 groups: every command over a veth pair in a network namespace of the
test's own, since Linux carries no IPv6 multicast over lo. Each test is a script run in its
namespace (made and gone with it); every process in it has a bound on its life.
"""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import fresh_port  # noqa: E402
from mcast_test import can_make_namespaces, own_namespace  # noqa: E402

# Both ends up with addresses of our own only, usable at once (no duplicate address detection):
# fd6c::1 and fe80::a on v6a; fd6c::2, fd6c::3 and fe80::b on v6b. `ready FILE WORD` waits,
# for a bounded time, until the file says the word.
VETH = """
ip link add v6a type veth peer name v6b
for v in v6a v6b; do ip link set $v addrgenmode none; ip link set $v up; done
ip addr add fd6c::1/64 dev v6a nodad; ip addr add fe80::a/64 dev v6a nodad
ip addr add fd6c::2/64 dev v6b nodad; ip addr add fd6c::3/64 dev v6b nodad
ip addr add fe80::b/64 dev v6b nodad
T=$(mktemp -d)
ready() {
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 500 ] || { echo "not ready: $1: $(cat "$1")" >&2; return 1; }
        sleep 0.01
    done
}
"""


def veth(script):
    return own_namespace(VETH + script)


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


@unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
class OverAVethPair(unittest.TestCase):
    def test_listen_and_send_by_interface_name_address_and_group_text(self):
        port = fresh_port()
        r = veth(f"""
            "$MCAST" listen -6 -i v6a -p {port} --count 2 --json --seconds 5 >$T/out 2>$T/err &
            ready $T/err "listening on"
            "$MCAST" send -i fd6c::2 -g ff15::1 -p {port} --repeat 2 hello
            wait
            cat $T/err >&2; cat $T/out
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        out, err = r.stdout.decode(), r.stderr.decode()
        self.assertIn(f"sent 2 datagrams to [ff15::1]:{port} on fd6c::2, 0 refused\n", out)
        self.assertEqual([(d["from"], d["port"], d["text"]) for d in records(out)],
                         [("fd6c::2", port, "hello")] * 2)
        self.assertIn(f"listening on [ff15::1]:{port} on fd6c::1\n", err)
        self.assertIn(f"2 datagrams, 10 bytes from 1 sender on [ff15::1]:{port} on fd6c::1", err)

    def test_listen_quiet_counts_the_senders_datagrams_without_a_line(self):
        port = fresh_port()
        r = veth(f"""
            "$MCAST" listen -i fd6c::1 -g ff15::6:5 -p {port} --count 40 --quiet --seconds 5 \
                >$T/out 2>$T/err &
            ready $T/err "listening on"
            "$MCAST" send -i fd6c::2 -g ff15::6:5 -p {port} --repeat 40 --rate 1000 --seq burst \
                >/dev/null
            wait
            cat $T/err >&2; cat $T/out
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertIn(f"40 datagrams, ", err)
        self.assertIn(f" from 1 sender on [ff15::6:5]:{port} on fd6c::1", err)
        self.assertIn("; 0 missing by sequence number", err)

    def test_source_at_group_in_each_spelling_joins_from_that_sender_alone(self):
        port = fresh_port()
        group = f"ff3e::1:{port:x}"
        r = veth(f"""
            "$MCAST" listen -i fd6c::1 -g "[fd6c::3]@{group}" -p {port} --count 2 --json \
                --seconds 5 >$T/three 2>$T/three.err &
            "$MCAST" listen -i fd6c::1 -s fd6c::2 -g "[{group}]" -p {port} --count 2 --json \
                --seconds 5 >$T/two 2>$T/two.err &
            ready $T/three.err "listening on"; ready $T/two.err "listening on"
            "$MCAST" addrs --json
            for from in fd6c::2 fd6c::3; do
                "$MCAST" send -i $from -g {group} -p {port} --repeat 2 "from $from" >/dev/null
            done
            wait
            cat $T/three.err $T/two.err >&2
            echo three; cat $T/three; echo two; cat $T/two
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        addrs, rest = r.stdout.decode().split("\nthree\n")
        three, two = rest.split("two\n")
        self.assertEqual([(d["from"], d["text"]) for d in records(three)],
                         [("fd6c::3", "from fd6c::3")] * 2)
        self.assertEqual([(d["from"], d["text"]) for d in records(two)],
                         [("fd6c::2", "from fd6c::2")] * 2)
        err = r.stderr.decode()
        self.assertIn(f"listening on fd6c::3@[{group}]:{port} on fd6c::1\n", err)
        self.assertIn(f"listening on fd6c::2@[{group}]:{port} on fd6c::1\n", err)
        # mcast addrs shows the host's joins by source (MLDv2) while listen holds them.
        sources = [s for s in json.loads(addrs)["sources"] if s["group"] == group]
        self.assertCountEqual(sources, [
            {"source": a, "group": group, "interface": "v6a", "mode": "include"}
            for a in ("fd6c::2", "fd6c::3")])

    def test_chat_sends_each_line_and_marks_its_own(self):
        port = fresh_port()
        r = veth(f"""
            "$MCAST" listen -i fd6c::2 -g ff15::6:1 -p {port} --count 1 --json --seconds 5 \
                >$T/out 2>$T/err &
            ready $T/err "listening on"
            printf 'hello\\n' | "$MCAST" chat -i v6a -g ff15::6:1 -p {port} --nick ann
            wait
            echo heard; cat $T/out
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        chat, heard = r.stdout.decode().split("heard\n")
        self.assertRegex(chat, rf"^[\d:.]+ \[fd6c::1\]:{port} \(you\) ann: hello\n")
        self.assertEqual([d["text"] for d in records(heard)], ["ann: hello"])
        self.assertIn(f"chat on [ff15::6:1]:{port} on fd6c::1 as ann", r.stderr.decode())

    def test_ping_times_the_round_trips_to_an_echo_across_the_link(self):
        port = fresh_port()
        r = veth(f"""
            timeout -s INT 8 "$MCAST" echo -i fd6c::2 -g ff15::6:2 -p {port} 2>$T/echo &
            ready $T/echo "answering on"
            "$MCAST" ping -i v6a -g ff15::6:2 -p {port} --count 3 --interval 20 --json
            kill -INT $!; wait
            cat $T/echo >&2
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = records(r.stdout.decode())
        replies = [l for l in lines if l["type"] == "reply"]
        self.assertEqual([l["from"] for l in replies], [f"[fd6c::2]:{port}"] * 3)
        group = lines[-1]
        self.assertEqual((group["type"], group["sent"], group["responders"], group["received"],
                          group["loss"]), ("group", 3, 1, 3, 0.0))
        err = r.stderr.decode()
        self.assertIn(f"PING [ff15::6:2]:{port} on fd6c::1", err)
        self.assertRegex(err, rf"answered \d+ bytes from \[fd6c::1\]:{port}\n")
        self.assertIn("answered 3 datagrams", err)

    def test_demo_runs_on_the_interface_given_or_the_first_that_carries_ipv6_multicast(self):
        r = veth("""
            "$MCAST" demo -6 -i v6a; echo "exit $?"
            "$MCAST" demo -6; echo "exit $?"
        """)
        self.assertEqual(r.returncode, 0, r.stderr)
        given, default = r.stdout.decode().split("exit 0\n")[:2]
        self.assertIn("demo: two components on [ff15::1]:6000 on fd6c::1\n", given)
        self.assertIn("verdict: all 5 datagrams arrived and were answered: multicast on "
                      "[ff15::1]:6000 on fd6c::1 works", given)
        self.assertRegex(given, r"receiver: \"hello 1\" from \[fd6c::1\]:6000\n")
        # Without -i: said first, since the datagrams go out there.
        said = re.search(r"^IPv6 multicast does not go over lo; using (\S+) on (v6[ab]), the first "
                         r"IPv6 address on an interface that carries multicast", default, re.M)
        self.assertTrue(said, default)
        self.assertIn(f"verdict: all 5 datagrams arrived and were answered: multicast on "
                      f"[ff15::1]:6000 on {said[1]} works", default)

    def test_addrs_lists_the_ipv6_addresses_with_their_interfaces_and_zones(self):
        r = veth('"$MCAST" addrs --json; "$MCAST" addrs')
        self.assertEqual(r.returncode, 0, r.stderr)
        listed, text = r.stdout.decode().split("\n", 1)
        listed = json.loads(listed)
        mine = [a for a in listed["addresses6"] if a["interface"] in ("lo", "v6a")]
        self.assertCountEqual(mine, [
            {"address": "::1", "interface": "lo", "resolver": False, "multicast": False},
            {"address": "fd6c::1", "interface": "v6a", "resolver": False, "multicast": True},
            {"address": "fe80::a%v6a", "interface": "v6a", "resolver": False, "multicast": True}])
        self.assertEqual([a["address"] for a in listed["addresses6"]], listed["ipv6"])
        lines = [l.split() for l in text.splitlines() if l.startswith("ipv6 ")]
        self.assertEqual([l[1] for l in lines], listed["ipv6"])
        self.assertIn(["ipv6", "::1", "lo", "no", "multicast"], lines)
        self.assertIn(["ipv6", "fe80::a%v6a", "v6a"], lines)

    def test_a_port_that_an_ipv6_socket_holds_is_told_with_who_holds_it(self):
        port = fresh_port()
        holder = ("import socket, time; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
                  f"s.bind(('::', {port})); print('bound', flush=True); time.sleep(8)")
        r = veth(f"""
            python3 -c "{holder}" >$T/held &
            ready $T/held bound
            "$MCAST" listen -i fd6c::1 -g ff15::6:3 -p {port} --count 1 || echo "exit $?"
            kill $!
        """)
        self.assertEqual(r.stdout.decode(), "exit 1\n", r.stderr)
        self.assertRegex(r.stderr.decode(),
                         rf"^mcast: cannot open \[ff15::6:3\]:{port} on fd6c::1: bind "
                         rf"\[fd6c::1\]:{port}: Address already in use; python3 \(pid \d+\) holds "
                         rf"UDP port {port} without SO_REUSEADDR; end it or choose another port "
                         r"with -p\n$")


@unittest.skipUnless(can_make_namespaces(), "needs root to make a network namespace")
class Refusals(unittest.TestCase):
    def test_each_refusal_says_which_family_takes_the_value(self):
        # A namespace with lo alone: nothing here can send anywhere, and IPv6 has only ::1.
        rule = ("takes empty to join from any source, or the IPv4 unicast addresses of the "
                "senders to join from, separated by commas")
        cases = [
            (["listen", "-i", "fd6c::1"], 2,
             "mcast: -i fd6c::1 is an IPv6 address; IPv6 groups take -6 or an IPv6 -g\n"),
            (["listen", "-i", "127.0.0.1", "-s", "2001:db8::1", "-g", "232.1.1.1"], 2,
             "mcast: -s 2001:db8::1: SourceAddress '2001:db8::1' refused: '2001:db8::1' is not "
             f"an IPv4 address (four numbers 0 to 255); {rule}; IPv6 groups take -6 or an IPv6 "
             "-g\n"),
            (["listen", "-6", "-g", "225.0.0.1"], 2,
             "mcast: -g 225.0.0.1: GroupAddress '225.0.0.1' refused: "),
            (["listen", "-6", "-g", "225.0.0.1"], 2,
             " (IPv4 groups take TMulticastSocket); IPv4 groups take an IPv4 -g, without -6\n"),
            (["listen", "-6", "-i", "127.0.0.1"], 2,
             "mcast: -i 127.0.0.1 is an IPv4 address; IPv4 groups take an IPv4 -g, without -6\n"),
            (["listen", "-6", "-i", "nosuch0"], 2,
             "mcast: -i nosuch0 is neither an IPv6 address nor an interface of this host; this "
             "host's IPv6 addresses are ::1 (lo, no multicast)\n"),
            (["listen", "-g", "ff15::1", "-i", "fe80::1"], 2,
             "mcast: -i fe80::1: LocalAddress 'fe80::1' refused: takes one of the host's IPv6 "
             "addresses: ::1; a link-local address takes its zone (fe80::1%eth0)\n"),
            (["listen", "-g", "ff01::1"], 2,
             "mcast: -g ff01::1: GroupAddress 'ff01::1' refused: "),
            (["listen", "-g", "10.0.0.9@ff3e::1"], 2,
             "mcast: -g 10.0.0.9@ff3e::1: SourceAddress '10.0.0.9' refused: '10.0.0.9' is an "
             "IPv4 address (IPv4 sources take TMulticastSocket); takes empty to join from any "
             "source, or the IPv6 unicast addresses of the senders to join from, separated by "
             "commas; IPv4 groups take an IPv4 -g, without -6\n"),
            (["send", "-6", "-i", "lo", "x"], 1,
             "mcast: cannot open [ff15::1]:6000 on ::1: LocalAddress ::1: the interface lo "
             "carries no IPv6 multicast (Linux routes none over loopback)\n"),
            (["demo", "-6"], 1,
             "mcast: cannot open [ff15::1]:6000 on ::1: LocalAddress ::1: the interface lo "
             "carries no IPv6 multicast (Linux routes none over loopback)\n"),
            (["send", "-6", "--file", "/dev/zero"], 1,
             "mcast: /dev/zero has more than 65527 bytes; one datagram carries at most 65527\n"),
            (["send", "-6", "--rate", "10", "--size", "65528"], 2,
             "mcast: --size must be 43 to 65527 bytes"),
        ]
        for args, code, said in cases:
            with self.subTest(args=args):
                r = own_namespace('exec "$MCAST" ' + " ".join(f"'{a}'" for a in args))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(said, r.stderr.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
