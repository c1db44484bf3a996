// What a property's writer takes, in words, for the sentence that tells a refused value.
#pragma once

#include <string>

#include <skylark/core/TComponent.h>
#include <skylark/core/TypeInfo.h>
#include <skylark/packages/Modules.h>

namespace designer {

// The rule of `prop` on `component` that the value broke, as a clause: "it takes one of the
// host's addresses: 127.0.0.1". `package` is where the component's class comes from, asked for
// the host's addresses.
std::string PropertyRule(skylark::HINSTANCE package, const skylark::TComponent& component,
                         const skylark::TPropInfo& prop);

}  // namespace designer
