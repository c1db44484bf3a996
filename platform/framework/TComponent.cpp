/*
 * Keeps a tree of components in which an owner deletes what it owns. Construction enters a
 * component in its owner's list and destruction takes it out, so that list and the FOwner pointer
 * must change together. Lookup by name searches the same list, and renaming uses it to refuse a
 * name that a sibling already has, whatever its case.
 */
#include "platform/framework/TComponent.h"

#include <strings.h>
#include <algorithm>
#include <cctype>

#include "platform/framework/Exception.h"

namespace skylark {

TComponent::TComponent(TComponent* owner) {
  InsertIntoOwner(owner);
}

TComponent::~TComponent() {
  // Each owned component takes itself out of the list as it goes; the last entered goes first.
  while (!FComponents.empty()) delete FComponents.back();
  // Without this the owner would keep a dangling pointer and delete it a second time.
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::InsertIntoOwner(TComponent* owner) {
  if (owner == nullptr) return;
  owner->FComponents.push_back(this);
  FOwner = owner;
}

void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it != FComponents.end()) FComponents.erase(it);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw Exception("Component index out of bounds (" + std::to_string(index) + ")");
  return FComponents[static_cast<std::size_t>(index)];
}

// Searches direct children only. An empty name matches nothing, even an unnamed child.
TComponent* TComponent::FindComponent(const String& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (strcasecmp(c->FName.c_str(), name.c_str()) == 0) return c;
  return nullptr;
}

void TComponent::SetName(const String& name) {
  if (name == FName) return;
  if (!name.empty() && !IsValidIdent(name))
    throw Exception("\"" + name + "\" is not a valid component name");
  if (FOwner != nullptr) {
    TComponent* other = FOwner->FindComponent(name);
    // Changing only the case, edit1 to Edit1, finds this component itself and must pass. Clearing
    // the name finds nothing, so several siblings can be unnamed.
    if (other != nullptr && other != this)
      throw Exception("A component named " + name + " already exists");
  }
  FName = name;
}

void TComponent::Loaded() {}

const TClassInfo& TComponent::StaticClassType() {
  static const TClassInfo info{
      "TComponent",
      nullptr,
      {Published<&TComponent::Name, &TComponent::SetName>("Name"),
       Published<&TComponent::Tag, &TComponent::SetTag>("Tag", std::int32_t{0})},
      nullptr};
  return info;
}

const TClassInfo& TComponent::ClassType() const {
  return StaticClassType();
}

bool IsValidIdent(const String& name) {
  if (name.empty()) return false;
  // The parameter is unsigned because isalpha is undefined for negative char values.
  auto first = [](unsigned char c) { return std::isalpha(c) || c == '_'; };
  if (!first(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_';
  });
}

}  // namespace skylark
