// Opening and closing the group endpoint of a TMulticastSocket, and starting its receiver.
#include <net/if.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/SocketProperties.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// True when the socket took the option.
bool SetInt(sys::Socket s, int level, int option, std::int32_t value) {
  return sys::setsockopt(s, level, option, &value, sizeof value) != sys::kSocketError;
}

// The code of what kept a receive thread from starting: the system's where it said why.
std::error_code CodeOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    return std::make_error_code(std::errc::not_enough_memory);
  return TMulticastError::NoReceiveThread;
}

// Binds `s` to `address`:`port` (both in network byte order); true when it took it.
bool Bind(sys::Socket s, in_addr_t address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = port;
  at.sin_addr.s_addr = address;
  return sys::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != sys::kSocketError;
}

// The names of the steps that an open takes twice, once on each socket.
String SocketStep(const TOpening& o) {
  return "socket AF_INET SOCK_DGRAM " + std::to_string(o.Protocol);
}
String RcvbufStep(const TOpening& o) {
  return "setsockopt SO_RCVBUF " + std::to_string(o.RecvBufSize);
}
String PortText(const TOpening& o) {
  return std::to_string(ntohs(o.Port));
}

// The interface that carries `local`, when it is down; empty when it is up or cannot be
// told. An address of 127.0.0.0/8 is the loopback interface's, which carries no IPv4 address
// at all until it has once been up (a new network namespace).
String DownInterface(in_addr_t local) {
  std::vector<sys::InterfaceAddress> addresses;
  if (sys::getifaddrs(addresses) == 0)
    for (const auto& a : addresses)
      if (a.Address.s_addr == local) return (a.Flags & IFF_UP) != 0 ? String() : a.Interface;
  if ((ntohl(local) >> 24) != 127) return String();
  std::vector<sys::InterfaceLink> links;
  if (sys::getiflinks(links) != 0) return String();
  for (const auto& l : links)
    if ((l.Flags & IFF_LOOPBACK) != 0) return (l.Flags & IFF_UP) != 0 ? String() : l.Interface;
  return String();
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
    e.LastError.Set(OpenAlready("AddToGroup", e.SocketHandle), TMulticastError::AlreadyOpen);
    return -1;
  }
  // The texts go to the parser as stored; the socket layer's answers decide the open.
  TOpening o{FLocalAddress,
             FGroupAddress,
             sys::inet_addr(FLocalAddress.c_str()),
             sys::inet_addr(FGroupAddress.c_str()),
             htons(static_cast<std::uint16_t>(FGroupPort)),
             FSendBufSize,
             FRecvBufSize};
  if (!e.LookUpUdp(o) || !e.OpenOwnSocket(o)) return -1;
  if (FCanWrite && !e.PrepareSending(o)) return -1;
  e.SegmentBelow.store(TEndpoint::kSegmentsUnknown, std::memory_order_relaxed);
  if (FCanRead && !(e.PrepareOwnReading(o) && e.OpenGroupSocket(o) && e.Join(o) && e.MakeWaitSet()))
    return -1;
  e.LastError.Clear();
  return 0;
}

bool TMulticastSocket::TEndpoint::LookUpUdp(TOpening& o) {
  sys::ProtoEntry udp;
  if (sys::getprotobyname("UDP", udp) != 0) {
    // The lookup reads /etc/protocols: without a descriptor free it cannot even look.
    if (const int error = errno; error != ENOENT) return Failed("protocol lookup UDP");
    LastError.Set("protocol lookup UDP: not in the host's protocol database (/etc/protocols)",
                  TMulticastError::NoUdpProtocol);
    return false;
  }
  o.Protocol = udp.Entry.p_proto;
  return true;
}

bool TMulticastSocket::TEndpoint::OpenOwnSocket(const TOpening& o) {
  SocketHandle = sys::socket(AF_INET, SOCK_DGRAM, o.Protocol);
  if (SocketHandle < 0) {
    SocketHandle = sys::kNoSocket;
    return Failed(SocketStep(o));  // nothing to close yet
  }
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1");
  // Bound to LocalAddress: what is sent leaves from it with the source port GroupPort, and
  // unicast to LocalAddress:GroupPort arrives here (docs/receive-engine.md, "Two sockets").
  if (!Bind(SocketHandle, o.Local, o.Port))
    return Failed("bind " + o.LocalText + ":" + PortText(o));
  return true;
}

