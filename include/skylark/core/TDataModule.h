// TDataModule: the non-visual root of a form. It owns the form's components and publishes the
// handler methods that a form may name (`OnDataArrive = Socket1DataArrive`).
//
// An application derives its own module and publishes each method in one line, in its
// constructor:
//   class TMain : public skylark::TDataModule {
//    public:
//     TMain() { PublishMethod<TUDPOnRecv, &TMain::Socket1DataArrive>("Socket1DataArrive"); }
//     void Socket1DataArrive(const void* buffer, std::int32_t len, String fromIP,
//                            std::uint16_t fromPort);
//   };
// then reads its form with ReadForm(text, main) (FormFile.h).
//
// What a caller may rely on:
// - A handler type is any type with `template <auto Method, class C> static Handler Bind(C*)`
//   and `TMethod AsMethod() const`; the framework sees it only as a TMethod and its type name,
//   so a method published for one handler type is never assigned to a property of another.
//   One whose `Code` is a function of the object and the call's arguments (TypeInfo.h,
//   Published) can also be given handlers by hosts that publish no methods of their own.
// - Method names are identifiers (IsValidIdent) other than "object" and "end", unique in the
//   module without regard to case, and are looked up without regard to case.
// - A published method is bound to this module: a handler bound to another object is not it.
// - The module's owned components are destroyed by TComponent's destructor, after the
//   subclass's members. A module whose handlers use its own members calls DestroyComponents
//   (TComponent.h) in its destructor, so that no component's thread runs a handler on a
//   half-destroyed module.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/core/TComponent.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

class SKYLARK_API TDataModule : public TComponent {
 public:
  explicit TDataModule(TComponent* owner = nullptr);

  // Publishes `Method`, a member function of this module's class, as `name` for properties
  // of the handler type `Handler`. Throws Exception when `name` is not an identifier or a
  // method of that name is already published.
  template <class Handler, auto Method>
  void PublishMethod(const String& name) {
    using C = typename MethodClass<decltype(Method)>::Class;
    static_assert(std::is_base_of_v<TDataModule, C>,
                  "a published method must be a member of the data module's own class");
    AddMethod(name, Handler::template Bind<Method>(static_cast<C*>(this)).AsMethod(),
              MethodTypeName(typeid(Handler)));
  }

  // How forms resolve handler names: the reader and TPropInfo::Parse through MethodFor, the
  // writer and TPropInfo::Text through MethodName and MethodType. A host that has no methods
  // of its own (the designer) overrides these and MethodNames to offer methods by any name.
  // FindMethod: the method published as `name`, or none.
  virtual std::optional<TMethod> FindMethod(const String& name) const;
  // The method `name` for the Method property `prop`: none when there is no such method;
  // throws Exception when it is published for another handler type than the property's. Here:
  // FindMethod and MethodType.
  virtual std::optional<TMethod> MethodFor(const String& name, const TPropInfo& prop) const;
  virtual std::optional<String> MethodName(const TMethod& method) const;
  virtual std::vector<String> MethodNames() const;
  // The handler type (MethodTypeName) of the method `name`; none when the module does not
  // say, and then a property of any handler type may take it. Here: the published type.
  virtual std::optional<String> MethodType(const String& name) const;

  // The class name under which the module's form is stored: its own class name unless a form
  // read into it named another root class (a host reading an application's form), so that the
  // form is written back as it was.
  String FormClassName() const;
  void SetFormClassName(const String& name) { FFormClassName = name; }

  static const TClassInfo& StaticClassType();
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  template <class>
  struct MethodClass;
  template <class C, class R, class... A>
  struct MethodClass<R (C::*)(A...)> {
    using Class = C;
  };
  template <class C, class R, class... A>
  struct MethodClass<R (C::*)(A...) const> {
    using Class = C;
  };

  struct TPublishedMethod {
    String Name;
    TMethod Method;
    String Type;
  };
  const TPublishedMethod* Published(const String& name) const;
  void AddMethod(const String& name, TMethod method, String type);

  std::vector<TPublishedMethod> FMethods;
  String FFormClassName;
};

}  // namespace skylark
