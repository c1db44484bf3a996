/*
 * Keeps a module's table of published methods and searches it both ways, from name to handler and
 * from handler to name, so that form text can hold a handler as a name. AddMethod keeps the names
 * valid and unique without regard to case, and the other methods rely on that. The class also
 * registers itself by name during static initialisation.
 */
#include <skylark/core/TDataModule.h>

#include <strings.h>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>

namespace skylark {
namespace {

// A form's root is created by name, so the class is known from the framework's start.
struct Registration {
  // The class information and the registry are both local statics that exist before this
  // constructor ends, so they are destroyed after this object and its destructor can still use
  // them.
  Registration() { RegisterClass(TDataModule::StaticClassType()); }
  ~Registration() { UnRegisterClass(TDataModule::StaticClassType()); }
} gRegistration;

}  // namespace

TDataModule::TDataModule(TComponent* owner) : TComponent(owner) {}

// The result points into FMethods, so a later AddMethod may leave it dangling; use it at once.
const TDataModule::TPublishedMethod* TDataModule::Published(const String& name) const {
  for (const TPublishedMethod& m : FMethods)
    if (strcasecmp(m.Name.c_str(), name.c_str()) == 0) return &m;
  return nullptr;
}

void TDataModule::AddMethod(const String& name, TMethod method, String type) {
  if (!IsValidIdent(name))
    throw Exception(FormQuoteShort(name) + " is not a valid method name: it " +
                    TComponent::NameRule());
  // A form names a method as a bare value, where these words end or open an object.
  if (IsFormKeyword(name))
    throw Exception("\"" + name + "\" is a reserved word of forms, not a method name");
  if (Published(name) != nullptr)
    throw Exception("A method named " + name + " is already published");
  FMethods.push_back({name, method, std::move(type)});
}

std::optional<TMethod> TDataModule::FindMethod(const String& name) const {
  const TPublishedMethod* m = Published(name);
  if (m == nullptr) return std::nullopt;
  return m->Method;
}

std::optional<String> TDataModule::MethodName(const TMethod& method) const {
  // Only names are unique, so a handler published under two names is given the one published
  // first.
  for (const TPublishedMethod& m : FMethods)
    if (m.Method == method) return m.Name;
  return std::nullopt;
}

std::optional<TMethod> TDataModule::MethodFor(const String& name, const TPropInfo& prop) const {
  std::optional<TMethod> method = FindMethod(name);
  // A name published with an empty TMethod counts as not found, and LiteralValue then reports it
  // as no published method.
  if (!method || !*method) return std::nullopt;
  std::optional<String> type = MethodType(name);
  // A wrong handler type throws instead of giving nullopt, so that the user learns that the name
  // exists but does not fit the property.
  if (type && *type != prop.MethodType)
    throw Exception("method " + name + " is published for " + *type + ", but " + prop.Name +
                    " takes " + prop.MethodType);
  return method;
}

std::vector<String> TDataModule::MethodNames() const {
  std::vector<String> names;
  for (const TPublishedMethod& m : FMethods) names.push_back(m.Name);
  return names;
}

std::optional<String> TDataModule::MethodType(const String& name) const {
  const TPublishedMethod* m = Published(name);
  if (m == nullptr) return std::nullopt;
  return m->Type;
}

String TDataModule::FormClassName() const {
  // The class's own name stands in until a form class name is set.
  return FFormClassName.empty() ? ClassType().ClassName : FFormClassName;
}

const TClassInfo& TDataModule::StaticClassType() {
  static const TClassInfo info{
      "TDataModule", &TComponent::StaticClassType(), {}, [](TComponent* owner) -> TComponent* {
        return new TDataModule(owner);
      }};
  return info;
}

}  // namespace skylark
