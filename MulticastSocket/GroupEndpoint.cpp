// Opening, closing and sending: the group endpoint of a TMulticastSocket.
#include <linux/filter.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "MulticastSocket/GroupEndpoint.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// What Send hands to the socket layer at all: a count that one datagram can carry, and bytes
// behind it. Empty when it may go, else why not.
String Unsendable(const void* buffer, std::int32_t count) {
  if (count < 0 || count > TMulticastSocket::kMaxDatagram)
    return "count " + std::to_string(count) + " is outside 0 to " +
           std::to_string(TMulticastSocket::kMaxDatagram);
  if (buffer == nullptr && count != 0) return "no buffer behind count " + std::to_string(count);
  return String();
}

// Why a Send cannot go at all.
String NotSending(bool canWrite) {
  return canWrite ? "Send: the component is not open" : "Send: CanWrite is False";
}

String DestinationText(const sockaddr_in& to) {
  return sys::inet_ntoa(to.sin_addr) + ":" + std::to_string(ntohs(to.sin_port));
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
  if (value == FActived) {
    FEndpoint->LastError.Clear();  // it holds already: taken
    return;
  }
  // The results are dropped on purpose: Actived reading back false is the report, and
  // LastError the reason. Connect starts the receiver last, so nothing may follow it.
  if (value) {
    Connect();
    return;
  }
  DisConnect();
  FEndpoint->LastError.Clear();
}

