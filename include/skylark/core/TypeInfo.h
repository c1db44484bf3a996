// Published properties: what a class tells the framework and its hosts about its stored state.
//
// Each class lists its published properties in declaration order (TClassInfo). A property's
// description, TPropInfo, is the one source for everything that handles the property: the form
// writer and reader, and hosts such as the designer, which know no class by name. It gives
//   - the name, the kind, the default and whether a form stores the property;
//   - the value's text in form notation and back (Text, Parse), through one codec per kind;
//   - the rule of its writer as the class computes it now (Rule: "takes 2048 to 63488");
//   - its writer, which tells what became of a value (Set: taken, or refused with the value
//     kept and the reason);
//   - where the class says so: the values to choose from (Choices), what the value held means
//     when that is not what it reads as (Effect), whether the writer takes no value at all now
//     and why (Frozen), and whether it is the component's state.
//
//   const TPropInfo* p = GetPropInfo(socket.ClassType(), "SendBufSize");
//   TSetResult r = p->Set(socket, p->Parse("100"));
//   // r.Taken false, r.Kept 16384, r.Reason "SendBufSize 100 refused: takes 2048 to 63488"
//
// What a caller may rely on:
// - Form notation: decimal integers (signed 32-bit), True and False, strings in single quotes
//   with a quote doubled and every byte outside printable ASCII as #nn, a method as the bare
//   name under which the form's root publishes it. Text writes plain ASCII, and Parse reads
//   back exactly the value that Text wrote, byte for byte. Parse reads what the form reader
//   reads for a value (also #$hh, parts joined by '+', True and False in any case).
// - A name the form reader refuses (IsValidIdent, kMaxIdentLength) can be neither set as a
//   component's name nor published as a method, so whatever the writer writes the reader reads.
// - Set never raises for a value that the writer refuses; it raises Exception for a value of
//   another kind, and whatever the writer itself raises passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/Exception.h>
#include <skylark/core/String.h>

namespace skylark {

class TComponent;
class TDataModule;

// The kinds of a published property's value, named as the framework names them: tk and the
// kind, so that no enumerator hides a type of the namespace (tkString, not String).
enum class TTypeKind { tkInteger, tkBoolean, tkString, tkMethod };

// The name of a kind as the framework writes it ("Integer", "Boolean", "String", "Method").
SKYLARK_API const char* TypeKindName(TTypeKind kind);

// A method pointer with its type erased: a code address and the object it is called on.
// It is assigned when its code address is not null.
struct TMethod {
  void (*Code)() = nullptr;
  void* Data = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  friend bool operator==(const TMethod&, const TMethod&) = default;
};

using TPropValue = std::variant<std::int32_t, bool, String, TMethod>;

// The kind of a value.
SKYLARK_API TTypeKind KindOfValue(const TPropValue& value);

// Names of components, classes, properties and methods: a letter or '_', then letters, digits
// or '_', at most kMaxIdentLength characters in all.
constexpr std::size_t kMaxIdentLength = 255;
SKYLARK_API bool IsValidIdent(const String& name);
// "object" and "end" in any case: words that open and close objects in a form, so never the
// name of a method, which a form writes as a bare value.
SKYLARK_API bool IsFormKeyword(const String& name);

// `bytes` as a form writes a string: printable ASCII in single quotes with quotes doubled,
// every other byte as #nn (decimal), parts joined without space: 'a''b'#13#10'c'. The empty
// string is ''.
SKYLARK_API String FormQuote(const String& bytes);
// FormQuote cut to at most `limit` characters (kMessageQuoteLength: about 60) of whole pieces,
// with "…" after it when the text is longer: a value for a message, which stays short and
// holds no control characters.
constexpr std::size_t kMessageQuoteLength = 60;
// How much of a path a message shows: a path is the user's own, so it is cut far later.
constexpr std::size_t kPathQuoteLength = 200;
SKYLARK_API String FormQuoteShort(const String& bytes, std::size_t limit = kMessageQuoteLength);
// A text that a message repeats (a name, a path given by the user): as it is when it is
// printable ASCII of at most `limit` characters, else FormQuoteShort(text, limit).
SKYLARK_API String ShownText(const String& text, std::size_t limit = kMessageQuoteLength);

// Something that a host may know of a property or a class beyond what the framework describes,
// given by the class under a key that the class and the host agree on (the design host's
// datagram hooks, <skylark/design/DatagramHooks.h>, are one). The framework keeps it and never
// reads it.
struct TExtension {
  const char* Key = nullptr;
  const void* Data = nullptr;
};

// What became of a value given to a property's writer.
struct TSetResult {
  bool Taken = false;
  // What the property holds after the call: the value given or, when the writer stored
  // another form of it (an empty LocalAddress stands for the host's first address), that.
  TPropValue Kept;
  // Empty when taken. Otherwise why not, naming the property and the value in form notation:
  // "GroupAddress '239.1.2.300' refused: takes a multicast group from 224.0.1.0 to
  // 239.255.255.255", "SendBufSize 4096 ignored: the component is open".
  String Reason;
};

struct SKYLARK_API TPropInfo {
  String Name;
  TTypeKind Kind = TTypeKind::tkInteger;
  // The default value; none for a property that is stored whenever it is not empty (strings)
  // or assigned (methods).
  std::optional<TPropValue> Default;
  // Whether a form stores the property at all.
  bool Stored = true;
  TPropValue (*Get)(const TComponent&) = nullptr;
  // The class's writer, for a value of the property's kind; Set checks the kind and reports.
  void (*Write)(TComponent&, const TPropValue&) = nullptr;
  // For a Method property: the name of its handler type (MethodTypeName), so that a method
  // published for one handler type is never assigned to a property of another. Empty otherwise.
  String MethodType;

