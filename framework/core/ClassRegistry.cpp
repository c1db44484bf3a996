/*
 * Keeps one process-wide map from class name to TClassInfo behind a mutex, and creates components
 * through it. CreateComponent holds the lock only inside FindClass, so a constructor it runs may
 * use the registry itself. The map stores pointers, so a registered TClassInfo must outlive its
 * entry.
 */
#include <skylark/core/ClassRegistry.h>

#include <map>
#include <mutex>

#include <skylark/core/Exception.h>

namespace skylark {
namespace {

struct Registry {
  std::mutex Lock;
  std::map<String, const TClassInfo*> Classes;
};

// The local static is built on first use, so static objects in other source files can register
// classes in whatever order those files initialise.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterClass(const TClassInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  auto [it, added] = r.Classes.emplace(info.ClassName, &info);
  if (!added && it->second != &info)
    throw Exception("A class named " + info.ClassName + " is already registered");
}

void UnRegisterClass(const TClassInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  auto it = r.Classes.find(info.ClassName);
  // Comparing addresses keeps a namesake that RegisterClass refused from removing the entry of the
  // class that holds the name.
  if (it != r.Classes.end() && it->second == &info) r.Classes.erase(it);
}

const TClassInfo* FindClass(const String& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  auto it = r.Classes.find(name);
  return it == r.Classes.end() ? nullptr : it->second;
}

TComponent* CreateComponent(const String& name, TComponent* owner) {
  const TClassInfo* info = FindClass(name);
  if (info == nullptr) throw Exception("Class " + name + " not found");
  if (info->Create == nullptr) throw Exception("Class " + name + " cannot be created by name");
  return info->Create(owner);
}

std::vector<const TClassInfo*> RegisteredClasses() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.Lock);
  std::vector<const TClassInfo*> classes;
  for (const auto& [name, info] : r.Classes) classes.push_back(info);
  return classes;
}

}  // namespace skylark
