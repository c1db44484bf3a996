// TUDPOnRecv: the handler that receives each datagram, a method pointer (code and object).
//
// Bind a member function of any class in one line:
//   socket.SetOnRecv(TUDPOnRecv::Bind<&TMyApp::DataArrive>(this));
// where DataArrive takes (const void* buffer, int32_t len, String fromIP, uint16_t fromPort).
// A long-lived callable object binds the same way: TUDPOnRecv::Bind(callable). Copying a
// handler copies two pointers and allocates nothing.
#pragma once

#include <cstdint>

#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

struct TUDPOnRecv {
  using TCode = void (*)(void* object, const void* buffer, std::int32_t len, const String& fromIP,
                         std::uint16_t fromPort);

  TCode Code = nullptr;
  void* Data = nullptr;

  // Assigned when the code is not null.
  explicit operator bool() const { return Code != nullptr; }
  void operator()(const void* buffer, std::int32_t len, const String& fromIP,
                  std::uint16_t fromPort) const {
    Code(Data, buffer, len, fromIP, fromPort);
  }

  template <auto Method, class C>
  static TUDPOnRecv Bind(C* object) {
    return {[](void* o, const void* buffer, std::int32_t len, const String& fromIP,
               std::uint16_t fromPort) {
              (static_cast<C*>(o)->*Method)(buffer, len, fromIP, fromPort);
            },
            object};
  }

  // `callable` must outlive every use of the handler.
  template <class F>
  static TUDPOnRecv Bind(F& callable) {
    return {[](void* o, const void* buffer, std::int32_t len, const String& fromIP,
               std::uint16_t fromPort) { (*static_cast<F*>(o))(buffer, len, fromIP, fromPort); },
            &callable};
  }

  // The type-erased form in which the framework stores and restores handlers.
  TMethod AsMethod() const { return {reinterpret_cast<void (*)()>(Code), Data}; }
  static TUDPOnRecv FromMethod(TMethod m) { return {reinterpret_cast<TCode>(m.Code), m.Data}; }

  friend bool operator==(const TUDPOnRecv&, const TUDPOnRecv&) = default;
};

}  // namespace skylark
