// Opening, closing and sending: the group endpoint of a TMulticastSocket.
#include <linux/filter.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "MulticastSocket/GroupEndpoint.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// What Send hands to the socket layer at all: a count that one datagram can carry, and bytes
// behind it.
bool Sendable(const void* buffer, std::int32_t count) {
  return count >= 0 && count <= TMulticastSocket::kMaxDatagram && (buffer != nullptr || count == 0);
}

int SetInt(sys::Socket s, int level, int option, std::int32_t value) {
  return sys::setsockopt(s, level, option, &value, sizeof value);
}

// A classic socket filter that accepts a datagram only when its IPv4 destination is `group` or
// `local` (both in network byte order).
struct ReceiveFilter {
  sock_filter Code[5];
  sock_fprog Program;
  ReceiveFilter(in_addr_t group, in_addr_t local)
      : Code{
            // The destination address, 16 bytes into the IPv4 header; loads are big-endian.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + 16),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(group), 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(local), 1, 0),
            BPF_STMT(BPF_RET | BPF_K, 0),           // drop
            BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),  // keep all of it
        },
        Program{5, Code} {}
};

}  // namespace

void TMulticastSocket::SetActived(bool value) {
  if (value == FActived) return;
  // The results are dropped on purpose: Actived reading back false is the report.
  if (value)
    Connect();
  else
    DisConnect();
}

