// The session's form: reading and writing it, its components and their published properties.
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <variant>

#include <skylark/core/ClassRegistry.h>
#include <skylark/forms/FormFile.h>
#include "framework/forms/FormParser.h"
#include "tools/designer/DesignState.h"
#include "tools/designer/PropertyRules.h"

namespace designer {
namespace {

using skylark::TComponent;
using skylark::TPropInfo;
using skylark::TPropValue;
using skylark::TTypeKind;

// Runs a framework call and turns what it throws into a DesignError with its message.
template <class F>
auto Framework(F&& call) {
  try {
    return call();
  } catch (const DesignError&) {
    throw;
  } catch (...) {
    throw DesignError(MessageOf(std::current_exception()));
  }
}

std::string ValueText(const TDesignRoot& root, const TPropValue& value) {
  struct {
    const TDesignRoot& Root;
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const String& v) const { return v; }
    std::string operator()(const TMethod& m) const {
      if (!m) return "";
      return Root.MethodName(m).value_or("(a handler not in the form)");
    }
  } text{root};
  return std::visit(text, value);
}

bool IsDefault(const TPropInfo& prop, const TPropValue& value) {
  if (prop.Default) return value == *prop.Default;
  if (const auto* s = std::get_if<String>(&value)) return s->empty();
  if (const auto* m = std::get_if<TMethod>(&value)) return !*m;
  return false;
}

TPropValue ParseValue(const TDesignRoot& root, const TComponent& component, const TPropInfo& prop,
                      const std::string& text) {
  const std::string where = component.Name() + "." + prop.Name;
  switch (prop.Kind) {
    case TTypeKind::Integer: {
      std::int32_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw DesignError(where + " takes a 32-bit integer, and '" + text + "' is not one");
      return value;
    }
    case TTypeKind::Boolean:
      if (strcasecmp(text.c_str(), "True") == 0) return true;
      if (strcasecmp(text.c_str(), "False") == 0) return false;
      throw DesignError(where + " takes True or False, not '" + text + "'");
    case TTypeKind::String:
      return String(text);
    case TTypeKind::Method: {
      if (text.empty()) return TMethod{};
      auto method = root.FindMethod(text);
      if (!method)
        throw DesignError(where + " takes a method name (an identifier), not '" + text + "'");
      return *method;
    }
  }
  return String(text);
}

// Whether the component holds the value that the form stored for `prop`.
bool Holds(const TDesignRoot& root, const TPropValue& held, const skylark::TFormValue& stored) {
  if (const auto* i = std::get_if<std::int32_t>(&held))
    return stored.Kind == skylark::TFormValue::Integer && stored.Int == *i;
  if (const auto* b = std::get_if<bool>(&held))
    return strcasecmp(stored.Text.c_str(), *b ? "True" : "False") == 0;
  if (const auto* t = std::get_if<String>(&held)) return stored.Text == *t;
  auto name = root.MethodName(std::get<TMethod>(held));
  return name && strcasecmp(name->c_str(), stored.Text.c_str()) == 0;
}

// Tells, for `object` and the objects inside it, each stored value that its component does
// not hold.
void CompareStored(skylark::HINSTANCE package, const TDesignRoot& root, const TComponent& owner,
                   const skylark::TFormObject& object, std::vector<std::string>& warnings) {
  const TComponent* component = owner.FindComponent(object.Name);
  if (component == nullptr) return;  // an unnamed object: nothing to tell it by
  for (const skylark::TFormProperty& p : object.Properties) {
    const TPropInfo* prop = skylark::GetPropInfo(component->ClassType(), p.Name);
    if (prop == nullptr) continue;
    const TPropValue held = prop->Get(*component);
    if (Holds(root, held, p.Value)) continue;
    const bool text = prop->Kind == TTypeKind::String;
    const std::string storedText = text ? "'" + p.Value.Text + "'" : p.Value.Text;
    const std::string heldText = text ? "'" + ValueText(root, held) + "'" : ValueText(root, held);
    warnings.push_back("The form stores " + component->Name() + "." + prop->Name + " = " +
                       storedText + ", but the component took " + heldText +
                       " instead: " + PropertyRule(package, *component, *prop) + ".");
  }
  for (const skylark::TFormObject& child : object.Children)
    CompareStored(package, root, *component, child, warnings);
}

}  // namespace

skylark::TComponent& DesignSession::State::Component(const std::string& name) const {
  if (strcasecmp(name.c_str(), Form->Name().c_str()) == 0) return *Form;
  TComponent* component = Form->FindComponent(name);
  if (component == nullptr) {
    std::string known;
    for (int i = 0; i < Form->ComponentCount(); ++i)
      known += (known.empty() ? "" : ", ") + Form->Components(i)->Name();
    throw DesignError("The form has no component " + name +
                      (known.empty() ? " (it has none)" : " (it has " + known + ")"));
  }
  return *component;
}

void DesignSession::NewForm(const std::string& rootName) {
  auto form = std::make_unique<TDesignRoot>();
  Framework([&] { form->SetName(rootName); });
  FState->Form = std::move(form);
  FState->LoadWarnings.clear();
}

