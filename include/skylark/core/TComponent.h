// The base of every component: an owner, the components it owns, a name, a tag and the class
// information through which forms store, restore and create it by name.
//
// An owner destroys the components it owns when it is destroyed; a component destroyed first
// leaves its owner's list. Components are not copyable.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

class SKYLARK_API TComponent {
 public:
  // Creates the component and enters it into `owner`'s list (when owner is not null).
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  // The owned component at `index`, in the order they were entered; throws Exception when the
  // index is out of range.
  TComponent* Components(int index) const;
  // The owned component called `name` (names compare without regard to case), or null.
  TComponent* FindComponent(const String& name) const;
  // The component called `name` anywhere in this component's form: the tree of its topmost
  // owner, that owner included (without regard to case); null when none.
  TComponent* FindInForm(const String& name) const;
  // This component's place in its owner's list (-1 without an owner). Setting it moves the
  // component there, the others keeping their order; an index past either end means that end.
  // A form stores its components in this order.
  int ComponentIndex() const;
  void SetComponentIndex(int index);

  const String& Name() const { return FName; }
  // Takes an empty name or an identifier (IsValidIdent, at most 255 characters) that no other
  // component of the same form has (FindInForm: the root and every component in it, owned
  // directly or not); throws Exception naming the value otherwise. So no component takes its
  // form's root's name, and one name reaches one component.
  void SetName(const String& name);
  std::int32_t Tag() const { return FTag; }
  void SetTag(std::int32_t tag) { FTag = tag; }

  // Destroys every component this one owns, the last entered first. The destructor does so
  // too, but only after a subclass's members are gone: a class whose components' handlers use
  // its own members calls this first in its destructor, so that no component's thread runs a
  // handler on a half-destroyed object.
  void DestroyComponents();

  // The rule of Name: "takes an identifier of at most 255 characters, ...".
  static String NameRule();

  // Told once restoring a form has applied every stored property. Does nothing here.
  virtual void Loaded();

  // The class information of this object's class.
  virtual const TClassInfo& ClassType() const;
  static const TClassInfo& StaticClassType();

 protected:
  // For classes that must set up their own state before they enter the owner's list: they
  // call InsertIntoOwner at the end of their constructor.
  TComponent() = default;
  void InsertIntoOwner(TComponent* owner);

 private:
  void RemoveComponent(TComponent* component);
  // FindComponent here, then in every component below that owns components.
  TComponent* FindBelow(const String& name) const;

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  // The named ones among FComponents by name, so that a form of many thousand components is
  // not read in quadratic time.
  std::map<String, TComponent*, TextLess> FNamed;
  // Those among FComponents that own components themselves: where FindBelow looks further,
  // so that a flat form of many components is searched in one lookup.
  std::set<TComponent*> FOwning;
  String FName;
  std::int32_t FTag = 0;
};

}  // namespace skylark