int TMulticastSocket::AddToGroup() {
  sys::ProtoEntry udp;
  if (sys::getprotobyname("UDP", udp) != 0) return -1;
  FEndpoint->SocketHandle = sys::socket(AF_INET, SOCK_DGRAM, udp.Entry.p_proto);
  if (FEndpoint->SocketHandle < 0) {
    FEndpoint->SocketHandle = sys::kNoSocket;
    return -1;
  }
  auto fail = [this] {
    sys::close(FEndpoint->SocketHandle);  // nothing to learn from its result
    FEndpoint->SocketHandle = sys::kNoSocket;
    return -1;
  };

  if (SetInt(FEndpoint->SocketHandle, SOL_SOCKET, SO_REUSEADDR, 1) == sys::kSocketError)
    return fail();

  const in_addr_t local = sys::inet_addr(FLocalAddress.c_str());
  const in_addr_t group = sys::inet_addr(FGroupAddress.c_str());
  const auto port = htons(static_cast<std::uint16_t>(FGroupPort));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = port;
  bound.sin_addr.s_addr = local;
  if (FCanRead) {
    // Linux delivers group datagrams only to sockets bound to the group or to the wildcard
    // address, never to one bound to a unicast address. So a reading socket binds to the
    // wildcard address, takes only the groups that it joined itself (IP_MULTICAST_ALL off),
    // and a socket filter keeps what is addressed to the group or to LocalAddress: the kernel
    // drops the rest before it takes room in the receive buffer. Both come before the bind, so
    // that nothing arrives without them.
    ReceiveFilter filter(group, local);
    if (SetInt(FEndpoint->SocketHandle, IPPROTO_IP, IP_MULTICAST_ALL, 0) == sys::kSocketError ||
        sys::setsockopt(FEndpoint->SocketHandle, SOL_SOCKET, SO_ATTACH_FILTER, &filter.Program,
                        sizeof filter.Program) == sys::kSocketError)
      return fail();
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (sys::bind(FEndpoint->SocketHandle, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) ==
      sys::kSocketError)
    return fail();

  if (FCanWrite) {
    // The outgoing interface also gives the datagrams LocalAddress as their source address,
    // whichever address the socket is bound to.
    in_addr interface { local };
    if (SetInt(FEndpoint->SocketHandle, SOL_SOCKET, SO_SNDBUF, FSendBufSize) == sys::kSocketError ||
        sys::setsockopt(FEndpoint->SocketHandle, IPPROTO_IP, IP_MULTICAST_IF, &interface,
                        sizeof interface) == sys::kSocketError ||
        SetInt(FEndpoint->SocketHandle, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTTL) ==
            sys::kSocketError)
      return fail();
    FEndpoint->Destination = sockaddr_in{};
    FEndpoint->Destination.sin_family = AF_INET;
    FEndpoint->Destination.sin_port = port;
    FEndpoint->Destination.sin_addr.s_addr = group;
  }
  if (!FCanRead) return 0;

  if (SetInt(FEndpoint->SocketHandle, SOL_SOCKET, SO_RCVBUF, FRecvBufSize) == sys::kSocketError)
    return fail();
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = group;
  membership.imr_interface.s_addr = local;
  if (sys::setsockopt(FEndpoint->SocketHandle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                      sizeof membership) == sys::kSocketError)
    return fail();
  FEndpoint->Membership = membership;
  return 0;
}

bool TMulticastSocket::Connect() {
  // A new open forgets what ended the last one's receiver.
  FEndpoint->ReceiveError = std::make_shared<TReceiveError>();
  if (AddToGroup() != 0) return false;
  // Open before the receiver runs: its handler may clear Actived or destroy the component on
  // its very first call, so starting it is the last step and nothing here follows it.
  FActived = true;
  if (FCanRead && FOnDataArrive && !TryStartReceive()) {
    DisConnect();  // no thread could be started: do not stay half open
    return false;
  }
  return true;
}

bool TMulticastSocket::DisConnect() {
  bool closed = Close();
  if (closed) FActived = false;
  return closed;
}

bool TMulticastSocket::Close() {
  if (FEndpoint->Receiver != nullptr) {
    TUDPRecvThd* receiver = std::exchange(FEndpoint->Receiver, nullptr);
    receiver->Stop();
    // From another thread this waits for a handler call in progress and the thread's end;
    // from a handler it lets the thread free itself once the handler has returned.
    TThread::Release(receiver);
  }
  if (FEndpoint->Membership) {
    // The leave's result is ignored: the close below drops the membership in any case.
    sys::setsockopt(FEndpoint->SocketHandle, IPPROTO_IP, IP_DROP_MEMBERSHIP,
                    &*FEndpoint->Membership, sizeof *FEndpoint->Membership);
    FEndpoint->Membership.reset();
  }
  if (FEndpoint->SocketHandle != sys::kNoSocket) {
    sys::close(FEndpoint->SocketHandle);
    FEndpoint->SocketHandle = sys::kNoSocket;
  }
  return true;
}

void TMulticastSocket::StartReceive() {
  TryStartReceive();
}

bool TMulticastSocket::TryStartReceive() {
  if (FEndpoint->Receiver != nullptr) return true;
  TUDPRecvThd* receiver = nullptr;
  try {
    // SendBufSize, not RecvBufSize, is the receive length.
    receiver = new TUDPRecvThd(FEndpoint->SocketHandle, FOnDataArrive, FSendBufSize,
                               FEndpoint->ReceiveError);
  } catch (const std::exception&) {
    return false;
  }
  // Recorded before it runs, so that a Close from its first handler call stops it.
  FEndpoint->Receiver = receiver;
  try {
    receiver->Start();
  } catch (const std::exception&) {
    FEndpoint->Receiver = nullptr;
    delete receiver;
    return false;
  }
  // The handler may have closed or destroyed the component already: touch nothing more.
  return true;
}

void TMulticastSocket::SetOnRecv(TUDPOnRecv value) {
  if (FActived && FOnDataArrive) return;
  FOnDataArrive = value;
  // The start comes last; when no thread could be started, the assignment can be tried again.
  if (FActived && FCanRead && value && !TryStartReceive()) FOnDataArrive = {};
}

bool TMulticastSocket::Send(const void* buffer, std::int32_t count) {
  if (!FCanWrite || FEndpoint->SocketHandle == sys::kNoSocket) return false;
  if (!Sendable(buffer, count)) return false;
  return sys::sendto(FEndpoint->SocketHandle, buffer, static_cast<std::size_t>(count), 0,
                     reinterpret_cast<const sockaddr*>(&FEndpoint->Destination),
                     sizeof FEndpoint->Destination) != sys::kSocketError;
}

std::size_t TMulticastSocket::Send(std::span<const TDatagram> datagrams) {
  if (!FCanWrite || FEndpoint->SocketHandle == sys::kNoSocket) return 0;
  // A chunk on the stack: a batch allocates nothing, whatever its length.
  constexpr std::size_t kChunk = 64;
  mmsghdr messages[kChunk];
  iovec parts[kChunk];
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    unsigned n = 0;
    bool refused = false;
    for (; n < kChunk && sent + n < datagrams.size(); ++n) {
      const TDatagram& d = datagrams[sent + n];
      if (!Sendable(d.Buffer, d.Count)) {
        refused = true;
        break;
      }
      parts[n] = {const_cast<void*>(d.Buffer), static_cast<std::size_t>(d.Count)};
      messages[n] = mmsghdr{};
      messages[n].msg_hdr.msg_name = &FEndpoint->Destination;
      messages[n].msg_hdr.msg_namelen = sizeof FEndpoint->Destination;
      messages[n].msg_hdr.msg_iov = &parts[n];
      messages[n].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
      int r = sys::sendmmsg(FEndpoint->SocketHandle, messages + done, n - done, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return sent + done;
      }
      done += static_cast<unsigned>(r);
    }
    sent += n;
    if (refused) break;
  }
  return sent;
}

}  // namespace skylark
