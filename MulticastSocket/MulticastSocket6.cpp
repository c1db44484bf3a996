// TMulticastSocket6: construction, the configuration writers and the published property set.
#include <string>
#include <variant>
#include <vector>

#include <skylark/MulticastSocket.h>
#include <skylark/core/ClassRegistry.h>
#include <skylark/design/DatagramHooks.h>
#include "MulticastSocket/Address6.h"
#include "MulticastSocket/GroupEndpoint6.h"
#include "MulticastSocket/Lifecycle.h"
#include "MulticastSocket/PublishedSet.h"
#include "MulticastSocket/SocketProperties.h"
#include "MulticastSocket/SourceList.h"
#include "MulticastSocket/WriterReasons.h"

namespace skylark {
namespace {

// TMulticastSocket's names in its order.
const TPropInfo& Property6(TSocketProperty p) {
  // The enumerator is the index: TPublishedSet::Make puts each description at its TSocketProperty
  // place.
  return TMulticastSocket6::StaticClassType().Properties[p];
}

String LocalAddressRule6(const TComponent&) {
  // Listed anew on each call, so the rule names the addresses the host has now.
  TStringList addresses;
  TMulticastSocket6::LocalIPs(addresses);
  return HostAddressRule(addresses, "IPv6 ");
}

std::vector<TPropValue> LocalAddressChoices6(const TComponent&) {
  TStringList addresses;
  TMulticastSocket6::LocalIPs(addresses);
  std::vector<TPropValue> choices;
  for (const String& a : addresses.Items()) choices.emplace_back(a);
  return choices;
}

String GroupAddressRule6(const TComponent&) {
  return "takes an IPv6 multicast group (ff00::/8) of link-local scope or wider, such as "
         "ff02::1:3 or ff15::1; a zone only on a link-local one";
}

String SourceAddressRule6(const TComponent&) {
  return "takes empty to join from any source, or the IPv6 unicast addresses of the senders to "
         "join from, separated by commas";
}

String TimeToLiveRule6(const TComponent&) {
  return "takes 0 to 255: the hop limit of the datagrams sent to the group";
}

// Only for a property published with a default, and T must be the very type it was published with,
// or std::get throws. SendBufSize is published with std::int32_t{16384}, so
// DefaultOf6<std::int32_t>(kSendBufSize) gives 16384.
template <class T>
T DefaultOf6(TSocketProperty p) {
  return std::get<T>(*Property6(p).Default);
}

}  // namespace

TMulticastSocket6::TMulticastSocket6(TComponent* owner) : FEndpoint(std::make_unique<TEndpoint>()) {
  // As TMulticastSocket's: the host's address first, the other defaults stored directly, the
  // owner's list last.
  LocalIPValid(FLocalAddress);
  FCanRead = DefaultOf6<bool>(kCanRead);
  FCanWrite = DefaultOf6<bool>(kCanWrite);
  FSendBufSize = DefaultOf6<std::int32_t>(kSendBufSize);
  FRecvBufSize = DefaultOf6<std::int32_t>(kRecvBufSize);
  // GroupAddress is published without a default, so DefaultOf6 has nothing to read for it.
  FGroupAddress = kDefaultGroup;
  FGroupPort = DefaultOf6<std::int32_t>(kGroupPort);
  FTimeToLive = DefaultOf6<std::int32_t>(kTimeToLive);
  FMulticastLoop = DefaultOf6<bool>(kMulticastLoop);
  FKernelRecvBufSize = DefaultOf6<std::int32_t>(kKernelRecvBufSize);
  InsertIntoOwner(owner);
}

// Members are destroyed after this body, so FEndpoint still exists while Close runs.
TMulticastSocket6::~TMulticastSocket6() {
  Close();
}

void TMulticastSocket6::SetLocalIP(const String& value) {
  TLastError& error = FEndpoint->LastError;
  const TPropInfo& p = Property6(kLocalAddress);
  if (!Configurable(FActived, error, p, value)) return;
  // LocalIPValid may rewrite its argument, so it works on a copy. An empty value comes back as the
  // host's first address on an interface that carries multicast, or the first of all if none does,
  // and that address is stored. Other text is stored as it was written.
  String address = value;
  if (LocalIPValid(address)) {
    FLocalAddress = address;
    error.Clear();
    return;
  }
  // The refusal lists the host's addresses; an empty list also changes the code below to
  // NoHostAddress.
  TStringList hosts;
  LocalIPs(hosts);
  // Say what is wrong with the text itself where something is: IPv4, a zone, none where one
  // belongs.
  String why;
  String said;
  const String trimmed = Trim(value);
  // Two hints are possible. Text that does not parse gets the parser's reason. Text that parses
  // but lacks a needed zone, such as fe80::1, gets the zone hint, since LocalIPValid compares
  // zones and 0 does not match the listed one. An empty value is refused only when the host has no
  // address, so it gets no hint; a well-formed address the host lacks gets none either.
  if (const auto parsed = ParseAddress6(trimmed, why); !parsed && !trimmed.empty())
    said =
        "; " + trimmed + " " + why + (LooksIPv4(trimmed) ? " (IPv4 takes TMulticastSocket)" : "");
  else if (parsed && parsed->Zone == 0 && TakesZone(parsed->Address))
    said = "; a link-local address takes its zone (fe80::1%eth0)";
  Refused(error, p, value, HostAddressRule(hosts, "IPv6 ") + said,
          hosts.Count() == 0 ? TMulticastError::NoHostAddress : TMulticastError::ValueRefused);
}

void TMulticastSocket6::SetCanRead(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property6(kCanRead), FCanRead, value);
}

