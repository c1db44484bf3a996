#include <skylark/packages/Resources.h>

#include <dlfcn.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include <skylark/core/Exception.h>
#include "framework/packages/LeftHandlers.h"
#include "framework/packages/LoadableFile.h"
#include "framework/packages/TrialLoad.h"

namespace skylark {
namespace {

std::mutex gLock;
// instance -> a handle that keeps it loaded, one per LoadResourceModule that gave it
std::multimap<HINSTANCE, void*> gResourceModules;

const TResourceTable* ResourceTableOf(HINSTANCE instance) {
  if (instance == nullptr) return nullptr;
  Dl_info info{};
  if (dladdr(instance, &info) == 0 || info.dli_fbase != instance || info.dli_fname == nullptr)
    return nullptr;
  // A handle of our own only to ask for the symbol; the module stays loaded by its owner.
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto* table = static_cast<const TResourceTable*>(dlsym(handle, kResourceTableSymbol));
  dlclose(handle);
  // dlsym also searches the module's dependencies: only the module's own table counts.
  if (table == nullptr || ModuleOfAddress(table) != instance) return nullptr;
  return table;
}

bool AllOf(std::string_view text, int (*test)(int)) {
  for (char c : text)
    if (!test(static_cast<unsigned char>(c))) return false;
  return true;
}

// Loads `file` as a language resource module and keeps it; null when it is none.
HINSTANCE OpenResourceModule(const String& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  const void* table = dlsym(handle, kResourceTableSymbol);
  HINSTANCE instance = table == nullptr ? nullptr : ModuleOfAddress(table);
  if (instance == nullptr || ResourceTableOf(instance) == nullptr) {
    dlclose(handle);
    return nullptr;
  }
  std::lock_guard lock(gLock);
  gResourceModules.emplace(instance, handle);
  return instance;
}

}  // namespace

std::optional<std::string_view> FindResource(HINSTANCE instance, const String& type,
                                             const String& name, std::uint16_t language) {
  const TResourceTable* table = ResourceTableOf(instance);
  if (table == nullptr) return std::nullopt;
  const TResourceEntry* neutral = nullptr;
  const TResourceEntry* any = nullptr;
  for (std::size_t i = 0; i < table->Count; ++i) {
    const TResourceEntry& e = table->Entries[i];
    if (strcasecmp(e.Type, type.c_str()) != 0 || strcasecmp(e.Name, name.c_str()) != 0) continue;
    if (e.Language == language)
      return std::string_view(reinterpret_cast<const char*>(e.Data), e.Size);
    if (e.Language == LANG_NEUTRAL && neutral == nullptr) neutral = &e;
    if (any == nullptr) any = &e;
  }
  const TResourceEntry* found = neutral != nullptr ? neutral : any;
  if (found == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(found->Data), found->Size);
}

std::optional<std::string_view> FindModuleResource(HINSTANCE instance, const String& type,
                                                   const String& name, std::uint16_t language) {
  HINSTANCE resources = FindResourceHInstance(instance);
  if (resources != instance)
    if (auto found = FindResource(resources, type, name, language)) return found;
  return FindResource(instance, type, name, language);
}

std::optional<String> UserResourceLanguage() {
  const char* setting = nullptr;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      setting = value;
      break;
    }
  }
  if (setting == nullptr) return std::nullopt;
  std::string_view text(setting);
  text = text.substr(0, text.find_first_of(".@"));
  // "ll" or "lll", then optionally "_CC" or "_ddd"; anything else could reach outside the
  // module's own folder once appended to its file name.
  std::string_view languagePart = text.substr(0, text.find('_'));
  if (languagePart.size() < 2 || languagePart.size() > 3 || !AllOf(languagePart, islower))
    return std::nullopt;
  if (languagePart.size() != text.size()) {
    std::string_view region = text.substr(languagePart.size() + 1);
    bool letters = region.size() == 2 && AllOf(region, isupper);
    bool digits = region.size() == 3 && AllOf(region, isdigit);
    if (!letters && !digits) return std::nullopt;
  }
  return String(text);
}

HINSTANCE LoadResourceModule(const String& moduleFileName) {
  std::optional<String> language = UserResourceLanguage();
  if (!language) return nullptr;
  std::vector<String> candidates{moduleFileName + "." + *language};
  if (auto underscore = language->find('_'); underscore != String::npos)
    candidates.push_back(moduleFileName + "." + language->substr(0, underscore));
  for (const String& file : candidates) {
    // A file that cannot be read, does not load, or holds no resources is no language resource
    // module; one that is cut short, or no regular file, is not even handed to the loader, and
    // one that would crash the process as it is loaded or unloaded is found out in a trial
    // load first.
    if (WhyNotLoadable(file)) continue;
    const TTrialOutcome trial = RunTrial([&] {
      HINSTANCE instance = OpenResourceModule(file);
      if (instance == nullptr) throw Exception("no language resource module");
      const TAddressRanges data = WritableRangesOf(instance);
      FreeResourceModule(instance);
      RunHandlersLeftIn(data);
    });
    if (!trial.Clean) continue;
    if (HINSTANCE instance = OpenResourceModule(file)) return instance;
  }
  return nullptr;
}

void FreeResourceModule(HINSTANCE instance) {
  void* handle = nullptr;
  {
    std::lock_guard lock(gLock);
    auto it = gResourceModules.find(instance);
    if (it == gResourceModules.end()) return;
    handle = it->second;
    gResourceModules.erase(it);
  }
  dlclose(handle);
}

String GetModuleFileName(HINSTANCE instance) {
  Dl_info info{};
  if (instance == nullptr || dladdr(instance, &info) == 0 || info.dli_fbase != instance ||
      info.dli_fname == nullptr)
    return {};
  char full[PATH_MAX];
  if (realpath(info.dli_fname, full) == nullptr) return info.dli_fname;
  return full;
}

}  // namespace skylark