void DesignSession::LoadFormText(const std::string& text) {
  auto form = std::make_unique<TDesignRoot>();
  Framework([&] { skylark::ReadForm(text, *form); });
  std::vector<std::string> warnings;
  // The reader checked the text already: parsing it again cannot fail.
  const skylark::TFormObject stored = skylark::ParseForm(text);
  for (const skylark::TFormObject& child : stored.Children)
    CompareStored(FState->Package, *form, *form, child, warnings);
  FState->Form = std::move(form);
  FState->LoadWarnings = std::move(warnings);
}

std::vector<std::string> DesignSession::LoadWarnings() const {
  return FState->LoadWarnings;
}

void DesignSession::LoadFormFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DesignError("Cannot open the form file " + path + ": " + std::strerror(errno));
  std::string text(skylark::kMaxFormBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw DesignError("Cannot read the form file " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  try {
    LoadFormText(text);  // the reader refuses a text above its limit
  } catch (const DesignError& e) {
    throw DesignError(path + ": " + e.what(), e.ExitCode());
  }
}

std::string DesignSession::FormText() const {
  return Framework([&] { return skylark::WriteForm(*FState->Form); });
}

void DesignSession::SaveFormFile(const std::string& path) const {
  Framework([&] { skylark::SaveFormFile(*FState->Form, path); });
}

std::vector<std::string> DesignSession::ComponentNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < FState->Form->ComponentCount(); ++i)
    names.push_back(FState->Form->Components(i)->Name());
  return names;
}

std::string DesignSession::ClassOf(const std::string& component) const {
  return FState->Component(component).ClassType().ClassName;
}

std::string DesignSession::AddComponent(const std::string& className, const std::string& name) {
  const skylark::TClassInfo* info = nullptr;
  std::string offered;
  for (const PaletteEntry& e : Palette()) {
    offered += (offered.empty() ? "" : ", ") + e.ClassName;
    if (e.ClassName == className) info = skylark::FindClass(className);
  }
  if (info == nullptr)
    throw DesignError("The palette has no class " + className + " (it offers " +
                      (offered.empty() ? "none" : offered) + ")");
  std::string given = name;
  if (given.empty()) {
    const std::string base =
        className.size() > 1 && className[0] == 'T' ? className.substr(1) : className;
    for (int n = 1; given.empty(); ++n)
      if (FState->Form->FindComponent(base + std::to_string(n)) == nullptr)
        given = base + std::to_string(n);
  }
  if (!skylark::IsValidIdent(given))
    throw DesignError("\"" + given + "\" is not a valid component name");
  if (TComponent* other = FState->Form->FindComponent(given))
    throw DesignError("The form has a component named " + other->Name() + " already");
  Framework([&] {
    TComponent* component = info->Create(FState->Form.get());
    try {
      component->SetName(given);
    } catch (...) {
      delete component;
      throw;
    }
  });
  return given;
}

void DesignSession::RenameComponent(const std::string& from, const std::string& to) {
  TComponent& component = FState->Component(from);
  if (to.empty()) throw DesignError("A component needs a name");
  Framework([&] { component.SetName(to); });
}

void DesignSession::DeleteComponent(const std::string& name) {
  TComponent& component = FState->Component(name);
  if (&component == FState->Form.get()) throw DesignError("The form's root cannot be deleted");
  delete &component;
}

std::vector<PropertyView> DesignSession::Properties(const std::string& name) const {
  const TComponent& component = FState->Component(name);
  std::vector<PropertyView> views;
  for (const TPropInfo* prop : skylark::GetPropList(component.ClassType())) {
    const TPropValue value = prop->Get(component);
    const bool isDefault = IsDefault(*prop, value);
    views.push_back({prop->Name, skylark::TypeKindName(prop->Kind), ValueText(*FState->Form, value),
                     prop->Default ? ValueText(*FState->Form, *prop->Default) : "", isDefault,
                     prop->Name == "Name" || !isDefault});
  }
  return views;
}

SetResult DesignSession::SetProperty(const std::string& name, const std::string& property,
                                     const std::string& value) {
  TComponent& component = FState->Component(name);
  const TPropInfo* prop = skylark::GetPropInfo(component.ClassType(), property);
  if (prop == nullptr) {
    std::string known;
    for (const TPropInfo* p : skylark::GetPropList(component.ClassType()))
      known += (known.empty() ? "" : ", ") + p->Name;
    throw DesignError(component.ClassType().ClassName + " has no property " + property +
                      " (it has " + known + ")");
  }
  const TPropValue given = ParseValue(*FState->Form, component, *prop, value);
  Framework([&] { skylark::SetPropValue(component, *prop, given); });
  const TPropValue kept = prop->Get(component);
  SetResult result{kept == given, value, ValueText(*FState->Form, kept), ""};
  if (!result.Accepted) result.Rule = PropertyRule(FState->Package, component, *prop);
  return result;
}

std::vector<std::string> DesignSession::MethodNames() const {
  return FState->Form->MethodNames();
}

}  // namespace designer
