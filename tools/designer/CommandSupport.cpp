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
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "SkylarkMulticast.so";
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  // An installed tree (bin -> the package's folder below the libraries, as the build was
  // configured), then the build tree (build/tools/designer -> build/package). In that order, an
  // installed designer never loads a file that happens to lie where a build tree would have one.
  const std::string installed = dir + "/" DESIGNER_PACKAGE_FROM_BIN;
  for (const std::string& candidate : {installed, dir + "/../../package/SkylarkMulticast.so"}) {
    char full[PATH_MAX];
    if (access(candidate.c_str(), R_OK) == 0 && realpath(candidate.c_str(), full) != nullptr)
      return full;
  }
  return installed;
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
