// Opening and closing the group endpoint of a TMulticastSocket, and starting its receiver.
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "MulticastSocket/GroupEndpoint.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// True when the socket took the option.
bool SetInt(sys::Socket s, int level, int option, std::int32_t value) {
  return sys::setsockopt(s, level, option, &value, sizeof value) != sys::kSocketError;
}

// What a second open would say.
String OpenAlready(const char* step, sys::Socket held) {
  return String(step) + ": the component is open already (socket " + std::to_string(held) +
         "); nothing changed";
}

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
  if (e.SocketHandle != sys::kNoSocket) {
    // A second open would overwrite the sockets held and leave them open, joined, for good.
    e.LastError.Set(OpenAlready("AddToGroup", e.SocketHandle));
    return -1;
  }
  // Each step names itself and its value; a failure keeps that with the system's message.
  auto reason = [](const String& step, int error) { return step + ": " + std::strerror(error); };
  sys::ProtoEntry udp;
  if (sys::getprotobyname("UDP", udp) != 0) {
    e.LastError.Set("protocol lookup UDP: not in the host's protocol database (/etc/protocols)");
    return -1;
  }
  const int protocol = udp.Entry.p_proto;
  const String socketStep = "socket AF_INET SOCK_DGRAM " + std::to_string(protocol);
  e.SocketHandle = sys::socket(AF_INET, SOCK_DGRAM, protocol);
  if (e.SocketHandle < 0) {
    e.LastError.Set(reason(socketStep, errno));
    e.SocketHandle = sys::kNoSocket;
    return -1;
  }
  auto fail = [&](const String& step) {
    const int error = errno;
    e.CloseSockets();
    e.LastError.Set(reason(step, error));
    return -1;
  };
  auto bind = [](sys::Socket s, in_addr_t address, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = port;
    at.sin_addr.s_addr = address;
    return sys::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != sys::kSocketError;
  };
  const sys::Socket u = e.SocketHandle;

  if (!SetInt(u, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt SO_REUSEADDR 1");
  const in_addr_t local = sys::inet_addr(FLocalAddress.c_str());
  const in_addr_t group = sys::inet_addr(FGroupAddress.c_str());
  const auto port = htons(static_cast<std::uint16_t>(FGroupPort));
  const String portText = std::to_string(ntohs(port));
  // Bound to LocalAddress: what is sent leaves from it with the source port GroupPort, and
  // unicast to LocalAddress:GroupPort reaches this socket, whichever other sockets share the
  // port on other addresses.
  if (!bind(u, local, port)) return fail("bind " + FLocalAddress + ":" + portText);

  if (FCanWrite) {
    in_addr interface { local };
    if (!SetInt(u, SOL_SOCKET, SO_SNDBUF, FSendBufSize))
      return fail("setsockopt SO_SNDBUF " + std::to_string(FSendBufSize));
    if (sys::setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) ==
        sys::kSocketError)
      return fail("setsockopt IP_MULTICAST_IF " + FLocalAddress);
    if (!SetInt(u, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTTL))
      return fail("setsockopt IP_MULTICAST_TTL " + std::to_string(kMulticastTTL));
    e.Destination = sockaddr_in{};
    e.Destination.sin_family = AF_INET;
    e.Destination.sin_port = port;
    e.Destination.sin_addr.s_addr = group;
  }
  e.SegmentBelow.store(TEndpoint::kSegmentsUnknown, std::memory_order_relaxed);
  if (!FCanRead) {
    e.LastError.Clear();
    return 0;
  }
  const String rcvbuf = "setsockopt SO_RCVBUF " + std::to_string(FRecvBufSize);
  if (!SetInt(u, SOL_SOCKET, SO_RCVBUF, FRecvBufSize)) return fail(rcvbuf);
  // Coalesced receiving: the kernel may hand over runs of equal datagrams from one sender as
  // one message, which the receive thread splits again. Where the kernel cannot (before Linux
  // 5.0) the socket gets them one by one, as without it: the result is ignored on purpose.
  SetInt(u, SOL_UDP, UDP_GRO, 1);

  // Linux delivers group datagrams only to sockets bound to the group or to the wildcard
  // address, never to one bound to a unicast address, so the group has a socket of its own.
  // Bound to the group's address, it gets only what is sent to the group: on a port that other
  // groups share, the kernel finds it by its address instead of trying every socket there.
  // IP_MULTICAST_ALL off: only the joins of this socket count, so a datagram for the group
  // that arrives on an interface it did not join on is not its.
  const String g = " on the group socket";
  e.GroupSocket = sys::socket(AF_INET, SOCK_DGRAM, protocol);
  if (e.GroupSocket < 0) {
    e.GroupSocket = sys::kNoSocket;
    return fail(socketStep + " for the group");
  }
  const sys::Socket gs = e.GroupSocket;
  if (!SetInt(gs, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt SO_REUSEADDR 1" + g);
  if (!SetInt(gs, IPPROTO_IP, IP_MULTICAST_ALL, 0))
    return fail("setsockopt IP_MULTICAST_ALL 0" + g);
  if (!bind(gs, group, port))
    return fail("bind " + FGroupAddress + ":" + portText + " (the group)");
  if (!SetInt(gs, SOL_SOCKET, SO_RCVBUF, FRecvBufSize)) return fail(rcvbuf + g);
  SetInt(gs, SOL_UDP, UDP_GRO, 1);  // as above
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = group;
  membership.imr_interface.s_addr = local;
  if (sys::setsockopt(gs, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) ==
      sys::kSocketError)
    return fail("join " + FGroupAddress + " on " + FLocalAddress + " (IP_ADD_MEMBERSHIP)");
  e.Membership = membership;
  e.LastError.Clear();
  return 0;
}

bool TMulticastSocket::Connect() {
  if (FEndpoint->SocketHandle != sys::kNoSocket) {
    FEndpoint->LastError.Set(OpenAlready("Connect", FEndpoint->SocketHandle));
    return false;
  }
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
    // Stopped from inside its handler, it is still in that call: the next receiver waits for it.
    if (receiver->IsCurrentThread()) FEndpoint->PendingCall = receiver->F->Turn;
    // From another thread this waits for a handler call in progress and the thread's end;
    // from a handler it lets the thread free itself once the handler has returned.
    TThread::Release(receiver);
  }
  if (FEndpoint->Membership) {
    // The leave's result is ignored: the close below drops the membership in any case.
    sys::setsockopt(FEndpoint->GroupSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &*FEndpoint->Membership,
                    sizeof *FEndpoint->Membership);
    FEndpoint->Membership.reset();
  }
  FEndpoint->CloseSockets();
  return true;
}

void TMulticastSocket::TEndpoint::CloseSockets() {
  for (sys::Socket* s : {&GroupSocket, &SocketHandle})
    if (*s != sys::kNoSocket) sys::close(std::exchange(*s, sys::kNoSocket));
}

void TMulticastSocket::StartReceive() {
  String why;
  if (!TryStartReceive(why)) FEndpoint->LastError.Set(why);
}

bool TMulticastSocket::TryStartReceive(String& why) {
  if (FEndpoint->Receiver != nullptr) return true;
  TUDPRecvThd* receiver = nullptr;
  try {
    if (FEndpoint->Slots == nullptr) FEndpoint->Slots = std::make_shared<TReceiveSlots>();
    // SendBufSize, not RecvBufSize, is the receive length.
    auto parts = std::make_unique<TUDPRecvThd::TParts>();
    parts->Sockets = {FEndpoint->GroupSocket, FEndpoint->SocketHandle};
    parts->Handler = FOnDataArrive;
    parts->ReceiveLength = FSendBufSize;
    parts->Slots = FEndpoint->Slots;
    parts->Error = FEndpoint->ReceiveError;
    parts->After = FEndpoint->PendingCall;
    receiver = new TUDPRecvThd(std::move(parts));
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

}  // namespace skylark
