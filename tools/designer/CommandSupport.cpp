/*
 * Finds the default package relative to the running program and gives the commands their shared
 * option and form loading.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"

namespace designer {

std::string DefaultPackagePath() {
  char self[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "SkylarkMulticast.so";
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  // The build tree (build/tools/designer -> build/package), then an installed tree
  // (bin -> lib/skylark).
  for (const char* relative :
       {"/../../package/SkylarkMulticast.so", "/../lib/skylark/SkylarkMulticast.so",
        "/../lib64/skylark/SkylarkMulticast.so"}) {
    std::string candidate = dir + relative;
    char full[PATH_MAX];
    if (access(candidate.c_str(), R_OK) == 0 && realpath(candidate.c_str(), full) != nullptr)
      return full;
  }
  // No candidate was readable: this path is returned unchecked and may not exist.
  return dir + "/../lib/skylark/SkylarkMulticast.so";
}

CLI::App* AddPackageOption(CLI::App* command, std::string& package) {
  package = DefaultPackagePath();
  // The option keeps a reference to `package` and writes to it during parsing, so the caller's
  // string must live until then.
  command->add_option("--package", package, "the package that holds the form's classes")
      ->capture_default_str();
  return command;
}

void LoadForm(DesignSession& session, const std::string& path) {
  session.LoadFormFile(path);
  for (const std::string& warning : session.LoadWarnings())
    std::fprintf(stderr, "designer: warning: %s: %s\n", path.c_str(), warning.c_str());
}

}  // namespace designer
