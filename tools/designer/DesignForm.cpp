// The session's form: reading and writing it, its components and their published properties.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <variant>

#include <skylark/core/ClassRegistry.h>
#include <skylark/forms/FormFile.h>
#include "tools/designer/DesignState.h"

namespace designer {
namespace {

// An empty text is not form notation either, so SetProperty stores it as an empty string instead
// of parsing it.
bool StartsFormString(const std::string& text) {
  return !text.empty() && (text[0] == '\'' || text[0] == '#');
}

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
    // A DesignError passes through unchanged, keeping its exit code and any prefix already put on
    // its message. The branch below would build a new one from the message alone.
    throw;
  } catch (...) {
    throw DesignError(MessageOf(std::current_exception()));
  }
}

// A value as a message shows it: in form notation, a long text cut.
std::string Shown(const TPropInfo& prop, const TPropValue& value, const TDesignRoot& root) {
  // Only string values are cut. Every other kind is shown in full as the property writes it, with
  // the root given for values that refer to the form.
  if (const auto* text = std::get_if<String>(&value)) return skylark::FormQuoteShort(*text);
  return Framework([&] { return prop.Text(value, &root); });
}

std::string Who(const String& component) {
  return component.empty() ? "an unnamed component" : component;
}

// A load warning: where, which component, the writer's reason, what the property keeps here
// and, when the form keeps the value as it was read, that.
std::string Warning(const TDesignRoot& root, const skylark::TRefusedValue& refused) {
  const TPropInfo& prop = *refused.Property;
  std::string warning = "line " + std::to_string(refused.Line) + ": " + Who(refused.Component) +
                        ": " + refused.Result.Reason + "; " + prop.Name + " keeps " +
                        Shown(prop, refused.Result.Kept, root);
  // LoadFormText tests the same flag before it adds a value to Held, so there this sentence
  // appears just for the values that a save writes back as they were read.
  if (refused.Last)
    warning += " here, and the form keeps " + Shown(prop, refused.Given, root) + " until " +
               prop.Name + " is edited";
  return warning + ".";
}

// A property that an object of the form sets more than once: read as ever, but a save drops
// every line of it but the last.
std::string Warning(const skylark::TRepeatedValue& repeated) {
  return "line " + std::to_string(repeated.Line) + ": " + Who(repeated.Component) + ": " +
         repeated.Property->Name + " is set again (first on line " +
         std::to_string(repeated.FirstLine) +
         "): each value was applied in turn, and a save keeps only the last.";
}

// The published property `name` of `component`'s class, or a DesignError naming what it has.
const TPropInfo& PropertyOf(const TComponent& component, const std::string& name) {
  const TPropInfo* prop = skylark::GetPropInfo(component.ClassType(), name);
  if (prop != nullptr) return *prop;
  std::string known;
  for (const TPropInfo* p : skylark::GetPropList(component.ClassType()))
    known += (known.empty() ? "" : ", ") + p->Name;
  throw DesignError(component.ClassType().ClassName + " has no property " +
                    skylark::ShownText(name) + " (it has " + known + ")");
}

// The names of `root`'s components for a message, cut short on a large form: as many as fit
// in about a line, then how many more there are.
std::string FirstNames(const TComponent& root) {
  constexpr std::size_t kShownLength = 200;
  std::string names;
  int shown = 0;
  // The length is tested before a name is added, so the list may pass the limit by one name, and a
  // form with components shows at least one. With 50 names of 8 characters, each after the first
  // adds 10 with its separator: 21 names make 208 characters, and the text ends in "and 29 more".
  for (; shown < root.ComponentCount() && names.size() < kShownLength; ++shown)
    names += (shown == 0 ? "" : ", ") + root.Components(shown)->Name();
  if (shown < root.ComponentCount())
    names += " and " + std::to_string(root.ComponentCount() - shown) + " more";
  return names;
}

// Whether `c` is `ancestor` or lies below it.
bool Within(const TComponent* c, const TComponent& ancestor) {
  // The walk starts at `c` itself and goes up through the owners, so a component counts as within
  // itself, and a null `c` is within nothing.
  for (; c != nullptr; c = c->Owner())
    if (c == &ancestor) return true;
  return false;
}

}  // namespace

