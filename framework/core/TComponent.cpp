/*
 * Maintains the tree of owners and owned components and finds components in it by name. An owner
 * keeps its children in an ordered list, an index of the named ones and a set of those that own
 * components themselves; InsertIntoOwner, RemoveComponent and SetName must keep these in step.
 * Destroying a component destroys what it owns first and then detaches it from its owner. No lock
 * guards any of this.
 */
#include <skylark/core/TComponent.h>

#include <strings.h>

#include <algorithm>

#include <skylark/core/Exception.h>

namespace skylark {

TComponent::TComponent(TComponent* owner) {
  InsertIntoOwner(owner);
}

TComponent::~TComponent() {
  // This must run while the members still exist, because each child's destructor calls back into
  // RemoveComponent on this object.
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
  // Each owned component takes itself out of the list as it goes; the last entered goes first.
  while (!FComponents.empty()) delete FComponents.back();
}

void TComponent::InsertIntoOwner(TComponent* owner) {
  if (owner == nullptr) return;
  owner->FComponents.push_back(this);
  // A component may already have a name and components of its own when it enters, so both of the
  // owner's indexes are filled here too.
  if (!FName.empty()) owner->FNamed.emplace(FName, this);
  if (!FComponents.empty()) owner->FOwning.insert(this);
  // The first child makes the owner an owning component in its own owner's eyes; later children
  // find it entered already.
  if (owner->FComponents.size() == 1 && owner->FOwner != nullptr)
    owner->FOwner->FOwning.insert(owner);
  FOwner = owner;
}

void TComponent::RemoveComponent(TComponent* component) {
  // Owners destroy the last entered first: search from the back.
  auto it = std::find(FComponents.rbegin(), FComponents.rend(), component);
  // erase needs a forward iterator, and base() of a reverse iterator points one element further
  // on; stepping once first makes it point at the found element.
  if (it != FComponents.rend()) FComponents.erase(std::next(it).base());
  auto named = FNamed.find(component->FName);
  if (named != FNamed.end() && named->second == component) FNamed.erase(named);
  FOwning.erase(component);
  if (FComponents.empty() && FOwner != nullptr) FOwner->FOwning.erase(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw Exception("Component index out of bounds (" + std::to_string(index) + ")");
  return FComponents[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(const String& name) const {
  if (name.empty()) return nullptr;
  auto it = FNamed.find(name);
  return it == FNamed.end() ? nullptr : it->second;
}

TComponent* TComponent::FindBelow(const String& name) const {
  // A direct child wins over deeper ones; after that only branches that own something are entered.
  if (TComponent* found = FindComponent(name)) return found;
  for (const TComponent* owning : FOwning)
    if (TComponent* found = owning->FindBelow(name)) return found;
  return nullptr;
}

TComponent* TComponent::FindInForm(const String& name) const {
  if (name.empty()) return nullptr;
  const TComponent* top = this;
  while (top->FOwner != nullptr) top = top->FOwner;
  if (strcasecmp(top->FName.c_str(), name.c_str()) == 0) return const_cast<TComponent*>(top);
  return top->FindBelow(name);
}

int TComponent::ComponentIndex() const {
  if (FOwner == nullptr) return -1;
  auto& list = FOwner->FComponents;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TComponent::SetComponentIndex(int index) {
  if (FOwner == nullptr) return;
  auto& list = FOwner->FComponents;
  const auto from = static_cast<std::size_t>(ComponentIndex());
  // This component is in the list, so the count is at least 1 and the clamp range is valid.
  const auto to = static_cast<std::size_t>(std::clamp(index, 0, FOwner->ComponentCount() - 1));
  if (from < to)
    std::rotate(list.begin() + from, list.begin() + from + 1, list.begin() + to + 1);
  else if (to < from)
    std::rotate(list.begin() + to, list.begin() + from, list.begin() + from + 1);
}

void TComponent::SetName(const String& name) {
  if (name == FName) return;
  if (!name.empty() && !IsValidIdent(name))
    throw Exception("Name " + FormQuoteShort(name) + " refused: " + NameRule());
  // An empty name finds nothing, so any number of components may be unnamed. Changing only the
  // case of a name finds this component itself, which is allowed.
  TComponent* other = FindInForm(name);
  if (other != nullptr && other != this)
    throw Exception("A component named " + name + " already exists");
  if (FOwner != nullptr) {
    // The old entry goes before the new one is stored: socket1 and Socket1 are the same key in
    // FNamed, so erasing afterwards would drop the new entry.
    auto old = FOwner->FNamed.find(FName);
    if (old != FOwner->FNamed.end() && old->second == this) FOwner->FNamed.erase(old);
    if (!name.empty()) FOwner->FNamed[name] = this;
  }
  FName = name;
}

void TComponent::Loaded() {}

String TComponent::NameRule() {
  return "takes an identifier of at most " + std::to_string(kMaxIdentLength) +
         " characters, a letter or '_' and then letters, digits or '_'";
}

const TClassInfo& TComponent::StaticClassType() {
  // The null at the end is the Create function, so CreateComponent refuses this class even if it
  // is registered.
  static const TClassInfo info{
      "TComponent",
      nullptr,
      {Published<&TComponent::Name, &TComponent::SetName>("Name").WithRule(
           [](const TComponent&) { return NameRule(); }),
       Published<&TComponent::Tag, &TComponent::SetTag>("Tag", std::int32_t{0})},
      nullptr};
  return info;
}

const TClassInfo& TComponent::ClassType() const {
  return StaticClassType();
}

}  // namespace skylark
