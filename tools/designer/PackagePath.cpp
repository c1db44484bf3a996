/*
 * Looks for the package relative to the running executable and returns the first candidate that it
 * can read.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "tools/designer/Commands.h"

namespace designer {

std::string DefaultPackagePath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "SkylarkMulticast.so";
  // readlink writes no terminating zero, so the length has to come from n.
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  // The build tree (build/tools/designer -> build/package), then an installed tree
  // (bin -> lib/skylark).
  for (const char* relative :
       {"/../../package/SkylarkMulticast.so", "/../lib/skylark/SkylarkMulticast.so",
        "/../lib64/skylark/SkylarkMulticast.so"}) {
    std::string candidate = dir + relative;
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  // No candidate was readable, so the path returned here may name no file.
  return dir + "/../lib/skylark/SkylarkMulticast.so";
}

}  // namespace designer
