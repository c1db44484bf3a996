// Construction, the configuration writers and the published property set.
#include <skylark/MulticastSocket.h>

#include <string>
#include <variant>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/design/DatagramHooks.h>
#include "MulticastSocket/Address6.h"
#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/SocketProperties.h"
#include "MulticastSocket/WriterReasons.h"

namespace skylark {
namespace {

constexpr std::uint32_t kFirstGroup = 0xE0000100;  // 224.0.1.0: 224.0.0.x is link-local
constexpr std::uint32_t kLastGroup = 0xEFFFFFFF;   // 239.255.255.255
// The group of a new component. Forms store GroupAddress whatever it holds, so its description
// has no default to take this from.
constexpr const char* kNewGroupAddress = "225.0.0.1";

template <class T>
T DefaultOf(TSocketProperty p) {
  return std::get<T>(*Property(p).Default);
}

bool Configurable(bool actived, TLastError& error, TSocketProperty property,
                  const TPropValue& value) {
  return Configurable(actived, error, Property(property), value);
}

void Refused(TLastError& error, TSocketProperty property, const TPropValue& value,
             const String& rule, TMulticastError code = TMulticastError::ValueRefused) {
  Refused(error, Property(property), value, rule, code);
}

void Decided(bool taken, TLastError& error, const TComponent& self, TSocketProperty property,
             const TPropValue& value) {
  Decided(taken, error, self, Property(property), value);
}

String Quoted(TSocketProperty property, const TPropValue& value) {
  return Quoted(Property(property), value);
}

const TMulticastSocket& Socket(const TComponent& c) {
  return static_cast<const TMulticastSocket&>(c);
}

String LocalAddressRule(const TComponent&) {
  TStringList addresses;
  TMulticastSocket::LocalIPs(addresses);
  return HostAddressRule(addresses);
}

std::vector<TPropValue> LocalAddressChoices(const TComponent&) {
  TStringList addresses;
  TMulticastSocket::LocalIPs(addresses);
  std::vector<TPropValue> choices;
  for (const String& a : addresses.Items()) choices.emplace_back(a);
  return choices;
}

String GroupAddressRule(const TComponent&) {
  return "takes a multicast group from 224.0.1.0 to 239.255.255.255";
}

// The open takes the port from the low 16 bits, so a value outside 1-65535 is another port.
String GroupPortEffect(const TComponent& c) {
  return PortEffect(Socket(c).GroupPort());
}

String WriterRefusal(const TComponent& c) {
  return Socket(c).LastError();
}

// A failed open is Actived's refusal: its reason names the step that failed.
String ActivedRefusal(const TComponent& c) {
  if (Socket(c).Actived()) return String();
  String why = Socket(c).LastError();
  return why.empty() ? why : Quoted(kActived, true) + " refused: the open failed: " + why;
}

// What a design host that runs the component needs of it: how much of a cut datagram the
// handler's buffer holds, and how to send one datagram.
std::int32_t ReceiveLength(const TComponent& c) {
  return Socket(c).SendBufSize();
}

String SendDatagram(TComponent& c, const String& bytes) {
  auto& socket = static_cast<TMulticastSocket&>(c);
  if (bytes.size() > static_cast<std::size_t>(TMulticastSocket::kMaxDatagram))
    return "Send: " + std::to_string(bytes.size()) + " bytes are more than a datagram carries (" +
           std::to_string(TMulticastSocket::kMaxDatagram) + ")";
  return socket.Send(bytes.data(), static_cast<std::int32_t>(bytes.size())) ? String()
                                                                            : socket.LastError();
}

}  // namespace

TMulticastSocket::TMulticastSocket(TComponent* owner) : FEndpoint(std::make_unique<TEndpoint>()) {
  // The host's first address first, then the other defaults as the published descriptions
  // give them, stored directly; the component enters its owner's list only once all of them
  // are in place.
  LocalIPValid(FLocalAddress);
  FCanRead = DefaultOf<bool>(kCanRead);
  FCanWrite = DefaultOf<bool>(kCanWrite);
  FSendBufSize = DefaultOf<std::int32_t>(kSendBufSize);
  FRecvBufSize = DefaultOf<std::int32_t>(kRecvBufSize);
  FGroupAddress = kNewGroupAddress;
  FGroupPort = DefaultOf<std::int32_t>(kGroupPort);
  InsertIntoOwner(owner);
}

TMulticastSocket::~TMulticastSocket() {
  Close();
}

void TMulticastSocket::SetLocalIP(const String& value) {
  TLastError& error = FEndpoint->LastError;
  if (!Configurable(FActived, error, kLocalAddress, value)) return;
  String address = value;
  if (LocalIPValid(address)) {
    FLocalAddress = address;
    error.Clear();
    return;
  }
  // The rule lists the host's addresses as they are now; a host without any is a case apart.
  TStringList hosts;
  LocalIPs(hosts);
  Refused(error, kLocalAddress, value,
          HostAddressRule(hosts) +
              (LooksIPv6(Trim(value)) ? "; IPv6 addresses take TMulticastSocket6" : ""),
          hosts.Count() == 0 ? TMulticastError::NoHostAddress : TMulticastError::ValueRefused);
}

void TMulticastSocket::SetCanRead(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property(kCanRead), FCanRead, value);
}