int TMulticastSocket::AddToGroup() {
  TEndpoint& e = *FEndpoint;
  // Each step names itself and its value; a failure keeps that with the system's message.
  auto reason = [](const String& step, int error) { return step + ": " + std::strerror(error); };
  sys::ProtoEntry udp;
  if (sys::getprotobyname("UDP", udp) != 0) {
    e.LastError.Set("protocol lookup UDP: not in the host's protocol database (/etc/protocols)");
    return -1;
  }
  e.SocketHandle = sys::socket(AF_INET, SOCK_DGRAM, udp.Entry.p_proto);
  if (e.SocketHandle < 0) {
    e.LastError.Set(
        reason("socket AF_INET SOCK_DGRAM " + std::to_string(udp.Entry.p_proto), errno));
    e.SocketHandle = sys::kNoSocket;
    return -1;
  }
  auto fail = [&](const String& step) {
    const int error = errno;
    sys::close(e.SocketHandle);  // nothing to learn from its result
    e.SocketHandle = sys::kNoSocket;
    e.LastError.Set(reason(step, error));
    return -1;
  };
  auto set = [&](int level, int option, std::int32_t value) {
    return SetInt(e.SocketHandle, level, option, value) != sys::kSocketError;
  };

  if (!set(SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt SO_REUSEADDR 1");

  const in_addr_t local = sys::inet_addr(FLocalAddress.c_str());
  const in_addr_t group = sys::inet_addr(FGroupAddress.c_str());
  const auto port = htons(static_cast<std::uint16_t>(FGroupPort));
  const String portText = std::to_string(ntohs(port));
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
    if (!set(IPPROTO_IP, IP_MULTICAST_ALL, 0)) return fail("setsockopt IP_MULTICAST_ALL 0");
    if (sys::setsockopt(e.SocketHandle, SOL_SOCKET, SO_ATTACH_FILTER, &filter.Program,
                        sizeof filter.Program) == sys::kSocketError)
      return fail("setsockopt SO_ATTACH_FILTER (keep " + FGroupAddress + " and " + FLocalAddress +
                  ")");
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (sys::bind(e.SocketHandle, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) ==
      sys::kSocketError) {
    const String address = FCanRead ? "0.0.0.0:" + portText + " (reading for " + FLocalAddress + ")"
                                    : FLocalAddress + ":" + portText;
    return fail("bind " + address);
  }

  if (FCanWrite) {
    // The outgoing interface also gives the datagrams LocalAddress as their source address,
    // whichever address the socket is bound to.
    in_addr interface { local };
    if (!set(SOL_SOCKET, SO_SNDBUF, FSendBufSize))
      return fail("setsockopt SO_SNDBUF " + std::to_string(FSendBufSize));
    if (sys::setsockopt(e.SocketHandle, IPPROTO_IP, IP_MULTICAST_IF, &interface,
                        sizeof interface) == sys::kSocketError)
      return fail("setsockopt IP_MULTICAST_IF " + FLocalAddress);
    if (!set(IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTTL))
      return fail("setsockopt IP_MULTICAST_TTL " + std::to_string(kMulticastTTL));
    e.Destination = sockaddr_in{};
    e.Destination.sin_family = AF_INET;
    e.Destination.sin_port = port;
    e.Destination.sin_addr.s_addr = group;
  }
  if (FCanRead) {
    if (!set(SOL_SOCKET, SO_RCVBUF, FRecvBufSize))
      return fail("setsockopt SO_RCVBUF " + std::to_string(FRecvBufSize));
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = local;
    if (sys::setsockopt(e.SocketHandle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                        sizeof membership) == sys::kSocketError)
      return fail("join " + FGroupAddress + " on " + FLocalAddress + " (IP_ADD_MEMBERSHIP)");
    e.Membership = membership;
  }
  e.LastError.Clear();
  return 0;
}

bool TMulticastSocket::Connect() {
  // A new open forgets what ended the last one's receiver.
  FEndpoint->ReceiveError = std::make_shared<TReceiveError>();
  if (AddToGroup() != 0) return false;
  // Open before the receiver runs: its handler may clear Actived or destroy the component on
  // its very first call, so starting it is the last step and nothing here follows it.
  FActived = true;
  String why;
  if (FCanRead && FOnDataArrive && !TryStartReceive(why)) {
    DisConnect();  // no thread could be started: do not stay half open
    FEndpoint->LastError.Set(why);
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
  String why;
  if (!TryStartReceive(why)) FEndpoint->LastError.Set(why);
}

bool TMulticastSocket::TryStartReceive(String& why) {
  if (FEndpoint->Receiver != nullptr) return true;
  TUDPRecvThd* receiver = nullptr;
  try {
    // SendBufSize, not RecvBufSize, is the receive length.
    receiver = new TUDPRecvThd(FEndpoint->SocketHandle, FOnDataArrive, FSendBufSize,
                               FEndpoint->ReceiveError);
  } catch (const std::exception& error) {
    why = String("start the receive thread: ") + error.what();
    return false;
  }
  // Recorded before it runs, so that a Close from its first handler call stops it.
  FEndpoint->Receiver = receiver;
  try {
    receiver->Start();
  } catch (const std::exception& error) {
    FEndpoint->Receiver = nullptr;
    delete receiver;
    why = String("start the receive thread: ") + error.what();
    return false;
  }
  // The handler may have closed or destroyed the component already: touch nothing more.
  return true;
}

void TMulticastSocket::SetOnRecv(TUDPOnRecv value) {
  if (FActived && FOnDataArrive) {
    FEndpoint->LastError.Set("OnDataArrive ignored: the component is open with a handler assigned");
    return;
  }
  FOnDataArrive = value;
  FEndpoint->LastError.Clear();
  // The start comes last; when no thread could be started, the assignment can be tried again.
  String why;
  if (FActived && FCanRead && value && !TryStartReceive(why)) {
    FOnDataArrive = {};
    FEndpoint->LastError.Set("OnDataArrive refused: " + why);
  }
}

String TMulticastSocket::LastError() const {
  return FEndpoint->LastError.Get();
}

bool TMulticastSocket::Send(const void* buffer, std::int32_t count) {
  TEndpoint& e = *FEndpoint;
  if (!FCanWrite || e.SocketHandle == sys::kNoSocket) {
    e.LastError.Set(NotSending(FCanWrite));
    return false;
  }
  if (String why = Unsendable(buffer, count); !why.empty()) {
    e.LastError.Set("Send: " + why);
    return false;
  }
  if (sys::sendto(e.SocketHandle, buffer, static_cast<std::size_t>(count), 0,
                  reinterpret_cast<const sockaddr*>(&e.Destination),
                  sizeof e.Destination) == sys::kSocketError) {
    const int error = errno;
    e.LastError.Set("sendto " + DestinationText(e.Destination) + " (" + std::to_string(count) +
                    " bytes): " + std::strerror(error));
    return false;
  }
  e.LastError.Clear();
  return true;
}

std::size_t TMulticastSocket::Send(std::span<const TDatagram> datagrams) {
  TEndpoint& e = *FEndpoint;
  if (!FCanWrite || e.SocketHandle == sys::kNoSocket) {
    e.LastError.Set(NotSending(FCanWrite));
    return 0;
  }
  // A chunk on the stack: a batch allocates nothing, whatever its length.
  constexpr std::size_t kChunk = 64;
  mmsghdr messages[kChunk];
  iovec parts[kChunk];
  std::size_t sent = 0;
  auto which = [&](std::size_t i) {
    return "datagram " + std::to_string(i + 1) + " of " + std::to_string(datagrams.size());
  };
  while (sent < datagrams.size()) {
    unsigned n = 0;
    String refused;
    for (; n < kChunk && sent + n < datagrams.size(); ++n) {
      const TDatagram& d = datagrams[sent + n];
      refused = Unsendable(d.Buffer, d.Count);
      if (!refused.empty()) break;
      parts[n] = {const_cast<void*>(d.Buffer), static_cast<std::size_t>(d.Count)};
      messages[n] = mmsghdr{};
      messages[n].msg_hdr.msg_name = &e.Destination;
      messages[n].msg_hdr.msg_namelen = sizeof e.Destination;
      messages[n].msg_hdr.msg_iov = &parts[n];
      messages[n].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
      int r = sys::sendmmsg(e.SocketHandle, messages + done, n - done, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        const int error = r < 0 ? errno : EIO;
        e.LastError.Set("sendmmsg " + DestinationText(e.Destination) + " (" + which(sent + done) +
                        "): " + std::strerror(error));
        return sent + done;
      }
      done += static_cast<unsigned>(r);
    }
    sent += n;
    if (!refused.empty()) {
      e.LastError.Set("Send: " + which(sent) + ": " + refused);
      return sent;
    }
  }
  e.LastError.Clear();
  return sent;
}

}  // namespace skylark
