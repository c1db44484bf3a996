// TMulticastSocket: UDP datagrams with an IPv4 multicast group, on one local interface.
//
//   skylark::TMulticastSocket socket(nullptr);     // LocalAddress: the host's first address
//   socket.SetLocalIP("127.0.0.1");
//   socket.SetOnRecv(skylark::TUDPOnRecv::Bind<&TMyApp::DataArrive>(&app));
//   if (!socket.Connect()) ...                      // open; false: LastError() says why
//   socket.Send("hello", 5);                        // to GroupAddress:GroupPort, TTL 10
//   socket.SetActived(false);                       // stops the receiver, leaves, closes
//
// What a caller may rely on:
// - Configuration writers refuse bad values silently and keep the old value; while the
//   component is open they ignore every value. Read a property back to see what was taken.
//   The published properties describe themselves (StaticClassType(),
//   <skylark/core/TypeInfo.h>): each one's default and its rule as the component computes it.
// - Failures are results (Actived false, -1, false, the old value kept), and the component
//   keeps the reason of the last one: LastError() in words for people ("bind 127.0.0.1:7000:
//   Address already in use"), LastErrorCode() as a std::error_code to branch on (the system's
//   EADDRINUSE there; TMulticastError, <skylark/MulticastError.h>, for a value refused or a
//   wrong state). The next success clears both, with one exception: an open that succeeded
//   with less of a KernelRecvBufSize than asked for says so (TMulticastError::RecvBufCapped).
// - An open that fails leaves the component closed, holding nothing. So does one whose receive
//   thread cannot be started or could not wait (no descriptor left for its wait set).
// - The handler (buffer, len, fromIP, fromPort; see TUDPOnRecv) is called once per datagram,
//   in arrival order, on the component's own receive thread, never on the thread that opened
//   the component. The buffer is valid only during the call: copy what you keep. len is the
//   datagram's length, or -1 in two cases: the datagram was longer than SendBufSize, and the
//   buffer holds its first SendBufSize bytes (the rest is lost); or a read failed, and the
//   buffer holds nothing of use while fromIP and fromPort still name the sender before
//   (0.0.0.0 and 0 before any). So read at most SendBufSize bytes when len is -1; it is never
//   a length to use as such (printf("%.*s", -1, buffer) reads past the end).
// - Handler calls come one after another, never two at once. The handler may call Send, clear
//   Actived or delete the component, on its very first call as on any later one: that call
//   comes only once the open (or the assignment of the handler while open) has finished with
//   the component. Clearing Actived (or destroying the component) from another thread waits
//   for a handler call in progress, so a handler must not wait for the thread that closes the
//   component. A handler that clears Actived and opens the component again (or lets another
//   thread open it) is not overlapped either: the new receiver makes its first call only once
//   the old call has returned. No handler call follows the close.
// - A handler that raises ends the receive thread, never the process; nothing more is
//   delivered until the component is closed and opened again, and ReceiveError() tells the
//   exception's message until then.
// - Threads: call the component's operations from one thread at a time; Send may run on any
//   thread while the component is open, but not concurrently with an open or a close. The
//   receive thread starts with the CPU affinity and the signal mask of the thread that opens
//   the component (or that assigns the handler while it is open): open from a thread that has
//   the ones the receiver should have.
// - Ownership: the component owns its sockets and its receive thread from the open to the
//   close; its owner destroys it, and destroying it closes it. The handler's object must live
//   until the component is closed. Lists given to LocalIPs and LocalMAC stay the caller's and
//   are only appended to.
//
// How it does this on Linux (two sockets while it reads, coalescing, the stop, the receive
// thread's priority, read errors, the host's addresses): docs/receive-engine.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <skylark/Datagram.h>
#include <skylark/Export.h>
#include <skylark/MulticastError.h>
#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include <skylark/core/TComponent.h>
#include <skylark/core/TStringList.h>