void TMulticastSocket::SetCanWrite(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property(kCanWrite), FCanWrite, value);
}

void TMulticastSocket::SetSendBufSize(std::int32_t value) {
  TakeBufSize(FActived, FEndpoint->LastError, *this, Property(kSendBufSize), FSendBufSize, value);
}

void TMulticastSocket::SetRecvBufSize(std::int32_t value) {
  TakeBufSize(FActived, FEndpoint->LastError, *this, Property(kRecvBufSize), FRecvBufSize, value);
}

void TMulticastSocket::SetGroupAddress(const String& value) {
  if (!Configurable(FActived, FEndpoint->LastError, kGroupAddress, value)) return;
  // Unreadable text parses as INADDR_NONE (255.255.255.255), which is outside the range. The
  // parser stops at a NUL, so a text with one in it would pass for the address before it.
  std::uint32_t address = ntohl(sys::inet_addr(value.c_str()));
  const bool taken =
      value.find('\0') == String::npos && address >= kFirstGroup && address <= kLastGroup;
  if (taken) FGroupAddress = value;
  Decided(taken, FEndpoint->LastError, *this, kGroupAddress, value);
  if (!taken && LooksIPv6(Trim(value)))
    Refused(FEndpoint->LastError, kGroupAddress, value,
            Property(kGroupAddress).Rule(*this) + "; IPv6 groups take TMulticastSocket6");
}

void TMulticastSocket::SetGroupPort(std::int32_t value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property(kGroupPort), FGroupPort, value);
}

int TMulticastSocket::SocketHandle() const {
  return FEndpoint->SocketHandle;
}

String TMulticastSocket::ReceiveError() const {
  // Made anew by each open and shared with its receive threads, which fill it.
  return FEndpoint->ReceiveError != nullptr ? FEndpoint->ReceiveError->Message() : String();
}

const TClassInfo& TMulticastSocket::StaticClassType() {
  using T = TMulticastSocket;
  static const TClassInfo info = [] {
    // Each at its place (TSocketProperty), in the declared order, which forms store.
    std::vector<TPropInfo> properties(kPropertyCount);
    properties[kLocalAddress] = Published<&T::LocalAddress, &T::SetLocalIP>("LocalAddress")
                                    .WithRule(&LocalAddressRule)
                                    .WithChoices(&LocalAddressChoices);
    properties[kCanRead] =
        Published<&T::CanRead, &T::SetCanRead>("CanRead", true).WithRule(&CanReadRule);
    properties[kCanWrite] =
        Published<&T::CanWrite, &T::SetCanWrite>("CanWrite", true).WithRule(&CanWriteRule);
    properties[kSendBufSize] =
        Published<&T::SendBufSize, &T::SetSendBufSize>("SendBufSize", std::int32_t{16384})
            .WithRule(&BufSizeRule);
    properties[kRecvBufSize] =
        Published<&T::RecvBufSize, &T::SetRecvBufSize>("RecvBufSize", std::int32_t{16384})
            .WithRule(&BufSizeRule);
    properties[kGroupAddress] = Published<&T::GroupAddress, &T::SetGroupAddress>("GroupAddress")
                                    .WithRule(&GroupAddressRule);
    properties[kGroupPort] =
        Published<&T::GroupPort, &T::SetGroupPort>("GroupPort", std::int32_t{6000})
            .WithRule(&GroupPortRule)
            .WithEffect(&GroupPortEffect);
    properties[kActived] = Published<&T::Actived, &T::SetActived>("Actived", false)
                               .WithRule(&ActivedRule)
                               .WithRefusal(&ActivedRefusal)
                               .AsState();
    properties[kOnDataArrive] =
        Published<&T::OnDataArrive, &T::SetOnRecv>("OnDataArrive")
            .WithRule(&OnDataArriveRule)
            .WithExtension(DatagramHandlerHooks<TUDPOnRecv, &ReceiveLength>());
    // Every writer sets or clears LastError, which is the reason of its refusal.
    for (TPropInfo& p : properties)
      if (p.RefusalOf == nullptr) p.RefusalOf = &WriterRefusal;
    return TClassInfo{"TMulticastSocket",
                      &TComponent::StaticClassType(),
                      std::move(properties),
                      [](TComponent* owner) -> TComponent* { return new TMulticastSocket(owner); },
                      {DatagramSenderHooks<&SendDatagram>()}};
  }();
  return info;
}

}  // namespace skylark
