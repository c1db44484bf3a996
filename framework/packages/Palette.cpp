/*
 * Keeps the palette pages in one process-wide list under gLock. Registration enters classes in the
 * class registry first and on a page second; removal by module clears both in that order.
 * PalettePages returns a copy, whose class pointers still lead into the modules.
 */
#include <skylark/packages/Palette.h>

#include <algorithm>
#include <mutex>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>

namespace skylark {
namespace {

std::mutex gLock;
std::vector<TPalettePage> gPages;

// Looks through all pages, so callers must hold gLock.
bool OnPalette(const TClassInfo* info) {
  for (const TPalettePage& p : gPages)
    if (std::find(p.Classes.begin(), p.Classes.end(), info) != p.Classes.end()) return true;
  return false;
}

}  // namespace

void RegisterComponents(const String& page, const std::vector<const TClassInfo*>& classes) {
  if (page.empty()) throw Exception("A palette page needs a name");
  // All classes are checked before any is entered: a null third entry leaves the first two
  // unregistered.
  for (const TClassInfo* info : classes) {
    if (info == nullptr) throw Exception("Cannot register a null class on page " + page);
    if (info->Create == nullptr)
      throw Exception("Class " + info->ClassName + " cannot be created by name");
  }
  for (const TClassInfo* info : classes) RegisterClass(*info);
  std::lock_guard lock(gLock);
  auto it = std::find_if(gPages.begin(), gPages.end(),
                         [&](const TPalettePage& p) { return p.Name == page; });
  if (it == gPages.end()) it = gPages.insert(gPages.end(), TPalettePage{page, {}});
  // Checked anew after each push, so a class listed twice in one call enters once.
  for (const TClassInfo* info : classes)
    if (!OnPalette(info)) it->Classes.push_back(info);
}

std::vector<TPalettePage> PalettePages() {
  std::lock_guard lock(gLock);
  return gPages;
}

void UnRegisterModuleClasses(HINSTANCE instance) {
  auto inModule = [instance](const TClassInfo* info) { return ModuleOfAddress(info) == instance; };
  for (const TClassInfo* info : RegisteredClasses())
    if (inModule(info)) UnRegisterClass(*info);
  std::lock_guard lock(gLock);
  for (TPalettePage& p : gPages) std::erase_if(p.Classes, inModule);
  std::erase_if(gPages, [](const TPalettePage& p) { return p.Classes.empty(); });
}

}  // namespace skylark