namespace skylark {

class SKYLARK_API TMulticastSocket : public TComponent {
 public:
  static constexpr std::int32_t kMinBufSize = 2048;
  static constexpr std::int32_t kMaxBufSize = 63488;
  // The largest payload of one IPv4 UDP datagram.
  static constexpr std::int32_t kMaxDatagram = 65507;
  // The default TimeToLive.
  static constexpr std::int32_t kMulticastTTL = 10;

  // Creates a closed component with the defaults: LocalAddress the host's first IPv4 address
  // (empty on a host without one), CanRead and CanWrite true, both buffer sizes 16384,
  // GroupAddress "225.0.0.1", GroupPort 6000, SourceAddress empty, TimeToLive 10,
  // MulticastLoop true, KernelRecvBufSize 0. Enters it into `owner`'s list last.
  explicit TMulticastSocket(TComponent* owner = nullptr);
  // Closes the component (Close), then leaves the owner's list.
  ~TMulticastSocket() override;

  // Published properties, in their stored order after Name and Tag.

  // Must be one of the host's addresses (LocalIPs), compared without blanks around it; stored
  // as written. An empty text stands for the host's first address.
  const String& LocalAddress() const { return FLocalAddress; }
  void SetLocalIP(const String& value);
  bool CanRead() const { return FCanRead; }
  void SetCanRead(bool value);
  bool CanWrite() const { return FCanWrite; }
  void SetCanWrite(bool value);
  // 2048..63488. SendBufSize is also the longest datagram that the receiver reads whole.
  std::int32_t SendBufSize() const { return FSendBufSize; }
  void SetSendBufSize(std::int32_t value);
  std::int32_t RecvBufSize() const { return FRecvBufSize; }
  void SetRecvBufSize(std::int32_t value);
  // 224.0.1.0..239.255.255.255, stored as written.
  const String& GroupAddress() const { return FGroupAddress; }
  void SetGroupAddress(const String& value);
  // Any value is stored; the open uses its low 16 bits (-1 is port 65535).
  std::int32_t GroupPort() const { return FGroupPort; }
  void SetGroupPort(std::int32_t value);

  // The four below extend the component; at their defaults (the values of a new component)
  // it opens, sends and stores exactly as without them, and a form stores each one only when
  // it differs from its default. They come before Actived, as every configuration property
  // does: a form restores them before its Actived opens the component.

  // Empty (the default): the open joins GroupAddress from any source. Otherwise the IPv4
  // unicast addresses of the senders to take datagrams from, separated by commas ("10.0.0.9"
  // or "10.0.0.9, 10.0.0.10"; blanks around each allowed, stored as written): the open joins
  // (source, group) once for each (IGMPv3; the source-specific range is 232.0.0.0/8, though
  // any group takes sources), and the close leaves each of them. Datagrams to the group from
  // any other sender then never reach the handler; unicast to LocalAddress:GroupPort still
  // arrives, from any sender. Several components on one port filter each for itself: two that
  // join the same group from different sources each get only their own source's datagrams, one
  // that joins from any source gets all of them, and the host's membership (what its IGMP
  // reports ask for) is the union of their joins. The system takes a limited number of sources
  // per group and socket (net.ipv4.igmp_max_msf, 10 by default); beyond it the open fails.
  const String& SourceAddress() const { return FSourceAddress; }
  void SetSourceAddress(const String& value);
  // 0..255, default 10 (kMulticastTTL): the time-to-live of the datagrams sent to the group.
  // 0 keeps them on this host.
  std::int32_t TimeToLive() const { return FTimeToLive; }
  void SetTimeToLive(std::int32_t value);
  // True (the default) leaves it to the system whether this host's own sockets get what the
  // component sends to the group (Linux: they do). False turns that off for datagrams that
  // leave through a network device; on the loopback interface itself they still come back in.
  bool MulticastLoop() const { return FMulticastLoop; }
  void SetMulticastLoop(bool value);
  // 0 (the default): the socket that receives the group has RecvBufSize as its buffer. Otherwise
  // 2048..2147483647 bytes for that socket's buffer instead, of which the kernel grants at most
  // net.core.rmem_max; when it grants less, the open still succeeds and LastError() tells what
  // it granted (LastErrorCode() TMulticastError::RecvBufCapped). RecvBufSize keeps its range
  // and stays the buffer of the socket bound to LocalAddress.
  std::int32_t KernelRecvBufSize() const { return FKernelRecvBufSize; }
  void SetKernelRecvBufSize(std::int32_t value);
  // True while open. Setting it opens or closes; a failed open leaves it false. To learn whether
  // an open worked, use Connect()'s result: Actived() read right after SetActived(true) races
  // with a handler that closes the component on its first call, which may come before the read.
  bool Actived() const { return FActived; }
  void SetActived(bool value);
  // While open with a handler assigned, assignments are ignored. Assigning one while open
  // with CanRead true starts the receiver, which first delivers what is already queued.
  TUDPOnRecv OnDataArrive() const { return FOnDataArrive; }
  void SetOnRecv(TUDPOnRecv value);

