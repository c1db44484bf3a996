/*
 * Hands out handlers for method names that exist only in the form. MethodFor looks for a slot with
 * the name and handler type and otherwise has Attach make one; MethodName goes the other way, from
 * a handler to its slot's name. Both search the same deque, whose slots stay until the root is
 * destroyed.
 */
#include "tools/designer/DesignRoot.h"

#include <strings.h>

#include <skylark/core/Exception.h>
#include <skylark/core/TComponent.h>

namespace designer {

TDesignRoot::TDesignRoot(std::function<skylark::TDatagramSink(const String&)> sinkFor)
    : skylark::TDataModule(nullptr), FSinkFor(std::move(sinkFor)) {}

TDesignRoot::~TDesignRoot() {
  DestroyComponents();
}

TMethod TDesignRoot::Attach(std::deque<Slot>& slots, Slot slot, const skylark::TPropInfo& prop) {
  const skylark::TDatagramHandler* datagrams = skylark::DatagramHandlerOf(prop);
  if (datagrams == nullptr && prop.InertHandler == nullptr)
    throw skylark::Exception("the designer cannot make a handler of " + prop.MethodType +
                             ", the handler type of " + prop.Name);
  Slot& placed = slots.emplace_back(std::move(slot));
  // Each handler is on an object of its own, its slot's, so that no two compare equal.
  placed.Method = datagrams != nullptr ? datagrams->Make(&placed.Sink) : prop.InertHandler(&placed);
  return placed.Method;
}

std::optional<TMethod> TDesignRoot::MethodFor(const String& name,
                                              const skylark::TPropInfo& prop) const {
  if (!skylark::IsValidIdent(name) || skylark::IsFormKeyword(name)) return std::nullopt;
  // The type is part of the key: one name used for two handler types gets two slots, each with its
  // own handler.
  for (const Slot& s : FSlots)
    if (s.Type == prop.MethodType && strcasecmp(s.Name.c_str(), name.c_str()) == 0) return s.Method;
  skylark::TDatagramSink sink;
  // The sink stays empty for other handler types, or when no sink function was given.
  if (skylark::DatagramHandlerOf(prop) != nullptr && FSinkFor) sink = FSinkFor(name);
  return Attach(FSlots, {name, prop.MethodType, std::move(sink), {}}, prop);
}

std::optional<String> TDesignRoot::MethodName(const TMethod& method) const {
  // Handlers made by Unnamed are in the other deque, so they are not found here and have no name.
  for (const Slot& s : FSlots)
    if (s.Method == method) return s.Name;
  return std::nullopt;
}

std::vector<String> TDesignRoot::MethodNames() const {
  std::vector<String> names;
  for (const Slot& s : FSlots) {
    // A name used for several handler types has several slots but is listed once, in the spelling
    // of the first.
    bool seen = false;
    for (const String& n : names) seen = seen || strcasecmp(n.c_str(), s.Name.c_str()) == 0;
    if (!seen) names.push_back(s.Name);
  }
  return names;
}

std::optional<String> TDesignRoot::MethodType(const String&) const {
  return std::nullopt;  // a name may stand for a method of each handler type
}

TMethod TDesignRoot::Unnamed(const skylark::TPropInfo& prop, skylark::TDatagramSink sink) {
  return Attach(FUnnamed, {String(), prop.MethodType, std::move(sink), {}}, prop);
}

}  // namespace designer
