// Construction, the configuration writers and the published property set.
#include <skylark/MulticastSocket.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/design/DatagramHooks.h>
#include "MulticastSocket/Address6.h"
#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/PublishedSet.h"
#include "MulticastSocket/SocketProperties.h"
#include "MulticastSocket/SourceList.h"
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

String SourceAddressRule(const TComponent&) {
  return "takes empty to join from any source, or the IPv4 unicast addresses of the senders to "
         "join from, separated by commas";
}

String TimeToLiveRule(const TComponent&) {
  return "takes 0 to 255: the time-to-live of the datagrams sent to the group";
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
  FTimeToLive = DefaultOf<std::int32_t>(kTimeToLive);
  FMulticastLoop = DefaultOf<bool>(kMulticastLoop);
  FKernelRecvBufSize = DefaultOf<std::int32_t>(kKernelRecvBufSize);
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

void TMulticastSocket::SetSourceAddress(const String& value) {
  TLastError& error = FEndpoint->LastError;
  if (!Configurable(FActived, error, kSourceAddress, value)) return;
  const TSourceList sources = ParseSources(value);
  if (!sources.Problem.empty()) {
    Refused(error, kSourceAddress, value,
            sources.Problem + "; " + Property(kSourceAddress).Rule(*this));
    return;
  }
  FSourceAddress = value;
  error.Clear();
}

void TMulticastSocket::SetTimeToLive(std::int32_t value) {
  TakeTimeToLive(FActived, FEndpoint->LastError, *this, Property(kTimeToLive), FTimeToLive, value);
}

void TMulticastSocket::SetMulticastLoop(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property(kMulticastLoop), FMulticastLoop, value);
}

void TMulticastSocket::SetKernelRecvBufSize(std::int32_t value) {
  TakeKernelRecvBufSize(FActived, FEndpoint->LastError, *this, Property(kKernelRecvBufSize),
                        FKernelRecvBufSize, value);
}

int TMulticastSocket::SocketHandle() const {
  return FEndpoint->SocketHandle;
}

String TMulticastSocket::ReceiveError() const {
  // One for the component's life, renewed by each open and filled by its receive threads.
  return FEndpoint->ReceiveError->Message();
}

const TClassInfo& TMulticastSocket::StaticClassType() {
  static const TClassInfo info = TPublishedSet<TMulticastSocket>::Make(
      "TMulticastSocket", {&LocalAddressRule, &LocalAddressChoices, &GroupAddressRule,
                           &SourceAddressRule, &TimeToLiveRule});
  return info;
}

}  // namespace skylark
