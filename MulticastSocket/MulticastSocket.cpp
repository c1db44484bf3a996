// Construction, the configuration writers and the published property set.
#include <skylark/MulticastSocket.h>

#include <string>
#include <variant>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/design/DatagramHooks.h>
#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/SocketProperties.h"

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

bool InBufRange(std::int32_t value) {
  return value >= TMulticastSocket::kMinBufSize && value <= TMulticastSocket::kMaxBufSize;
}

// The property and a value as the writers' reasons name them: the value in form notation, a
// long text cut.
String Quoted(TSocketProperty property, const TPropValue& value) {
  const TPropInfo& p = Property(property);
  const auto* text = std::get_if<String>(&value);
  return p.Name + " " + (text != nullptr ? FormQuoteShort(*text) : p.Text(value));
}

// The start of every configuration writer: while open the call is ignored, and LastError says
// so; false then.
bool Configurable(bool actived, TLastError& error, TSocketProperty property,
                  const TPropValue& value) {
  if (!actived) return true;
  error.Set(Quoted(property, value) + " ignored: the component is open",
            TMulticastError::IgnoredWhileOpen);
  return false;
}

// A value refused: LastError keeps the writer's rule.
void Refused(TLastError& error, TSocketProperty property, const TPropValue& value,
             const String& rule, TMulticastError code = TMulticastError::ValueRefused) {
  error.Set(Quoted(property, value) + " refused: " + rule, code);
}

// The end of every configuration writer: a value taken clears LastError, one refused keeps
// the writer's rule in it.
void Decided(bool taken, TLastError& error, const TComponent& self, TSocketProperty property,
             const TPropValue& value) {
  if (taken) {
    error.Clear();
    return;
  }
  Refused(error, property, value, Property(property).Rule(self));
}

const TMulticastSocket& Socket(const TComponent& c) {
  return static_cast<const TMulticastSocket&>(c);
}

String LocalAddressRule(const TStringList& addresses) {
  if (addresses.Count() == 0) return "takes one of the host's addresses, and the host lists none";
  String list;
  for (const String& a : addresses.Items()) list += (list.empty() ? "" : ", ") + a;
  return "takes one of the host's addresses: " + list;
}

String LocalAddressRule(const TComponent&) {
  TStringList addresses;
  TMulticastSocket::LocalIPs(addresses);
  return LocalAddressRule(addresses);
}

std::vector<TPropValue> LocalAddressChoices(const TComponent&) {
  TStringList addresses;
  TMulticastSocket::LocalIPs(addresses);
  std::vector<TPropValue> choices;
  for (const String& a : addresses.Items()) choices.emplace_back(a);
  return choices;
}

String BufSizeRule(const TComponent&) {
  return "takes " + std::to_string(TMulticastSocket::kMinBufSize) + " to " +
         std::to_string(TMulticastSocket::kMaxBufSize);
}

String GroupAddressRule(const TComponent&) {
  return "takes a multicast group from 224.0.1.0 to 239.255.255.255";
}

String GroupPortRule(const TComponent&) {
  return "takes any 32-bit integer, of which the open uses the low 16 bits";
}

// The open takes the port from the low 16 bits, so a value outside 1-65535 is another port.
String GroupPortEffect(const TComponent& c) {
  const std::int32_t value = Socket(c).GroupPort();
  const auto port = static_cast<std::uint16_t>(value);
  if (value == port && port != 0) return String();
  if (port == 0) return "the open uses port 0 (the low 16 bits): the system picks a free port";
  return "the open uses port " + std::to_string(port) + " (the low 16 bits)";
}

String CanReadRule(const TComponent&) {
  return "takes True or False: whether the open joins the group and receives";
}

String CanWriteRule(const TComponent&) {
  return "takes True or False: whether the open prepares for sending to the group";
}

String ActivedRule(const TComponent&) {
  return "takes True to open on LocalAddress:GroupPort and join GroupAddress, False to close";
}

String OnDataArriveRule(const TComponent&) {
  return "takes a method of the form's root, or none; while open with a handler it keeps that "
         "handler";
}

// While open the configuration writers ignore every value (Configurable), and the handler's
// writer while a handler is assigned.
String ConfigurationFrozen(const TComponent& c) {
  return Socket(c).Actived() ? "is frozen while the component is open: set Actived to False to "
                               "change it"
                             : String();
}

String HandlerFrozen(const TComponent& c) {
  return Socket(c).Actived() && Socket(c).OnDataArrive()
             ? "keeps its handler while the component is open: set Actived to False to change it"
             : String();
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
  Refused(error, kLocalAddress, value, LocalAddressRule(hosts),
          hosts.Count() == 0 ? TMulticastError::NoHostAddress : TMulticastError::ValueRefused);
}

void TMulticastSocket::SetCanRead(bool value) {
  if (!Configurable(FActived, FEndpoint->LastError, kCanRead, value)) return;
  FCanRead = value;
  FEndpoint->LastError.Clear();
}

void TMulticastSocket::SetCanWrite(bool value) {
  if (!Configurable(FActived, FEndpoint->LastError, kCanWrite, value)) return;
  FCanWrite = value;
  FEndpoint->LastError.Clear();
}

void TMulticastSocket::SetSendBufSize(std::int32_t value) {
  if (!Configurable(FActived, FEndpoint->LastError, kSendBufSize, value)) return;
  if (InBufRange(value)) FSendBufSize = value;
  Decided(InBufRange(value), FEndpoint->LastError, *this, kSendBufSize, value);
}

void TMulticastSocket::SetRecvBufSize(std::int32_t value) {
  if (!Configurable(FActived, FEndpoint->LastError, kRecvBufSize, value)) return;
  if (InBufRange(value)) FRecvBufSize = value;
  Decided(InBufRange(value), FEndpoint->LastError, *this, kRecvBufSize, value);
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
}

void TMulticastSocket::SetGroupPort(std::int32_t value) {
  if (!Configurable(FActived, FEndpoint->LastError, kGroupPort, value)) return;
  FGroupPort = value;
  FEndpoint->LastError.Clear();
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
            .WithFrozen(&HandlerFrozen)
            .WithExtension(DatagramHandlerHooks<TUDPOnRecv, &ReceiveLength>());
    // Every writer sets or clears LastError, which is the reason of its refusal; every one but
    // the state's is frozen while open.
    for (TPropInfo& p : properties) {
      if (p.RefusalOf == nullptr) p.RefusalOf = &WriterRefusal;
      if (p.FrozenOf == nullptr && !p.IsState) p.FrozenOf = &ConfigurationFrozen;
    }
    return TClassInfo{"TMulticastSocket",
                      &TComponent::StaticClassType(),
                      std::move(properties),
                      [](TComponent* owner) -> TComponent* { return new TMulticastSocket(owner); },
                      {DatagramSenderHooks<&SendDatagram>()}};
  }();
  return info;
}

}  // namespace skylark