// Finds a component by name, or the form itself when the name is the root's, without regard to
// case. While the root has no name, an empty name therefore gives the form. The result is never
// null: an unknown name throws, and the message lists what the form has.
skylark::TComponent& DesignSession::State::Component(const std::string& name) const {
  if (strcasecmp(name.c_str(), Form->Name().c_str()) == 0) return *Form;
  TComponent* component = Form->FindComponent(name);
  if (component == nullptr) {
    const int count = Form->ComponentCount();
    throw DesignError("The form has no component " + skylark::ShownText(name) +
                      (count == 0 ? " (it has none)" : " (it has " + FirstNames(*Form) + ")"));
  }
  return *component;
}

// Drops held values so that a save no longer writes them. With a property, just that one of this
// component goes; with null, all those of the component and of everything it owns, at any depth.
// The test follows owner pointers, so the components must still exist when this is called.
void DesignSession::State::Release(const TComponent& component, const TPropInfo* prop) {
  std::erase_if(Held, [&](const skylark::THeldValue& h) {
    return prop != nullptr ? h.Component == &component && h.Property == prop
                           : Within(h.Component, component);
  });
}

void DesignSession::NewForm(const std::string& rootName) {
  // The new form is built and named before the session is touched, so a name that SetName refuses
  // leaves the current form, its warnings and its held values as they were.
  auto form = std::make_unique<TDesignRoot>();
  Framework([&] { form->SetName(rootName); });
  FState->Form = std::move(form);
  FState->LoadWarnings.clear();
  // Held values point to objects of the form just replaced, so they must go with it.
  FState->Held.clear();
}

void DesignSession::LoadFormText(const std::string& text) {
  // Everything is read into locals first and moved into the session only at the end. A text that
  // fails to read throws before that, and the session keeps its former form with the warnings and
  // held values that belong to it.
  auto form = std::make_unique<TDesignRoot>();
  std::vector<skylark::TRefusedValue> refused;
  std::vector<skylark::TRepeatedValue> repeated;
  Framework([&] { skylark::ReadForm(text, *form, &refused, &repeated); });
  // Both lists are in the order of the text; the warnings follow it too.
  std::vector<std::string> warnings;
  std::vector<skylark::THeldValue> held;
  auto again = repeated.begin();
  for (const skylark::TRefusedValue& r : refused) {
    for (; again != repeated.end() && again->Line < r.Line; ++again)
      warnings.push_back(Warning(*again));
    warnings.push_back(Warning(*form, r));
    // The entry points to an object of the new form. Moving the unique_ptr below does not move the
    // form itself, so the pointer stays good.
    if (r.Last) held.push_back({r.Object, r.Property, r.Given});
  }
  for (; again != repeated.end(); ++again) warnings.push_back(Warning(*again));
  FState->Form = std::move(form);
  FState->LoadWarnings = std::move(warnings);
  FState->Held = std::move(held);
}

std::vector<std::string> DesignSession::ReadComponents(const std::string& formText) {
  std::vector<skylark::TRefusedValue> refused;
  // Reads into the session's own form rather than a fresh one, so the objects of the text join the
  // components already there. PasteComponents relies on this and takes those past the old
  // component count as the new ones.
  Framework([&] { skylark::ReadForm(formText, *FState->Form, &refused); });
  std::vector<std::string> warnings;
  for (const skylark::TRefusedValue& r : refused) warnings.push_back(Warning(*FState->Form, r));
  return warnings;
}

std::vector<std::string> DesignSession::LoadWarnings() const {
  return FState->LoadWarnings;
}

void DesignSession::LoadFormFile(const std::string& path) {
  // The file is read outside the try block, so a failure here is reported with the framework's
  // message alone; the path is put only before errors in the form's text.
  const std::string text = Framework([&] { return skylark::FormFileText(path); });
  try {
    LoadFormText(text);
  } catch (const DesignError& e) {
    throw DesignError(skylark::ShownText(path, skylark::kPathQuoteLength) + ": " + e.what(),
                      e.ExitCode());
  }
}

std::string DesignSession::FormText() const {
  // The held values go along so that a value which its property refused here is still written as
  // the form had it. ObjectText and SaveFormFile pass them for the same reason.
  return Framework([&] { return skylark::WriteForm(*FState->Form, FState->Held); });
}

