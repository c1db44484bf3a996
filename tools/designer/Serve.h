// `designer serve FORM [--package PATH] [--port N]`: the design environment as a local web page.
#pragma once

#include <string>

namespace designer {

struct ServeOptions {
  std::string Form;     // the one file the page reads and writes
  std::string Package;  // the package to load
  int Port = 0;         // 0: a free port chosen by the system
};

// Loads the package, opens the form, prints the page's URL on stdout and answers the page
// until SIGINT or SIGTERM. Returns the exit code; errors for people are DesignError.
int Serve(const ServeOptions& options);

}  // namespace designer
