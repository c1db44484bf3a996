// The root of a form in the design environment. It has no methods of its own and offers one
// by any name that a form or an edit uses, for any handler type that the framework or the
// class's datagram hooks can make a handler of, so that any application's form can be read,
// edited and written back under its own root class.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <skylark/core/TDataModule.h>
#include <skylark/design/DatagramHooks.h>

namespace designer {

using skylark::String;
using skylark::TMethod;

class TDesignRoot : public skylark::TDataModule {
 public:
  // `sinkFor(name)` gives where the datagram handlers named `name` deliver once a component
  // calls them; it is asked once per name and handler type, when the name is first used.
  // Without it the methods do nothing, as at design time: a component opened there receives
  // into nothing.
  explicit TDesignRoot(std::function<skylark::TDatagramSink(const String& name)> sinkFor = {});
  // Destroys the components first: their receive threads call the slots below until they are
  // closed, and the base class would destroy them only after the slots are gone.
  ~TDesignRoot() override;

  // A method of any identifier name for `prop`, made once per name (without regard to case)
  // and handler type. Throws Exception for a handler type that the framework cannot make
  // handlers of.
  std::optional<TMethod> MethodFor(const String& name,
                                   const skylark::TPropInfo& prop) const override;
  std::optional<String> MethodName(const TMethod& method) const override;
  std::vector<String> MethodNames() const override;
  std::optional<String> MethodType(const String& name) const override;

  // A handler of this root for `prop` that no name refers to, for a component that names none.
  TMethod Unnamed(const skylark::TPropInfo& prop, skylark::TDatagramSink sink);

 private:
  struct Slot {
    String Name;
    String Type;
    skylark::TDatagramSink Sink;
    TMethod Method;
  };
  // Makes the slot's handler once the slot has its place: the handler keeps the slot's address.
  static TMethod Attach(std::deque<Slot>& slots, Slot slot, const skylark::TPropInfo& prop);

  std::function<skylark::TDatagramSink(const String&)> FSinkFor;
  // Slots never move: components hold their sinks' addresses. Created on the thread that reads
  // or edits the form, before any component can call them.
  mutable std::deque<Slot> FSlots;
  std::deque<Slot> FUnnamed;
};

}  // namespace designer
