// The published property set of a component class, TMulticastSocket or TMulticastSocket6: the
// same names, kinds, defaults and order for both, each property at its place (TSocketProperty).
// Only the rules of the addresses (and of the hop limit's name) differ, which the class gives.
#pragma once

#include <string>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/TypeInfo.h>
#include <skylark/design/DatagramHooks.h>
#include "MulticastSocket/SocketProperties.h"
#include "MulticastSocket/WriterReasons.h"

namespace skylark {

// What a class gives of its own: the rules and choices of its addresses, and the rule of its
// TimeToLive.
struct TAddressRules {
  String (*LocalAddress)(const TComponent&);
  std::vector<TPropValue> (*LocalChoices)(const TComponent&);
  String (*GroupAddress)(const TComponent&);
  String (*SourceAddress)(const TComponent&);
  String (*TimeToLive)(const TComponent&);
};

template <class T>
struct TPublishedSet {
  static const T& Of(const TComponent& c) { return static_cast<const T&>(c); }

  static String GroupPortEffect(const TComponent& c) { return PortEffect(Of(c).GroupPort()); }
  // Every writer sets or clears LastError, which is the reason of its refusal.
  static String WriterRefusal(const TComponent& c) { return Of(c).LastError(); }
  // A failed open is Actived's refusal: its reason names the step that failed.
  static String ActivedRefusal(const TComponent& c) {
    if (Of(c).Actived()) return String();
    String why = Of(c).LastError();
    return why.empty() ? why
                       : Quoted(T::StaticClassType().Properties[kActived], true) +
                             " refused: the open failed: " + why;
  }
  // While open the configuration writers ignore every value, and the handler's writer while a
  // handler is assigned: a host shows them read-only.
  static String ConfigurationFrozen(const TComponent& c) {
    return Of(c).Actived() ? "is frozen while the component is open: set Actived to False to "
                             "change it"
                           : String();
  }
  static String HandlerFrozen(const TComponent& c) {
    return Of(c).Actived() && Of(c).OnDataArrive()
               ? "keeps its handler while the component is open: set Actived to False to change it"
               : String();
  }
  // What a design host that runs the component needs of it: how much of a cut datagram the
  // handler's buffer holds, and how to send one datagram.
  static std::int32_t ReceiveLength(const TComponent& c) { return Of(c).SendBufSize(); }
  static String SendDatagram(TComponent& c, const String& bytes) {
    auto& socket = static_cast<T&>(c);
    if (bytes.size() > static_cast<std::size_t>(T::kMaxDatagram))
      return "Send: " + std::to_string(bytes.size()) + " bytes are more than a datagram carries (" +
             std::to_string(T::kMaxDatagram) + ")";
    return socket.Send(bytes.data(), static_cast<std::int32_t>(bytes.size())) ? String()
                                                                              : socket.LastError();
  }

  static TClassInfo Make(const char* className, const TAddressRules& rules) {
    // Each at its place (TSocketProperty), in the declared order, which forms store.
    std::vector<TPropInfo> properties(kPropertyCount);
    properties[kLocalAddress] = Published<&T::LocalAddress, &T::SetLocalIP>("LocalAddress")
                                    .WithRule(rules.LocalAddress)
                                    .WithChoices(rules.LocalChoices);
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
                                    .WithRule(rules.GroupAddress);
    properties[kGroupPort] =
        Published<&T::GroupPort, &T::SetGroupPort>("GroupPort", std::int32_t{6000})
            .WithRule(&GroupPortRule)
            .WithEffect(&GroupPortEffect);
    properties[kSourceAddress] = Published<&T::SourceAddress, &T::SetSourceAddress>("SourceAddress")
                                     .WithRule(rules.SourceAddress);
    properties[kTimeToLive] = Published<&T::TimeToLive, &T::SetTimeToLive>(
                                  "TimeToLive", std::int32_t{TMulticastSocket::kMulticastTTL})
                                  .WithRule(rules.TimeToLive);
    properties[kMulticastLoop] =
        Published<&T::MulticastLoop, &T::SetMulticastLoop>("MulticastLoop", true)
            .WithRule(&MulticastLoopRule);
    properties[kKernelRecvBufSize] = Published<&T::KernelRecvBufSize, &T::SetKernelRecvBufSize>(
                                         "KernelRecvBufSize", std::int32_t{0})
                                         .WithRule(&KernelRecvBufSizeRule);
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
    return TClassInfo{className,
                      &TComponent::StaticClassType(),
                      std::move(properties),
                      [](TComponent* owner) -> TComponent* { return new T(owner); },
                      {DatagramSenderHooks<&SendDatagram>()}};
  }
};

}  // namespace skylark
