#include "tools/designer/DesignRoot.h"

#include <strings.h>

#include <skylark/UDPOnRecv.h>
#include <skylark/core/TComponent.h>

namespace designer {

TDesignRoot::TDesignRoot(std::function<Deliver(const String&)> deliverFor)
    : skylark::TDataModule(nullptr), FDeliverFor(std::move(deliverFor)) {}

TDesignRoot::~TDesignRoot() {
  DestroyComponents();
}

void TDesignRoot::Call(void* slot, const void* buffer, std::int32_t len, const String& fromIP,
                       std::uint16_t fromPort) {
  const Slot& s = *static_cast<const Slot*>(slot);
  if (s.Run) s.Run(buffer, len, fromIP, fromPort);
}

TMethod TDesignRoot::MethodOf(const Slot& slot) {
  // The design host knows one handler type, the datagram handler; its slots are of that type.
  return skylark::TUDPOnRecv{&TDesignRoot::Call, const_cast<Slot*>(&slot)}.AsMethod();
}

std::optional<TMethod> TDesignRoot::FindMethod(const String& name) const {
  if (!skylark::IsValidIdent(name)) return std::nullopt;
  for (const Slot& s : FSlots)
    if (strcasecmp(s.Name.c_str(), name.c_str()) == 0) return MethodOf(s);
  FSlots.push_back({name, FDeliverFor ? FDeliverFor(name) : Deliver()});
  return MethodOf(FSlots.back());
}

std::optional<String> TDesignRoot::MethodName(const TMethod& method) const {
  for (const Slot& s : FSlots)
    if (MethodOf(s) == method) return s.Name;
  return std::nullopt;
}

std::vector<String> TDesignRoot::MethodNames() const {
  std::vector<String> names;
  for (const Slot& s : FSlots) names.push_back(s.Name);
  return names;
}

std::optional<String> TDesignRoot::MethodType(const String&) const {
  return std::nullopt;  // any handler property may name any method
}

TMethod TDesignRoot::Unnamed(Deliver deliver) {
  FUnnamed.push_back({String(), std::move(deliver)});
  return MethodOf(FUnnamed.back());
}

}  // namespace designer
