/*
 * Describes the probe component to the class registry, so that forms can create it by name and set
 * its properties through the published getters and setters. RegisterProbeClasses adds it together
 * with two entries that have no creating function, which gives the reader classes it can find but
 * must refuse.
 */
#include "tests/framework/FormProbe.h"

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>

namespace skylark::test {

void TFormProbe::SetFragile(std::int32_t v) {
  // Thrown before the assignment, so the old value stays.
  if (v == 13) throw Exception("Fragile refuses 13");
  FFragile = v;
}

const TClassInfo& TFormProbe::StaticClassType() {
  using T = TFormProbe;
  // Built on the first call and shared from then on, so the address identifies the class.
  static const TClassInfo info{
      "TFormProbe",
      &TComponent::StaticClassType(),
      {
          Published<&T::Count, &T::SetCount>("Count", std::int32_t{0}),
          Published<&T::Enabled, &T::SetEnabled>("Enabled", true),
          Published<&T::Caption, &T::SetCaption>("Caption"),
          Published<&T::Size, &T::SetSize>("Size", std::int32_t{10})
              .WithRule([](const TComponent&) { return String("takes 0 or more"); }),
          Published<&T::OnNotify, &T::SetOnNotify>("OnNotify"),
          Published<&T::OnOther, &T::SetOnOther>("OnOther"),
          Published<&T::Fragile, &T::SetFragile>("Fragile", std::int32_t{0}),
      },
      [](TComponent* owner) -> TComponent* { return new TFormProbe(owner); }};
  return info;
}

namespace {

// Known by name, but no component: the reader must refuse to create it.
const TClassInfo kNotAComponent{"TNotAComponent", nullptr, {}, nullptr};
// A component class without a virtual constructor.
const TClassInfo kAbstract{"TAbstractProbe", &TComponent::StaticClassType(), {}, nullptr};

}  // namespace

void RegisterProbeClasses() {
  // Test fixtures call this before each test, which works because registering the same info object
  // again has no effect.
  RegisterClass(TFormProbe::StaticClassType());
  RegisterClass(kNotAComponent);
  RegisterClass(kAbstract);
}

}  // namespace skylark::test