void TMulticastSocket6::SetCanWrite(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property6(kCanWrite), FCanWrite, value);
}

void TMulticastSocket6::SetSendBufSize(std::int32_t value) {
  TakeBufSize(FActived, FEndpoint->LastError, *this, Property6(kSendBufSize), FSendBufSize, value);
}

void TMulticastSocket6::SetRecvBufSize(std::int32_t value) {
  TakeBufSize(FActived, FEndpoint->LastError, *this, Property6(kRecvBufSize), FRecvBufSize, value);
}

void TMulticastSocket6::SetGroupAddress(const String& value) {
  const TPropInfo& p = Property6(kGroupAddress);
  if (!Configurable(FActived, FEndpoint->LastError, p, value)) return;
  // Stored as written, and read again at each open, as TMulticastSocket's.
  const String why = GroupRefusal6(value);
  if (why.empty()) {
    FGroupAddress = value;
    FEndpoint->LastError.Clear();
    return;
  }
  Refused(FEndpoint->LastError, p, value,
          p.Rule(*this) + "; " + FormQuoteShort(value) + " " + why +
              (LooksIPv4(Trim(value)) ? " (IPv4 groups take TMulticastSocket)" : ""));
}

void TMulticastSocket6::SetGroupPort(std::int32_t value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property6(kGroupPort), FGroupPort, value);
}

// The list is parsed here only to check it: the text itself is stored, and one bad entry refuses
// the whole value, leaving the old one in place.
void TMulticastSocket6::SetSourceAddress(const String& value) {
  TLastError& error = FEndpoint->LastError;
  const TPropInfo& p = Property6(kSourceAddress);
  if (!Configurable(FActived, error, p, value)) return;
  const TSourceList6 sources = ParseSources6(value);
  if (!sources.Problem.empty()) {
    // The particular problem comes first, then the general rule.
    Refused(error, p, value, sources.Problem + "; " + p.Rule(*this));
    return;
  }
  FSourceAddress = value;
  error.Clear();
}

void TMulticastSocket6::SetTimeToLive(std::int32_t value) {
  TakeTimeToLive(FActived, FEndpoint->LastError, *this, Property6(kTimeToLive), FTimeToLive, value);
}

void TMulticastSocket6::SetMulticastLoop(bool value) {
  TakeWhileClosed(FActived, FEndpoint->LastError, Property6(kMulticastLoop), FMulticastLoop, value);
}

void TMulticastSocket6::SetKernelRecvBufSize(std::int32_t value) {
  TakeKernelRecvBufSize(FActived, FEndpoint->LastError, *this, Property6(kKernelRecvBufSize),
                        FKernelRecvBufSize, value);
}

// Unlike the other writers here, this one can take effect while the component is open: if no
// handler is assigned yet, the value is stored and, with CanRead set, the receiver starts at once.
// With a handler assigned, the call is ignored and LastError says so.
void TMulticastSocket6::SetOnRecv(TUDPOnRecv value) {
  TSocketLifecycle<TMulticastSocket6>::SetOnRecv(*this, value, Property6(kOnDataArrive).Name);
}

const TClassInfo& TMulticastSocket6::StaticClassType() {
  // The order must follow TAddressRules: the last three rules have the same type, so swapping them
  // would compile and attach the wrong rule to a property.
  static const TClassInfo info = TPublishedSet<TMulticastSocket6>::Make(
      "TMulticastSocket6", {&LocalAddressRule6, &LocalAddressChoices6, &GroupAddressRule6,
                            &SourceAddressRule6, &TimeToLiveRule6});
  return info;
}

}  // namespace skylark