  // Supplied by the class, each optional.
  // The writer's rule for `component` now, a phrase that completes "<Name> ...": "takes 2048
  // to 63488". Without it, a rule of the kind alone ("takes any 32-bit integer").
  String (*RuleOf)(const TComponent& component) = nullptr;
  // Why the writer's last call on `component` refused its value, as TSetResult::Reason says
  // it; empty when it took it. A class that gives this sets or clears it in every writer call.
  // Without it, a value is taken when the property reads it back.
  String (*RefusalOf)(const TComponent& component) = nullptr;
  // Every value that the writer takes for `component` now, where the class can list them
  // (LocalAddress: the host's addresses), for a host to offer as a choice. Without it there is
  // no list; Choices gives False and True for any Boolean.
  std::vector<TPropValue> (*ChoicesOf)(const TComponent& component) = nullptr;
  // What the value held means where that differs from what it reads as, a phrase for people
  // (GroupPort 70000: "the open uses port 4464, the low 16 bits"); empty where it means what
  // it reads as. Without it, always empty.
  String (*EffectOf)(const TComponent& component) = nullptr;
  // Why the writer ignores every value for `component` now, a phrase that completes "<Name> ..."
  // ("is frozen while the component is open: set Actived to False to change it"), so that a
  // host can show the property read-only before an edit is made; empty while it takes values.
  // Without it, never.
  String (*FrozenOf)(const TComponent& component) = nullptr;
  // Whether this Boolean tells whether the component is active (open, running), so that a
  // host can show the component's state. At most one property of a class says so.
  bool IsState = false;

  // Made from the handler type (Published), for a host that must assign handlers of its own
  // where a form names methods (the designer, which publishes none): a handler of the
  // property's type whose calls do nothing, on the object `data`, which they never read, so
  // that a host can tell its handlers apart. Null where the handler type does not say how it
  // is called.
  TMethod (*InertHandler)(void* data) = nullptr;
  // The class's extensions of the property, each key at most once.
  std::vector<TExtension> Extensions = {};

  // The class's own parts, in a declaration:  Published<...>("Size", 16).WithRule(&SizeRule)
  TPropInfo WithRule(String (*rule)(const TComponent&)) &&;
  TPropInfo WithRefusal(String (*refusal)(const TComponent&)) &&;
  TPropInfo WithChoices(std::vector<TPropValue> (*choices)(const TComponent&)) &&;
  TPropInfo WithEffect(String (*effect)(const TComponent&)) &&;
  TPropInfo WithFrozen(String (*frozen)(const TComponent&)) &&;
  TPropInfo AsState() &&;
  TPropInfo WithExtension(TExtension extension) &&;