  // Hands one datagram for GroupAddress:GroupPort to the socket layer without copying it.
  // False when CanWrite is false, the component is closed, `count` is negative or above
  // 65507, `buffer` is null with a positive count, or the socket layer refuses it.
  bool Send(const void* buffer, std::int32_t count);
  // Hands the datagrams to the socket layer in order, many per system call, with the checks of
  // Send for each one; runs of equal size go as one segmented message each. Gives how many went:
  // the first that fails a check or that the socket layer refuses, and all after it, are not sent.
  // 0 when CanWrite is false or it is closed.
  //   TDatagram batch[] = {{"a", 1}, {"bc", 2}};
  //   std::size_t sent = socket.Send(batch);
  std::size_t Send(std::span<const TDatagram> datagrams);

  // Appends the host's IPv4 addresses to `list`: those the resolver gives for the host's name,
  // in its order (duplicates kept), then those of the interfaces that are up, in interface
  // order, that the resolver did not give (each once). Asks anew every call; keeps the entries
  // `list` had.
  static void LocalIPs(TStringList& list);
  // Whether `address`, without blanks around it, is one of the host's addresses. An empty
  // `address` receives the host's first address (true); false when the host lists none.
  static bool LocalIPValid(String& address);
  // Appends the hardware address of each network adapter as "0A-1B-2C-3D-4E-5F".
  static void LocalMAC(TStringList& list);
  // One adapter's hardware address and the interface that has it.
  struct THardwareAddress {
    String Address;    // "0A-1B-2C-3D-4E-5F", as LocalMAC lists it
    String Interface;  // "eth0"; empty when the interface went while it was asked
  };
  // LocalMAC's entries, in its order, with the interface of each.
  static std::vector<THardwareAddress> HardwareAddresses();

  // One of the host's IPv4 addresses and where it was found.
  struct THostAddress {
    String Address;     // dotted-decimal, as LocalIPs lists it
    String Interface;   // the interface that carries it ("lo", "eth1"); empty when none does
                        // (the 127.0.1.1 that Debian's /etc/hosts gives the host's name)
    bool FromResolver;  // the resolver gave it for the host's name
  };
  // LocalIPs's entries, in its order, with where each came from.
  static std::vector<THostAddress> HostAddresses();

  // Why the receive thread ended early: the message of the exception that escaped the handler
  // (what() of a std::exception), or why its socket could not be read ("receive on descriptor
  // 7: Bad file descriptor; the receiver has stopped"); kept until the next open, empty
  // otherwise. Safe to read from any thread at any time while the component exists, also while
  // another thread opens or closes it.
  String ReceiveError() const;