bool TMulticastSocket::TEndpoint::PrepareSending(const TOpening& o) {
  const in_addr interface { o.Local };
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_SNDBUF, o.SendBufSize))
    return Failed("setsockopt SO_SNDBUF " + std::to_string(o.SendBufSize));
  if (sys::setsockopt(SocketHandle, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) ==
      sys::kSocketError)
    return FailedOnInterface("setsockopt IP_MULTICAST_IF " + o.LocalText, o);
  if (!SetInt(SocketHandle, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTTL))
    return Failed("setsockopt IP_MULTICAST_TTL " + std::to_string(kMulticastTTL));
  Destination = sockaddr_in{};
  Destination.sin_family = AF_INET;
  Destination.sin_port = o.Port;
  Destination.sin_addr.s_addr = o.Group;
  return true;
}

bool TMulticastSocket::TEndpoint::PrepareOwnReading(const TOpening& o) {
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_RCVBUF, o.RecvBufSize)) return Failed(RcvbufStep(o));
  // Coalescing is optional: a kernel without it delivers one by one, so the result is ignored
  // on purpose (docs/receive-engine.md, "Coalescing").
  SetInt(SocketHandle, SOL_UDP, UDP_GRO, 1);
  return true;
}

bool TMulticastSocket::TEndpoint::OpenGroupSocket(const TOpening& o) {
  // Linux gives group datagrams to no socket bound to a unicast address, so the group has a
  // socket of its own, bound to the group (docs/receive-engine.md, "Two sockets").
  const String g = " on the group socket";
  GroupSocket = sys::socket(AF_INET, SOCK_DGRAM, o.Protocol);
  if (GroupSocket < 0) {
    GroupSocket = sys::kNoSocket;
    return Failed(SocketStep(o) + " for the group");
  }
  if (!SetInt(GroupSocket, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1" + g);
  if (!SetInt(GroupSocket, IPPROTO_IP, IP_MULTICAST_ALL, 0))
    return Failed("setsockopt IP_MULTICAST_ALL 0" + g);
  if (!Bind(GroupSocket, o.Group, o.Port))
    return Failed("bind " + o.GroupText + ":" + PortText(o) + " (the group)");
  if (!SetInt(GroupSocket, SOL_SOCKET, SO_RCVBUF, o.RecvBufSize)) return Failed(RcvbufStep(o) + g);
  SetInt(GroupSocket, SOL_UDP, UDP_GRO, 1);  // optional, as on the own socket
  return true;
}

bool TMulticastSocket::TEndpoint::Join(const TOpening& o) {
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = o.Group;
  membership.imr_interface.s_addr = o.Local;
  if (sys::setsockopt(GroupSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) ==
      sys::kSocketError)
    return FailedOnInterface("join " + o.GroupText + " on " + o.LocalText + " (IP_ADD_MEMBERSHIP)",
                             o);
  Membership = membership;
  return true;
}

bool TMulticastSocket::TEndpoint::MakeWaitSet(bool closeOnFailure) {
  String step;
  try {
    if (Slots == nullptr) Slots = std::make_shared<TReceiveSlots>();
    Wait = MakeReceivePath({GroupSocket, SocketHandle}, Slots, step);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    step = "the receiver's storage";
  }
  if (Wait != nullptr) return true;
  if (closeOnFailure) return Failed(step);
  const int error = errno;
  LastError.SetSystem(step + ": " + std::strerror(error), error);
  return false;
}

bool TMulticastSocket::TEndpoint::Failed(const String& step) {
  // Each step names itself and its value; the reason adds the system's message.
  const int error = errno;
  CloseSockets();
  LastError.SetSystem(step + ": " + std::strerror(error), error);
  return false;
}

bool TMulticastSocket::TEndpoint::FailedOnInterface(const String& step, const TOpening& o) {
  const int error = errno;
  CloseSockets();
  // The system says only that no interface that is up has the address.
  const String down = error == EADDRNOTAVAIL || error == ENODEV ? DownInterface(o.Local) : String();
  if (down.empty()) {
    LastError.SetSystem(step + ": " + std::strerror(error), error);
    return false;
  }
  LastError.Set(step + ": the interface " + down + " of " + o.LocalText + " is down",
                TMulticastError::InterfaceDown);
  return false;
}

bool TMulticastSocket::Connect() {
  if (FEndpoint->SocketHandle != sys::kNoSocket) {
    FEndpoint->LastError.Set(OpenAlready("Connect", FEndpoint->SocketHandle),
                             TMulticastError::AlreadyOpen);
    return false;
  }
  // A new open forgets what ended the last one's receiver.
  FEndpoint->Open = FEndpoint->ReceiveError->Renew();
  if (AddToGroup() != 0) return false;
  // Open before the receiver runs: its handler may clear Actived or destroy the component on
  // its very first call, so starting it is the last step and nothing here follows it.
  FActived = true;
  if (!FCanRead || !FOnDataArrive) return true;
  String why;
  if (const std::error_code code = TryStartReceive(why)) {
    DisConnect();  // no thread could be started: do not stay half open
    FEndpoint->LastError.Set(why, code);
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
  Wait.reset();  // a receiver stopped from its own handler keeps it until it ends
  for (sys::Socket* s : {&GroupSocket, &SocketHandle})
    if (*s != sys::kNoSocket) sys::close(std::exchange(*s, sys::kNoSocket));
}

void TMulticastSocket::StartReceive() {
  String why;
  if (const std::error_code code = TryStartReceive(why)) FEndpoint->LastError.Set(why, code);
}

std::error_code TMulticastSocket::TryStartReceive(String& why) {
  TEndpoint& e = *FEndpoint;
  if (e.Receiver != nullptr) return {};
  if (e.SocketHandle == sys::kNoSocket) {
    // A receiver without a socket would end at once, and stay recorded: the next open would
    // then start none and hear nothing.
    why = "StartReceive: the component is not open; no receiver started";
    return TMulticastError::NotOpen;
  }
  if (e.Wait == nullptr && !e.MakeWaitSet(false)) {
    why = "start the receive thread: " + e.LastError.Get();
    return e.LastError.Code();
  }
  TUDPRecvThd* receiver = nullptr;
  try {
    // SendBufSize, not RecvBufSize, is the receive length.
    auto parts = std::make_unique<TUDPRecvThd::TParts>();
    parts->Sockets = {e.GroupSocket, e.SocketHandle};
    parts->Handler = FOnDataArrive;
    parts->ReceiveLength = FSendBufSize;
    parts->Path = e.Wait;
    parts->Error = e.ReceiveError;
    parts->Open = e.Open;
    parts->After = FEndpoint->PendingCall;
    receiver = new TUDPRecvThd(std::move(parts));
  } catch (const std::exception& error) {
    why = String("start the receive thread: ") + error.what();
    return CodeOf(error);
  }
  // Recorded before it runs, so that a Close from its first handler call stops it.
  FEndpoint->Receiver = receiver;
  try {
    receiver->Start();
  } catch (const std::exception& error) {
    FEndpoint->Receiver = nullptr;
    delete receiver;
    why = String("start the receive thread: ") + error.what();
    return CodeOf(error);
  }
  // The handler may have closed or destroyed the component already: touch nothing more.
  return {};
}

void TMulticastSocket::SetOnRecv(TUDPOnRecv value) {
  if (FActived && FOnDataArrive) {
    FEndpoint->LastError.Set(
        Property(kOnDataArrive).Name + " ignored: the component is open with a handler assigned",
        TMulticastError::IgnoredWhileOpen);
    return;
  }
  FOnDataArrive = value;
  FEndpoint->LastError.Clear();
  // The start comes last; when no thread could be started, the assignment can be tried again.
  if (!FActived || !FCanRead || !value) return;
  String why;
  if (const std::error_code code = TryStartReceive(why)) {
    FOnDataArrive = {};
    FEndpoint->LastError.Set(Property(kOnDataArrive).Name + " refused: " + why, code);
  }
}

String TMulticastSocket::LastError() const {
  return FEndpoint->LastError.Get();
}

std::error_code TMulticastSocket::LastErrorCode() const {
  return FEndpoint->LastError.Code();
}

}  // namespace skylark
