// Running a copy of the form: restored as an application restores it, every datagram told.
#include <strings.h>

#include <chrono>
#include <map>
#include <variant>

#include <skylark/design/DatagramHooks.h>
#include <skylark/forms/FormFile.h>
#include "tools/designer/DesignState.h"
#include "tools/designer/Text.h"

namespace designer {
namespace {

using skylark::TComponent;
using skylark::TPropInfo;

// Whether the handlers of `prop` receive datagrams, as its class's datagram hooks say.
bool DeliversDatagrams(const TPropInfo& prop) {
  return skylark::DatagramHandlerOf(prop) != nullptr;
}

// How many bytes of a datagram longer than it reads the handler's buffer holds on `component`:
// as the property's class says, none where it does not.
std::int32_t ReceiveLength(const TComponent& component, const TPropInfo& prop) {
  const skylark::TDatagramHandler* hooks = skylark::DatagramHandlerOf(prop);
  return hooks != nullptr && hooks->ReceiveLengthOf != nullptr ? hooks->ReceiveLengthOf(component)
                                                               : 0;
}

// Which components of the edited form name a method for a datagram handler, and the least that
// they read.
struct Users {
  std::string Components;
  std::int32_t ReceiveLength = 0;
  bool Any = false;
};

}  // namespace

void DesignSession::Run(std::function<void(const Arrival&)> onArrival) {
  if (Running()) throw DesignError("The form is running already");
  State& s = *FState;
  const std::string text = FormText();

  std::map<std::string, Users> users;  // by method name, in upper case
  for (int i = 0; i < s.Form->ComponentCount(); ++i) {
    const TComponent& c = *s.Form->Components(i);
    for (const TPropInfo* prop : skylark::GetPropList(c.ClassType())) {
      if (!DeliversDatagrams(*prop)) continue;
      auto name = s.Form->MethodName(std::get<skylark::TMethod>(prop->Get(c)));
      if (!name) continue;
      Users& u = users[UpperCase(*name)];
      u.Components += (u.Components.empty() ? "" : ",") + c.Name();
      const std::int32_t length = ReceiveLength(c, *prop);
      if (!u.Any || length < u.ReceiveLength) u.ReceiveLength = length;
      u.Any = true;
    }
  }

  s.OnArrival = std::move(onArrival);
  auto deliver = [&s](std::string component, std::int32_t receiveLength) -> skylark::TDatagramSink {
    return [&s, component, receiveLength](const skylark::TDatagramCall& call) {
      const std::size_t kept = static_cast<std::size_t>(call.Len < 0 ? receiveLength : call.Len);
      s.OnArrival({std::chrono::system_clock::now(), component, call.FromIP, call.FromPort,
                   call.Len, std::string(static_cast<const char*>(call.Buffer), kept)});
    };
  };
  auto copy = std::make_unique<TDesignRoot>([users, deliver](const String& name) {
    auto it = users.find(UpperCase(name));
    return it == users.end() ? skylark::TDatagramSink()
                             : deliver(it->second.Components, it->second.ReceiveLength);
  });
  std::vector<skylark::TRefusedValue> refused;
  try {
    skylark::ReadForm(text, *copy, &refused);
    // Components that name no datagram handler get one of the session's, so that they receive
    // too.
    for (int i = 0; i < copy->ComponentCount(); ++i) {
      TComponent& c = *copy->Components(i);
      for (const TPropInfo* prop : skylark::GetPropList(c.ClassType()))
        if (DeliversDatagrams(*prop) && !std::get<skylark::TMethod>(prop->Get(c)))
          prop->Set(c, copy->Unnamed(*prop, deliver(c.Name(), ReceiveLength(c, *prop))));
    }
  } catch (...) {
    copy.reset();
    s.OnArrival = nullptr;
    throw DesignError("The form cannot run: " + MessageOf(std::current_exception()));
  }
  s.RunRefused.clear();
  s.RunNotActivated.clear();
  for (const skylark::TRefusedValue& r : refused) {
    s.RunRefused.emplace_back(r.Component, r.Result.Reason);
    if (r.Property != nullptr && r.Property->IsState)
      s.RunNotActivated.emplace_back(r.Component, r.Result.Reason);
  }
  s.RunForm = std::move(copy);
}

void DesignSession::Stop() {
  // Destroying the copy closes its components, each waiting for a handler call in progress;
  // only then may the callback go.
  FState->RunForm.reset();
  FState->OnArrival = nullptr;
}

std::vector<RunComponent> DesignSession::RunStatus() const {
  const State& s = *FState;
  std::vector<RunComponent> status;
  if (!s.RunForm) return status;
  for (int i = 0; i < s.RunForm->ComponentCount(); ++i) {
    const TComponent& c = *s.RunForm->Components(i);
    RunComponent r{c.Name(),
                   c.ClassType().ClassName,
                   std::nullopt,
                   {},
                   skylark::DatagramSenderOf(c.ClassType()) != nullptr};
    const TPropInfo* state = skylark::GetStatePropInfo(c.ClassType());
    if (state != nullptr) r.Active = std::get<bool>(state->Get(c));
    for (const auto& [component, reason] : s.RunRefused)
      if (strcasecmp(component.c_str(), c.Name().c_str()) == 0) r.Why.push_back(reason);
    for (const auto& [component, reason] : s.RunNotActivated)
      if (strcasecmp(component.c_str(), c.Name().c_str()) == 0) r.NotActivated = reason;
    // Not asked to be active: the form holds it inactive (as it does one whose stored open
    // failed when the form was read).
    if (r.Active == false && r.Why.empty()) r.Why.push_back(state->Name + " is False");
    status.push_back(std::move(r));
  }
  return status;
}

std::string DesignSession::SendFromRun(const std::string& component, const std::string& bytes) {
  const State& s = *FState;
  if (!s.RunForm) throw DesignError("The form is not running");
  TComponent* c = s.RunForm->FindComponent(component);
  if (c == nullptr) throw DesignError("The running form has no component " + component);
  skylark::TSendDatagram send = skylark::DatagramSenderOf(c->ClassType());
  if (send == nullptr)
    throw DesignError(component + " is a " + c->ClassType().ClassName + ", which sends nothing");
  try {
    return send(*c, bytes);
  } catch (...) {
    return MessageOf(std::current_exception());
  }
}

bool DesignSession::Running() const {
  return FState->RunForm != nullptr;
}

}  // namespace designer