  // Why the last open, Send or writer call failed: the step and the value with the system's
  // message for an open or a send ("bind 127.0.0.1:7000: Address already in use"); for a value
  // that a writer refused, the property, the value in form notation and the writer's rule
  // ("GroupAddress '239.1.2.300' refused: takes a multicast group from 224.0.1.0 to
  // 239.255.255.255"); for a writer called while open, "SendBufSize 4096 ignored: the component
  // is open" ("OnDataArrive ignored: the component is open with a handler assigned"). Empty
  // once the next open, Send or writer call succeeds: every writer call that takes its value
  // clears it, Actived's too (to the value it holds, or a close). The results themselves stay
  // as they are (Actived false, -1, false, the old value kept); this only says why. The one
  // success that leaves a reason: an open whose KernelRecvBufSize the kernel granted only in
  // part ("KernelRecvBufSize 8388608: the kernel granted 4194304 bytes (net.core.rmem_max
  // 4194304)"), with Actived true. Safe to read from any thread at any time while the
  // component exists, also while another thread opens or closes it.
  String LastError() const;
  // The same failure as a code, to branch on: the system's error (std::system_category()) for
  // a system call that failed, such as EADDRINUSE for a port that another program holds
  // (compare with std::errc::address_in_use); a TMulticastError for a value refused or an
  // operation in the wrong state (TMulticastError::ValueRefused, IgnoredWhileOpen, NotOpen,
  // ...). Set and cleared together with LastError(), so an empty code means no failure. Safe to
  // read from any thread at any time, as LastError() is.
  std::error_code LastErrorCode() const;

  // The steps behind Actived, for callers who want their results. On a component that holds
  // its sockets already, AddToGroup and Connect change nothing and fail (LastError says so).
  int AddToGroup();  // 0 opened, -1 failed (nothing held)
  // AddToGroup, then the receiver, as SetActived(true) does; true when it opened. The result
  // is the open's own, race-free even when the handler closes the component on its first call.
  bool Connect();
  bool DisConnect();  // Close, then Actived false; always true
  bool Close();       // stops the receiver, leaves the group, closes the socket; always true
  // Starts the receiver when there is none. Callers make sure the component is open with
  // CanRead true and a handler assigned; on a closed component it starts nothing, and
  // LastError() says so (TMulticastError::NotOpen). The receiver's first handler call comes only
  // after the start (by Connect, or by SetOnRecv while open) has recorded it and, for Connect, set
  // Actived, so a handler that clears Actived or destroys the component on its first call
  // behaves as on any later one.
  void StartReceive();

  // The descriptor of the open component's socket bound to LocalAddress:GroupPort, from which
  // it sends; -1 while it holds none.
  int SocketHandle() const;

  static const TClassInfo& StaticClassType();
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  // What an open holds: the sockets, the group membership, the destination of Send and the
  // receive thread. Made with the component, so that this header names no socket or thread type.
  struct TEndpoint;
  // The open, the close and the receiver's start, which both component classes share.
  template <class>
  friend struct TSocketLifecycle;

  // StartReceive with its outcome: a code, with the reason in `why`, when no thread could be
  // started. After success the component may already be closed or destroyed by the handler.
  std::error_code TryStartReceive(String& why);

