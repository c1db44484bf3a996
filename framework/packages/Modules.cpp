/*
 * Keeps the callers' records in a linked list through their own Next fields, newest first, with
 * one mutex around each walk or change. FindModule returns the record itself after unlocking, so
 * it must stay valid while the result is used.
 */
#include <skylark/packages/Modules.h>

#include <dlfcn.h>

#include <mutex>

namespace skylark {
namespace {

std::mutex gLock;
TLibModule* gModules = nullptr;

}  // namespace

void RegisterModule(TLibModule* module) {
  std::lock_guard lock(gLock);
  for (TLibModule* m = gModules; m != nullptr; m = m->Next)
    if (m == module) return;
  module->Next = gModules;
  gModules = module;
}

void UnregisterModule(TLibModule* module) {
  std::lock_guard lock(gLock);
  // `link` is the pointer that leads to the record, gModules or a Next, so the first record needs
  // no special case.
  for (TLibModule** link = &gModules; *link != nullptr; link = &(*link)->Next)
    if (*link == module) {
      *link = module->Next;
      module->Next = nullptr;
      return;
    }
}

const TLibModule* FindModule(HINSTANCE instance) {
  std::lock_guard lock(gLock);
  for (const TLibModule* m = gModules; m != nullptr; m = m->Next)
    if (m->Instance == instance) return m;
  return nullptr;
}

HINSTANCE ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

HINSTANCE FindResourceHInstance(HINSTANCE instance) {
  const TLibModule* module = FindModule(instance);
  if (module == nullptr || module->ResInstance == nullptr) return instance;
  return module->ResInstance;
}

}  // namespace skylark
