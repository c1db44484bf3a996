// Running a copy of the form: restored as an application restores it, every datagram told.
#include <strings.h>

#include <chrono>
#include <map>
#include <variant>

#include <skylark/UDPOnRecv.h>
#include <skylark/forms/FormFile.h>
#include "tools/designer/DesignState.h"

namespace designer {
namespace {

using skylark::TComponent;
using skylark::TPropInfo;

// The longest part of a datagram that a component reads: SendBufSize, where it has one.
std::int32_t ReceiveLength(const TComponent& component) {
  const TPropInfo* prop = skylark::GetPropInfo(component.ClassType(), "SendBufSize");
  if (prop == nullptr || prop->Kind != skylark::TTypeKind::Integer) return 0;
  return std::get<std::int32_t>(prop->Get(component));
}

bool IsDatagramHandler(const TPropInfo& prop) {
  return prop.Kind == skylark::TTypeKind::Method &&
         prop.MethodType == skylark::MethodTypeName(typeid(skylark::TUDPOnRecv));
}

// Which components of the edited form name a method, and the least that they read.
struct Users {
  std::string Components;
  std::int32_t ReceiveLength = 0;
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
      if (!IsDatagramHandler(*prop)) continue;
      auto name = s.Form->MethodName(std::get<skylark::TMethod>(prop->Get(c)));
      if (!name) continue;
      for (char& ch : *name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      Users& u = users[*name];
      u.Components += (u.Components.empty() ? "" : ",") + c.Name();
      std::int32_t length = ReceiveLength(c);
      if (u.ReceiveLength == 0 || length < u.ReceiveLength) u.ReceiveLength = length;
    }
  }

  s.OnArrival = std::move(onArrival);
  auto deliver = [&s](std::string component, std::int32_t receiveLength) -> Deliver {
    return [&s, component, receiveLength](const void* buffer, std::int32_t len,
                                          const String& fromIP, std::uint16_t fromPort) {
      const std::size_t kept =
          len < 0 ? static_cast<std::size_t>(receiveLength) : static_cast<std::size_t>(len);
      s.OnArrival({std::chrono::system_clock::now(), component, fromIP, fromPort, len,
                   std::string(static_cast<const char*>(buffer), kept)});
    };
  };
  auto copy = std::make_unique<TDesignRoot>([users, deliver](const String& name) {
    std::string key = name;
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto it = users.find(key);
    return it == users.end() ? Deliver() : deliver(it->second.Components, it->second.ReceiveLength);
  });
  try {
    skylark::ReadForm(text, *copy);
    // Components that name no handler get one of the session's, so that they receive too.
    for (int i = 0; i < copy->ComponentCount(); ++i) {
      TComponent& c = *copy->Components(i);
      for (const TPropInfo* prop : skylark::GetPropList(c.ClassType()))
        if (IsDatagramHandler(*prop) && !std::get<skylark::TMethod>(prop->Get(c)))
          skylark::SetPropValue(c, *prop, copy->Unnamed(deliver(c.Name(), ReceiveLength(c))));
    }
  } catch (...) {
    copy.reset();
    s.OnArrival = nullptr;
    throw DesignError("The form cannot run: " + MessageOf(std::current_exception()));
  }
  s.RunForm = std::move(copy);
}

void DesignSession::Stop() {
  // Destroying the copy closes its components, each waiting for a handler call in progress;
  // only then may the callback go.
  FState->RunForm.reset();
  FState->OnArrival = nullptr;
}

bool DesignSession::Running() const {
  return FState->RunForm != nullptr;
}

}  // namespace designer