  // Whether `value` is the property's default: equal to Default, or, without one, an empty
  // string or an unassigned method.
  bool IsDefault(const TPropValue& value) const;
  // Whether a form stores `value`: a stored property with a value other than its default.
  bool IsStoredValue(const TPropValue& value) const;
  String Rule(const TComponent& component) const;
  // ChoicesOf's list; False and True for a Boolean without one; empty otherwise.
  std::vector<TPropValue> Choices(const TComponent& component) const;
  String Effect(const TComponent& component) const;
  String Frozen(const TComponent& component) const;
  // The data of the extension `key`, or null.
  const void* Extension(std::string_view key) const;
  // Applies `value` through the writer and tells what became of it. Throws Exception naming
  // the property and its kind when the value is of another kind.
  TSetResult Set(TComponent& component, const TPropValue& value) const;
  // The value in form notation. A method is named through `root`'s published methods (an
  // unassigned one is the empty text); throws Exception when `root` publishes no such method
  // for the property's handler type. Throws for a value of another kind.
  String Text(const TPropValue& value, const TDataModule* root = nullptr) const;
  // Reads a text in form notation, blanks around it allowed, as a value of the property's kind;
  // a method name through `root`'s published methods (MethodFor), and the empty text as no
  // method. Throws Exception saying what the property takes ("GroupPort takes an integer, not
  // seven").
  TPropValue Parse(const String& text, const TDataModule* root = nullptr) const;
};

// The form notation of one kind of value: Format writes a value of the kind as a form stores
// it, Parse reads such a text back. TPropInfo::Text and Parse use the codec of their kind.
struct TValueCodec {
  String (*Format)(const TPropInfo& prop, const TPropValue& value, const TDataModule* root);
  TPropValue (*Parse)(const TPropInfo& prop, const String& text, const TDataModule* root);
};
SKYLARK_API const TValueCodec& CodecOf(TTypeKind kind);

// The identity of a handler type as the framework compares it: the type's readable C++ name
// ("skylark::TUDPOnRecv"), the same in every module that uses the type.
SKYLARK_API String MethodTypeName(const std::type_info& type);

struct SKYLARK_API TClassInfo {
  String ClassName;
  const TClassInfo* Parent = nullptr;
  std::vector<TPropInfo> Properties;  // this class's own, in declaration order
  // The virtual constructor; null for a class that cannot be created by name.
  TComponent* (*Create)(TComponent* owner) = nullptr;
  // The class's extensions, each key at most once.
  std::vector<TExtension> Extensions = {};

  bool InheritsFrom(const TClassInfo& other) const;
};

// Every published property of a class, the base classes' first, each in declaration order.
SKYLARK_API std::vector<const TPropInfo*> GetPropList(const TClassInfo& info);
// The published property `name` of a class, or null.
SKYLARK_API const TPropInfo* GetPropInfo(const TClassInfo& info, const String& name);
// The property of a class that tells whether a component is active (IsState), or null.
SKYLARK_API const TPropInfo* GetStatePropInfo(const TClassInfo& info);
// The data of the extension `key` of a class or of the nearest base class that has one, or null.
SKYLARK_API const void* FindClassExtension(const TClassInfo& info, std::string_view key);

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
    return TTypeKind::tkBoolean;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return TTypeKind::tkInteger;
  else if constexpr (std::is_same_v<T, String>)
    return TTypeKind::tkString;
  else
    return TTypeKind::tkMethod;  // a handler type with AsMethod() and FromMethod()
}

template <class T>
TPropValue ToValue(const T& value) {
  if constexpr (KindOf<T>() == TTypeKind::tkMethod)
    return value.AsMethod();
  else
    return value;
}

template <class T>
T FromValue(const TPropValue& value) {
  if constexpr (KindOf<T>() == TTypeKind::tkMethod)
    return T::FromMethod(std::get<TMethod>(value));
  else
    return std::get<T>(value);
}

// What a handler type's code looks like: a function of the object and the call's arguments.
template <class Code>
struct HandlerCode {
  static constexpr bool Known = false;
};
template <class... A>
struct HandlerCode<void (*)(void*, A...)> {
  static constexpr bool Known = true;
  static TMethod Inert(void* data) {
    void (*code)(void*, A...) = [](void*, A...) {};
    return {reinterpret_cast<void (*)()>(code), data};
  }
};

template <class T, class = void>
struct CodeOf {
  using Type = void;
};
template <class T>
struct CodeOf<T, std::void_t<decltype(T::Code)>> {
  using Type = decltype(T::Code);
};

}  // namespace detail

// Declares a published property from its reader and writer member functions:
//   Published<&TFoo::Size, &TFoo::SetSize>("Size", 16)
// A handler type (a Method property) is a struct with `Code`, a pointer to a function of the
// object (void*) and the call's arguments, `Data`, the object, and AsMethod() and
// FromMethod(TMethod).
template <auto Getter, auto Setter>
TPropInfo Published(const String& name, std::optional<TPropValue> defaultValue = std::nullopt) {
  using C = typename detail::Member<decltype(Getter)>::Class;
  using T = typename detail::Member<decltype(Getter)>::Value;
  static_assert(std::is_same_v<T, typename detail::Member<decltype(Setter)>::Value>,
                "reader and writer of a property must agree on its type");
  TPropInfo info;
  info.Name = name;
  info.Kind = detail::KindOf<T>();
  info.Default = std::move(defaultValue);
  if constexpr (detail::KindOf<T>() == TTypeKind::tkMethod) {
    info.MethodType = MethodTypeName(typeid(T));
    using Code = detail::HandlerCode<typename detail::CodeOf<T>::Type>;
    if constexpr (Code::Known) info.InertHandler = &Code::Inert;
  }
  info.Get = [](const TComponent& c) -> TPropValue {
    return detail::ToValue<T>((static_cast<const C&>(c).*Getter)());
  };
  info.Write = [](TComponent& c, const TPropValue& v) {
    (static_cast<C&>(c).*Setter)(detail::FromValue<T>(v));
  };
  return info;
}

}  // namespace skylark