  bool FActived = false;
  std::int32_t FSendBufSize;
  std::int32_t FRecvBufSize;
  String FLocalAddress;
  bool FCanRead;
  bool FCanWrite;
  String FGroupAddress;
  std::int32_t FGroupPort;
  String FSourceAddress;
  std::int32_t FTimeToLive;
  bool FMulticastLoop;
  std::int32_t FKernelRecvBufSize;
  TUDPOnRecv FOnDataArrive;
  const std::unique_ptr<TEndpoint> FEndpoint;
};

// TMulticastSocket6: the same component for an IPv6 multicast group. It has TMulticastSocket's
// published property names, in the same order, with the same defaults but for the two
// addresses, its handler type (fromIP as IPv6 text: "fd00::2", "fe80::2%eth0"), Send and the
// batch Send, LastError(), and behaves as it does in every respect but the addresses:
//
//   skylark::TMulticastSocket6 socket(nullptr);    // LocalAddress: the host's first IPv6
//   socket.SetLocalIP("fe80::1%eth1");             // address on a multicast interface
//   socket.SetGroupAddress("ff15::1");             // the default, site-local
//   if (!socket.Connect()) ...                     // joins on eth1 (MLD); false: see LastError()
//   socket.Send("hello", 5);                       // to [ff15::1]:6000, hop limit 10
//
// - GroupAddress takes an IPv6 multicast group (ff00::/8) whose scope carries traffic between
//   hosts: link-local (ff02::, ff12::, ...) and wider; interface-local (ff01::) and the
//   reserved scopes 0 and f are refused, and so is IPv4 text (IPv4 groups take
//   TMulticastSocket). The default is ff15::1: site-local scope with the transient flag set,
//   so that it is none of the groups that IANA assigns for good (ff05::1:3, for instance, is
//   every DHCP server's). A link-local group may carry a zone ("ff02::1:3%eth1"), which must
//   be LocalAddress's interface; without one it is joined on that interface.
// - LocalAddress takes one of the host's IPv6 addresses (LocalIPs), a link-local one with its
//   zone ("fe80::1%eth1", the interface's name or index); any spelling of the address is
//   taken and stored as written. Its interface is the one the component joins on and sends
//   from (IPV6_JOIN_GROUP, IPV6_MULTICAST_IF by interface index). An empty text stands for
//   the host's first IPv6 address on an interface that is up and carries multicast. Linux
//   routes no IPv6 multicast over the loopback interface, so an open on ::1 fails and says
//   so; on one host, a veth pair in a network namespace does what 127.0.0.1 does for IPv4.
// - The datagrams go with the hop limit TimeToLive, 10 by default (IPV6_MULTICAST_HOPS); one
//   carries at most 65527 bytes. Where the host cannot make an IPv6 socket (IPv6 disabled),
//   the open fails and LastError() says so.
// - SourceAddress, MulticastLoop and KernelRecvBufSize are TMulticastSocket's, for IPv6 senders
//   (MLDv2 source-specific joins) and its options; at their defaults a form of the class is
//   what it was without them.
class SKYLARK_API TMulticastSocket6 : public TComponent {
 public:
  static constexpr std::int32_t kMinBufSize = TMulticastSocket::kMinBufSize;
  static constexpr std::int32_t kMaxBufSize = TMulticastSocket::kMaxBufSize;
  // The largest payload of one IPv6 UDP datagram (without jumbograms).
  static constexpr std::int32_t kMaxDatagram = 65527;
  // The default TimeToLive, the hop limit of what it sends.
  static constexpr std::int32_t kHopLimit = TMulticastSocket::kMulticastTTL;
  static constexpr const char* kDefaultGroup = "ff15::1";

  // A closed component with TMulticastSocket's defaults, but LocalAddress the host's first
  // IPv6 address on a multicast interface (empty on a host without one) and GroupAddress
  // kDefaultGroup.
  explicit TMulticastSocket6(TComponent* owner = nullptr);
  ~TMulticastSocket6() override;

  const String& LocalAddress() const { return FLocalAddress; }
  void SetLocalIP(const String& value);
  bool CanRead() const { return FCanRead; }
  void SetCanRead(bool value);
  bool CanWrite() const { return FCanWrite; }
  void SetCanWrite(bool value);
  std::int32_t SendBufSize() const { return FSendBufSize; }
  void SetSendBufSize(std::int32_t value);
  std::int32_t RecvBufSize() const { return FRecvBufSize; }
  void SetRecvBufSize(std::int32_t value);
  const String& GroupAddress() const { return FGroupAddress; }
  void SetGroupAddress(const String& value);
  std::int32_t GroupPort() const { return FGroupPort; }
  void SetGroupPort(std::int32_t value);

  // As TMulticastSocket's, in the same place before Actived, each stored only where it is not
  // at its default.

