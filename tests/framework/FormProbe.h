// Components and a data module for the form tests: every kind of property, two handler
// types, and a count of Loaded calls and destructions.
#pragma once

#include <cstdint>

#include <skylark/core/TComponent.h>
#include <skylark/core/TDataModule.h>

namespace skylark::test {

// A handler type as an application defines one: a code address and an object.
template <int Tag>
struct TProbeEvent {
  using TCode = void (*)(void*, int);
  TCode Code = nullptr;
  void* Data = nullptr;
  template <auto Method, class C>
  static TProbeEvent Bind(C* object) {
    return {[](void* o, int n) { (static_cast<C*>(o)->*Method)(n); }, object};
  }
  TMethod AsMethod() const { return {reinterpret_cast<void (*)()>(Code), Data}; }
  static TProbeEvent FromMethod(TMethod m) { return {reinterpret_cast<TCode>(m.Code), m.Data}; }
  void operator()(int n) const { Code(Data, n); }
  explicit operator bool() const { return Code != nullptr; }
};
using TNotify = TProbeEvent<1>;
using TOtherNotify = TProbeEvent<2>;

class TFormProbe : public TComponent {
 public:
  explicit TFormProbe(TComponent* owner = nullptr) : TComponent(owner) { ++Created; }
  ~TFormProbe() override { ++Destroyed; }

  std::int32_t Count() const { return FCount; }
  void SetCount(std::int32_t v) { FCount = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; }
  // Refuses negative values silently, as component writers do.
  std::int32_t Size() const { return FSize; }
  void SetSize(std::int32_t v) {
    if (v >= 0) FSize = v;
  }
  TNotify OnNotify() const { return FOnNotify; }
  void SetOnNotify(TNotify v) { FOnNotify = v; }
  TOtherNotify OnOther() const { return FOnOther; }
  void SetOnOther(TOtherNotify v) { FOnOther = v; }
  // Throws when given 13: a writer that fails half-way through a form.
  std::int32_t Fragile() const { return FFragile; }
  void SetFragile(std::int32_t v);

  void Loaded() override { ++LoadedCalls; }

  int LoadedCalls = 0;
  static inline int Created = 0;
  static inline int Destroyed = 0;

  static const TClassInfo& StaticClassType();
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  std::int32_t FCount = 0;
  bool FEnabled = true;
  String FCaption;
  std::int32_t FSize = 10;
  TNotify FOnNotify;
  TOtherNotify FOnOther;
  std::int32_t FFragile = 0;
};

// The application's module: publishes two methods for TNotify and one for TOtherNotify.
class TProbeModule : public TDataModule {
 public:
  TProbeModule() {
    PublishMethod<TNotify, &TProbeModule::Changed>("Changed");
    PublishMethod<TNotify, &TProbeModule::Reset>("Reset");
    PublishMethod<TOtherNotify, &TProbeModule::Other>("Other");
  }
  void Changed(int n) { Last = n; }
  void Reset(int) { Last = 0; }
  void Other(int n) { Last = -n; }
  int Last = 0;
};

// Registers the probe classes (once per process).
void RegisterProbeClasses();

}  // namespace skylark::test
