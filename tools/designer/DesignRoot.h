// The root of a form in the design environment. It has no methods of its own and offers one
// by any name that a form or an edit uses, so that any application's form can be read, edited
// and written back under its own root class.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <skylark/core/TDataModule.h>

namespace designer {

using skylark::String;
using skylark::TMethod;

// What a handler of the root does with one datagram (on the component's receive thread).
using Deliver = std::function<void(const void* buffer, std::int32_t len, const String& fromIP,
                                   std::uint16_t fromPort)>;

class TDesignRoot : public skylark::TDataModule {
 public:
  // `deliverFor(name)` gives what the method `name` does once a component calls it; it is asked
  // once per name, when the name is first used. Without it the methods do nothing, as at
  // design time: a component opened there receives into nothing.
  explicit TDesignRoot(std::function<Deliver(const String& name)> deliverFor = {});
  // Destroys the components first: their receive threads call the slots below until they are
  // closed, and the base class would destroy them only after the slots are gone.
  ~TDesignRoot() override;

  std::optional<TMethod> FindMethod(const String& name) const override;
  std::optional<String> MethodName(const TMethod& method) const override;
  std::vector<String> MethodNames() const override;
  std::optional<String> MethodType(const String& name) const override;

  // A handler of this root that no name refers to, for a component that names none.
  TMethod Unnamed(Deliver deliver);

 private:
  struct Slot {
    String Name;
    Deliver Run;
  };
  static void Call(void* slot, const void* buffer, std::int32_t len, const String& fromIP,
                   std::uint16_t fromPort);
  static TMethod MethodOf(const Slot& slot);

  std::function<Deliver(const String&)> FDeliverFor;
  // Slots never move: components hold their addresses. Created on the thread that reads or
  // edits the form, before any component can call them.
  mutable std::deque<Slot> FSlots;
  std::deque<Slot> FUnnamed;
};

}  // namespace designer
