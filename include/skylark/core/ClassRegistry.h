// The registry behind the virtual constructor: classes by name, created with an owner.
#pragma once

#include <vector>

#include <skylark/core/TComponent.h>

namespace skylark {

// Makes a class known by its ClassName. Registering the same class again does nothing;
// another class under a name already taken throws Exception naming it.
void RegisterClass(const TClassInfo& info);
void UnRegisterClass(const TClassInfo& info);
// The registered class called `name`, or null.
const TClassInfo* FindClass(const String& name);
// Creates a component of the registered class `name`; throws Exception when no such class
// is registered or it cannot be created by name.
TComponent* CreateComponent(const String& name, TComponent* owner);
// Every registered class, by name.
std::vector<const TClassInfo*> RegisteredClasses();

}  // namespace skylark
