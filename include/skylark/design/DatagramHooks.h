// The design host's datagram hooks: what a class whose components exchange datagrams tells a
// host that runs forms (the designer, which knows no class by name), so that the host can show
// each datagram that a component hands its handler and send one through a component. A class
// that gives none runs in such a host all the same; only its datagrams are not shown or sent.
//
// The class gives them as extensions (TExtension, <skylark/core/TypeInfo.h>) of its handler
// properties and of its class:
//   Published<&TFoo::OnData, &TFoo::SetOnData>("OnData")
//       .WithExtension(DatagramHandlerHooks<TFooOnData, &FooReceiveLength>()),
//   ...
//   TClassInfo{"TFoo", &TComponent::StaticClassType(), std::move(properties), create,
//              {DatagramSenderHooks<&FooSend>()}};
// and a host reads them through DatagramHandlerOf(prop) and DatagramSenderOf(info).
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

class TComponent;

// One datagram as a datagram handler was given it. `Buffer` holds `Len` bytes, or for -1 (a
// datagram longer than the receiver reads) as many as the property's ReceiveLengthOf says.
struct TDatagramCall {
  const void* Buffer;
  std::int32_t Len;
  const String& FromIP;
  std::uint16_t FromPort;
};
using TDatagramSink = std::function<void(const TDatagramCall&)>;

// The hooks of a handler property whose handlers receive datagrams.
struct TDatagramHandler {
  static constexpr const char* kExtensionKey = "skylark.DatagramHandler";
  // A handler of the property's type that hands each call to `*sink` when `sink` is not null
  // and holds a target. `sink` must outlive the handler.
  TMethod (*Make)(const TDatagramSink* sink) = nullptr;
  // How many bytes of a datagram longer than it reads the handler's buffer holds on
  // `component`; null where the class does not say (none, for a host).
  std::int32_t (*ReceiveLengthOf)(const TComponent& component) = nullptr;
};

// Sends `bytes` as one datagram through `component`, as a host's send box does: empty when it
// went, otherwise why not ("the component is closed", the system's reason).
using TSendDatagram = String (*)(TComponent& component, const String& bytes);

// The hook of a class whose components send datagrams.
struct TDatagramSender {
  static constexpr const char* kExtensionKey = "skylark.DatagramSender";
  TSendDatagram Send = nullptr;
};

// The code of the handlers that DatagramHandlerHooks makes: hands the call to the sink that the
// handler is on (TDatagramHandler::Make).
inline void CallDatagramSink(void* sink, const void* buffer, std::int32_t len, const String& fromIP,
                             std::uint16_t fromPort) {
  const auto* target = static_cast<const TDatagramSink*>(sink);
  if (target != nullptr && *target) (*target)({buffer, len, fromIP, fromPort});
}

inline TMethod MakeDatagramHandler(const TDatagramSink* sink) {
  void (*code)(void*, const void*, std::int32_t, const String&, std::uint16_t) = &CallDatagramSink;
  return {reinterpret_cast<void (*)()>(code), const_cast<void*>(static_cast<const void*>(sink))};
}

// The extension of a handler property of the type `Handler`, a handler type (TypeInfo.h,
// Published) whose code takes (void* object, const void* buffer, std::int32_t len,
// const String& fromIP, std::uint16_t fromPort), as TUDPOnRecv's does.
template <class Handler, std::int32_t (*ReceiveLengthOf)(const TComponent&) = nullptr>
TExtension DatagramHandlerHooks() {
  static_assert(std::is_same_v<decltype(Handler::Code), decltype(&CallDatagramSink)>,
                "a datagram handler's code takes the object, buffer, len, fromIP and fromPort");
  static const TDatagramHandler hooks{&MakeDatagramHandler, ReceiveLengthOf};
  return {TDatagramHandler::kExtensionKey, &hooks};
}

// The extension of a class whose components send through `Send`.
template <TSendDatagram Send>
TExtension DatagramSenderHooks() {
  static const TDatagramSender hook{Send};
  return {TDatagramSender::kExtensionKey, &hook};
}

// The hooks of `prop`; null when its handlers receive no datagrams.
inline const TDatagramHandler* DatagramHandlerOf(const TPropInfo& prop) {
  return static_cast<const TDatagramHandler*>(prop.Extension(TDatagramHandler::kExtensionKey));
}

// How a component of the class `info` (or of the nearest base class that says) sends a
// datagram; null for a class that sends nothing.
inline TSendDatagram DatagramSenderOf(const TClassInfo& info) {
  const auto* hook =
      static_cast<const TDatagramSender*>(FindClassExtension(info, TDatagramSender::kExtensionKey));
  return hook != nullptr ? hook->Send : nullptr;
}

}  // namespace skylark
