// What a DesignSession holds, shared by the files that implement it.
#pragma once

#include <memory>

#include <skylark/forms/FormFile.h>
#include <skylark/packages/Modules.h>
#include "tools/designer/DesignRoot.h"
#include "tools/designer/DesignSession.h"

namespace designer {

struct DesignSession::State {
  std::string PackagePath;
  skylark::HINSTANCE Package = nullptr;
  std::unique_ptr<TDesignRoot> Form;
  // The running copy of the form; its methods deliver to the callback of Run.
  std::unique_ptr<TDesignRoot> RunForm;
  std::function<void(const Arrival&)> OnArrival;
  // The reasons of the values that the running copy did not take, by component.
  std::vector<std::pair<std::string, std::string>> RunRefused;
  // Of those, the refused states: components that the form stores active and that are not.
  std::vector<std::pair<std::string, std::string>> RunNotActivated;
  std::vector<std::string> LoadWarnings;
  // The stored values of the last form read that did not restore here, written back as they
  // were read until their property is edited.
  std::vector<skylark::THeldValue> Held;

  // The component `name` of the form (or its root), or a DesignError naming it.
  skylark::TComponent& Component(const std::string& name) const;
  // Drops what Held keeps of `prop` of `component`, or with no `prop` of every property of
  // `component` and of everything below it.
  void Release(const skylark::TComponent& component, const skylark::TPropInfo* prop);
};

// The sentence for people from whatever a framework call threw.
std::string MessageOf(std::exception_ptr error);

}  // namespace designer
