// Published properties: what a class tells the framework about its stored state.
//
// Each class lists its published properties in declaration order with their type, default,
// reader and writer. Form files are written and read through this list alone, so the order
// here is the order in which a form stores and restores a component.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <skylark/core/Exception.h>
#include <skylark/core/String.h>

namespace skylark {

class TComponent;

enum class TTypeKind { Integer, Boolean, String, Method };

// The name of a kind as the framework writes it ("Integer", "Boolean", "String", "Method").
const char* TypeKindName(TTypeKind kind);

// A method pointer with its type erased: a code address and the object it is called on.
// It is assigned when its code address is not null.
struct TMethod {
  void (*Code)() = nullptr;
  void* Data = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  friend bool operator==(const TMethod&, const TMethod&) = default;
};

using TPropValue = std::variant<std::int32_t, bool, String, TMethod>;

struct TPropInfo {
  String Name;
  TTypeKind Kind;
  // The default value; none for a property that is stored whenever it is not empty (strings)
  // or assigned (methods).
  std::optional<TPropValue> Default;
  TPropValue (*Get)(const TComponent&);
  // Applies a value of the property's kind through its writer; SetPropValue checks the kind.
  void (*Set)(TComponent&, const TPropValue&);
  // For a Method property: the name of its handler type (MethodTypeName), so that a method
  // published for one handler type is never assigned to a property of another. Empty otherwise.
  String MethodType;
};

// The identity of a handler type as the framework compares it: the type's readable C++ name
// ("skylark::TUDPOnRecv"), the same in every module that uses the type.
String MethodTypeName(const std::type_info& type);

// The kind of a value.
TTypeKind KindOfValue(const TPropValue& value);
// Applies `value` through the writer of `prop`; throws Exception naming the property and its
// kind when the value is of another kind.
void SetPropValue(TComponent& component, const TPropInfo& prop, const TPropValue& value);

struct TClassInfo {
  String ClassName;
  const TClassInfo* Parent = nullptr;
  std::vector<TPropInfo> Properties;  // this class's own, in declaration order
  // The virtual constructor; null for a class that cannot be created by name.
  TComponent* (*Create)(TComponent* owner) = nullptr;

  bool InheritsFrom(const TClassInfo& other) const;
};

// Every published property of a class, the base classes' first, each in declaration order.
std::vector<const TPropInfo*> GetPropList(const TClassInfo& info);
// The published property `name` of a class, or null.
const TPropInfo* GetPropInfo(const TClassInfo& info, const String& name);

namespace detail {

template <class>
struct Member;
template <class C, class R>
struct Member<R (C::*)() const> {
  using Class = C;
  using Value = std::remove_cvref_t<R>;
};
template <class C, class A>
struct Member<void (C::*)(A)> {
  using Class = C;
  using Value = std::remove_cvref_t<A>;
};

template <class T>
constexpr TTypeKind KindOf() {
  if constexpr (std::is_same_v<T, bool>)
    return TTypeKind::Boolean;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return TTypeKind::Integer;
  else if constexpr (std::is_same_v<T, String>)
    return TTypeKind::String;
  else
    return TTypeKind::Method;  // a handler type with AsMethod() and FromMethod()
}

template <class T>
TPropValue ToValue(const T& value) {
  if constexpr (KindOf<T>() == TTypeKind::Method)
    return value.AsMethod();
  else
    return value;
}

template <class T>
T FromValue(const TPropValue& value) {
  if constexpr (KindOf<T>() == TTypeKind::Method)
    return T::FromMethod(std::get<TMethod>(value));
  else
    return std::get<T>(value);
}

}  // namespace detail

// Declares a published property from its reader and writer member functions:
//   Published<&TFoo::Size, &TFoo::SetSize>("Size", 16)
template <auto Getter, auto Setter>
TPropInfo Published(const String& name, std::optional<TPropValue> defaultValue = std::nullopt) {
  using C = typename detail::Member<decltype(Getter)>::Class;
  using T = typename detail::Member<decltype(Getter)>::Value;
  static_assert(std::is_same_v<T, typename detail::Member<decltype(Setter)>::Value>,
                "reader and writer of a property must agree on its type");
  TPropInfo info{name, detail::KindOf<T>(), std::move(defaultValue), nullptr, nullptr, String()};
  if constexpr (detail::KindOf<T>() == TTypeKind::Method)
    info.MethodType = MethodTypeName(typeid(T));
  info.Get = [](const TComponent& c) -> TPropValue {
    return detail::ToValue<T>((static_cast<const C&>(c).*Getter)());
  };
  info.Set = [](TComponent& c, const TPropValue& v) {
    (static_cast<C&>(c).*Setter)(detail::FromValue<T>(v));
  };
  return info;
}

}  // namespace skylark