std::string DesignSession::ObjectText(const std::string& name) const {
  const TComponent& component = FState->Component(name);
  return Framework(
      [&] { return skylark::WriteFormObject(component, *FState->Form, FState->Held); });
}

std::string DesignSession::ComponentForm(const std::string& name) const {
  const TDesignRoot& root = *FState->Form;
  // A root named Main of class TMain gives "object Main: TMain"; one without a name gives "object
  // TMain", with no colon.
  const std::string head = root.Name().empty() ? "" : root.Name() + ": ";
  return "object " + head + root.FormClassName() + "\n" + ObjectText(name) + "end\n";
}

void DesignSession::SaveFormFile(const std::string& path) const {
  Framework([&] { skylark::SaveFormFile(*FState->Form, path, FState->Held); });
}

std::vector<std::string> DesignSession::ComponentNames() const {
  std::vector<std::string> names;
  // Only the components directly in the root's list are named, not those that they own in turn.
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
  // The whole palette is walked even after a match, because the list of offered classes is
  // gathered on the way. A class that the palette offers but the registry does not know also ends
  // in the error below.
  for (const PaletteEntry& e : Palette()) {
    offered += (offered.empty() ? "" : ", ") + e.ClassName;
    if (e.ClassName == className) info = skylark::FindClass(className);
  }
  if (info == nullptr)
    throw DesignError("The palette has no class " + skylark::ShownText(className) + " (it offers " +
                      (offered.empty() ? "none" : offered) + ")");
  std::string given = name;
  if (given.empty()) {
    // TTimer gives Timer1, or Timer2 if Timer1 is taken. A class named just "T" keeps its name as
    // the base, which would otherwise be empty.
    const std::string base =
        className.size() > 1 && className[0] == 'T' ? className.substr(1) : className;
    for (int n = 1; given.empty(); ++n)
      if (FState->Form->FindInForm(base + std::to_string(n)) == nullptr)
        given = base + std::to_string(n);
  }
  // Asked before anything is created, so a name in use leaves the form untouched. FindInForm can
  // return the root too, which gets a message of its own.
  if (TComponent* other = FState->Form->FindInForm(given))
    throw DesignError(other == FState->Form.get()
                          ? "The form's root is named " + other->Name() + ": no component may be"
                          : "The form has a component named " + other->Name() + " already");
  Framework([&] {
    // The form owns the component from its creation, before it has a name. If SetName throws, it
    // must be deleted here, or a nameless component would stay in the form.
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
  // Held values refer to the component by pointer, not by name, so they still belong to it after
  // the rename.
  Framework([&] { component.SetName(to); });
}

void DesignSession::DeleteComponent(const std::string& name) {
  TComponent& component = FState->Component(name);
  // The session's unique_ptr owns the root; deleting it here would leave that pointer dangling.
  if (&component == FState->Form.get()) throw DesignError("The form's root cannot be deleted");
  // Must come before the delete: Release walks the owners of the held components, and entries left
  // behind would point to destroyed objects at the next save.
  FState->Release(component, nullptr);
  delete &component;
}

std::vector<PropertyView> DesignSession::Properties(const std::string& name) const {
  const TComponent& component = FState->Component(name);
  const TDesignRoot& root = *FState->Form;
  // What a new component holds: a class may set more in its constructor than its defaults say.
  const skylark::TClassInfo& info = component.ClassType();
  // The sample has no owner, so it never joins the form, and it is destroyed on return. A class
  // that cannot be created gets none, and its properties show their default as the new value.
  std::unique_ptr<TComponent> fresh(
      info.Create != nullptr ? Framework([&] { return info.Create(nullptr); }) : nullptr);
  std::vector<PropertyView> views;
  for (const TPropInfo* prop : skylark::GetPropList(info)) {
    const TPropValue value = prop->Get(component);
    views.push_back(Framework([&] {
      PropertyView view{prop->Name,
                        skylark::TypeKindName(prop->Kind),
                        prop->Text(value, &root),
                        prop->Default ? prop->Text(*prop->Default, &root) : "",
                        prop->Rule(component),
                        prop->IsDefault(value),
                        prop->IsStoredValue(value)};
      // A new component's handlers are its own class's, not the root's: none for the page.
      if (fresh && prop->Kind != TTypeKind::tkMethod)
        view.NewValue = prop->Text(prop->Get(*fresh), &root);
      else
        view.NewValue = view.Default;
      for (const TPropValue& choice : prop->Choices(component))
        view.Choices.push_back(prop->Text(choice, &root));
      view.Effect = prop->Effect(component);
      view.Frozen = prop->Frozen(component);
      return view;
    }));
  }
  return views;
}

std::vector<SharedPropertyView> DesignSession::SharedProperties(
    const std::vector<std::string>& names) const {
  // Without this, names.front() below would be called on an empty list.
  if (names.empty()) return {};
  std::vector<const TComponent*> components;
  for (const std::string& name : names) components.push_back(&FState->Component(name));
  const TDesignRoot& root = *FState->Form;
  std::vector<SharedPropertyView> shared;
  // A shared property must be one of the first component's, so only those are tried, and the
  // result keeps their order.
  for (PropertyView& first : Properties(names.front())) {
    SharedPropertyView view{std::move(first), true, 0};
    bool everywhere = true;
    for (const TComponent* c : components) {
      const TPropInfo* prop = skylark::GetPropInfo(c->ClassType(), view.First.Name);
      // The same name is not enough: a property of another kind under that name could not take the
      // same edit.
      if (prop == nullptr || skylark::TypeKindName(prop->Kind) != view.First.Kind) {
        everywhere = false;
        break;
      }
      // Counts the components on which the property is frozen, the first included. The loop
      // therefore goes on after a difference in value is found.
      if (!prop->Frozen(*c).empty()) ++view.Frozen;
      // Values are compared as text. For True, True, False the third clears Same, and later
      // components are not converted to text any more. The first is skipped, since its text is the
      // one compared with.
      if (view.Same && c != components.front())
        view.Same = Framework([&] { return prop->Text(prop->Get(*c), &root); }) == view.First.Value;
    }
    if (everywhere) shared.push_back(std::move(view));
  }
  return shared;
}

SetResult DesignSession::SetProperty(const std::string& name, const std::string& property,
                                     const std::string& value) {
  TComponent& component = FState->Component(name);
  const TPropInfo* prop = &PropertyOf(component, property);
  const TDesignRoot& root = *FState->Form;
  // The text is turned into a value before the property is set, so one that does not parse changes
  // nothing. For a string property, Hello is taken literally, while 'Hello' in quotes is parsed as
  // form notation.
  const TPropValue given = Framework([&] {
    try {
      // A string is typed more often than quoted: a text that does not begin as form notation
      // does (a quote or #) is taken as it stands.
      if (prop->Kind == skylark::TTypeKind::tkString && !StartsFormString(value))
        return TPropValue(String(value));
      return prop->Parse(value, &root);
    } catch (const std::exception& e) {
      throw DesignError(component.Name() + "." + e.what());
    }
  });
  const skylark::TSetResult r = Framework([&] { return prop->Set(component, given); });
  // The user's value replaces the one the form kept as read.
  if (r.Taken) FState->Release(component, prop);
  // The kept value is returned whether or not the new one was taken, so the caller can show what
  // the property holds now.
  return {r.Taken, value, Framework([&] { return prop->Text(r.Kept, &root); }), r.Reason};
}

std::vector<std::string> DesignSession::MethodNames() const {
  return FState->Form->MethodNames();
}

std::string DesignSession::ValueOf(const std::string& name, const std::string& property) const {
  const TComponent& component = FState->Component(name);
  const TPropInfo& prop = PropertyOf(component, property);
  return Framework([&] { return prop.Text(prop.Get(component), FState->Form.get()); });
}

std::optional<bool> DesignSession::IsActive(const std::string& name) const {
  const TComponent& component = FState->Component(name);
  const TPropInfo* state = skylark::GetStatePropInfo(component.ClassType());
  // No value means that the class has no state property, which is different from a component that
  // is inactive.
  if (state == nullptr) return std::nullopt;
  return std::get<bool>(state->Get(component));
}

int DesignSession::IndexOf(const std::string& name) const {
  return FState->Component(name).ComponentIndex();
}

void DesignSession::MoveComponent(const std::string& name, int index) {
  FState->Component(name).SetComponentIndex(index);
}

}  // namespace designer