  // Empty (the default): the open joins GroupAddress from any source. Otherwise the IPv6
  // unicast addresses of the senders to take datagrams from, separated by commas
  // ("2001:db8::9, fe80::9%eth1"; any spelling, blanks around each allowed, stored as written;
  // a link-local one's zone, where given, must be LocalAddress's interface): the open joins
  // (source, group) once for each on LocalAddress's interface (MCAST_JOIN_SOURCE_GROUP, MLDv2;
  // the source-specific range is ff3x::/32, though any group takes sources), and the close
  // leaves each of them (MCAST_LEAVE_SOURCE_GROUP). Datagrams to the group from any other sender
  // then never reach the handler; unicast to LocalAddress:GroupPort still arrives. Components on
  // one port filter each for itself, as TMulticastSocket's do. The system takes a limited number
  // of sources per group and socket (net.ipv6.mld_max_msf, 64 by default); beyond it the open
  // fails.
  const String& SourceAddress() const { return FSourceAddress; }
  void SetSourceAddress(const String& value);
  // 0..255, default 10 (kHopLimit): the hop limit of the datagrams sent to the group. 0 keeps
  // them on this host.
  std::int32_t TimeToLive() const { return FTimeToLive; }
  void SetTimeToLive(std::int32_t value);
  // True (the default) leaves it to the system whether this host's own sockets get what the
  // component sends to the group (Linux: they do, a copy looped back on the sending
  // interface). False stops that copy (IPV6_MULTICAST_LOOP 0); a socket of this host on another
  // interface that the datagram reaches over the link still gets it.
  bool MulticastLoop() const { return FMulticastLoop; }
  void SetMulticastLoop(bool value);
  // As TMulticastSocket's: 0 (the default) gives the group socket RecvBufSize; otherwise
  // 2048..2147483647 bytes, of which the kernel grants at most net.core.rmem_max, and LastError()
  // tells an open what it granted when it granted less (TMulticastError::RecvBufCapped).
  std::int32_t KernelRecvBufSize() const { return FKernelRecvBufSize; }
  void SetKernelRecvBufSize(std::int32_t value);
  bool Actived() const { return FActived; }
  void SetActived(bool value);
  TUDPOnRecv OnDataArrive() const { return FOnDataArrive; }
  void SetOnRecv(TUDPOnRecv value);

  // As TMulticastSocket's, with counts up to kMaxDatagram.
  bool Send(const void* buffer, std::int32_t count);
  std::size_t Send(std::span<const TDatagram> datagrams);

  // Appends the host's IPv6 addresses: those the resolver gives for the host's name (an IPv6
  // lookup), in its order, then those of the interfaces that are up, in interface order, that
  // the resolver did not give, each once; a link-local one with its zone ("fe80::1%eth1").
  static void LocalIPs(TStringList& list);
  // Whether `address`, without blanks around it, names one of the host's IPv6 addresses (in
  // any spelling; a link-local one with its zone). An empty `address` receives the host's
  // first address on an interface that carries multicast, or its first at all (true); false
  // when the host lists none.
  static bool LocalIPValid(String& address);
  struct THostAddress {
    String Address;     // as LocalIPs lists it
    String Interface;   // the interface that carries it; empty when none does
    bool FromResolver;  // the resolver gave it for the host's name
    bool Multicast;     // its interface is up, carries multicast and is not the loopback one
  };
  static std::vector<THostAddress> HostAddresses();

  String ReceiveError() const;
  String LastError() const;
  std::error_code LastErrorCode() const;

  int AddToGroup();
  bool Connect();
  bool DisConnect();
  bool Close();
  void StartReceive();
  // The descriptor of the socket bound to LocalAddress:GroupPort; -1 while it holds none.
  int SocketHandle() const;

  static const TClassInfo& StaticClassType();
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  struct TEndpoint;
  template <class>
  friend struct TSocketLifecycle;

  bool FActived = false;
  std::int32_t FSendBufSize;
  std::int32_t FRecvBufSize;
  String FLocalAddress;
  bool FCanRead;
  bool FCanWrite;
  String FGroupAddress;
  std::int32_t FGroupPort;
  String FSourceAddress;
  std::int32_t FTimeToLive;
  bool FMulticastLoop;
  std::int32_t FKernelRecvBufSize;
  TUDPOnRecv FOnDataArrive;
  const std::unique_ptr<TEndpoint> FEndpoint;
};

}  // namespace skylark
