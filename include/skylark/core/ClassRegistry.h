// The registry behind the virtual constructor: classes by name, created with an owner.
#pragma once

#include <vector>

#include <skylark/Export.h>
#include <skylark/core/TComponent.h>

namespace skylark {

// Makes a class known by its ClassName. Registering the same class again does nothing;
// another class under a name already taken throws Exception naming it.
SKYLARK_API void RegisterClass(const TClassInfo& info);
SKYLARK_API void UnRegisterClass(const TClassInfo& info);
// The registered class called `name`, or null.
SKYLARK_API const TClassInfo* FindClass(const String& name);
// Creates a component of the registered class `name`; throws Exception when no such class
// is registered or it cannot be created by name.
SKYLARK_API TComponent* CreateComponent(const String& name, TComponent* owner);
// Every registered class, by name.
SKYLARK_API std::vector<const TClassInfo*> RegisteredClasses();

}  // namespace skylark
