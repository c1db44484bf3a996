"""A peer of the IPv6 component that this project did not write: Python's socket module.

    ipv6_peer.py GROUP PORT INTERFACE

Joins GROUP on INTERFACE, prints "ready", takes one datagram, prints its bytes in hex, its hop
limit, its sender's address and port, and sends the bytes back to the group reversed. Gives up
after 10 seconds without a datagram.
"""
import socket, struct, sys
group, port, ifname = sys.argv[1], int(sys.argv[2]), sys.argv[3]
index = socket.if_nametoindex(ifname)
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((group, port))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
             socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", index))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
s.settimeout(10)
print("ready", flush=True)
data, ancillary, _, sender = s.recvmsg(70000, socket.CMSG_SPACE(4))
hops = [struct.unpack("@i", d[:4])[0] for l, t, d in ancillary if t == socket.IPV6_HOPLIMIT]
print(data.hex(), hops[0] if hops else -1, sender[0], sender[1], flush=True)
out = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
out.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
out.sendto(data[::-1], (group, port))
