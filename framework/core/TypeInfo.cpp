#include <skylark/core/TypeInfo.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <skylark/core/TComponent.h>

namespace skylark {

const char* TypeKindName(TTypeKind kind) {
  switch (kind) {
    case TTypeKind::Integer:
      return "Integer";
    case TTypeKind::Boolean:
      return "Boolean";
    case TTypeKind::String:
      return "String";
    case TTypeKind::Method:
      return "Method";
  }
  return "?";
}

String MethodTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? String(readable.get()) : String(type.name());
}

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (c == &other) return true;
  return false;
}

std::vector<const TPropInfo*> GetPropList(const TClassInfo& info) {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = &info; c != nullptr; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> props;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c)
    for (const TPropInfo& p : (*c)->Properties) props.push_back(&p);
  return props;
}

const TPropInfo* GetPropInfo(const TClassInfo& info, const String& name) {
  for (const TPropInfo* p : GetPropList(info))
    if (p->Name == name) return p;
  return nullptr;
}

TTypeKind KindOfValue(const TPropValue& value) {
  switch (value.index()) {
    case 0:
      return TTypeKind::Integer;
    case 1:
      return TTypeKind::Boolean;
    case 2:
      return TTypeKind::String;
    default:
      return TTypeKind::Method;
  }
}

void SetPropValue(TComponent& component, const TPropInfo& prop, const TPropValue& value) {
  if (KindOfValue(value) != prop.Kind)
    throw Exception("Property " + prop.Name + " takes a value of type " + TypeKindName(prop.Kind) +
                    ", not " + TypeKindName(KindOfValue(value)));
  prop.Set(component, value);
}

}  // namespace skylark
