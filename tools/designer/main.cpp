// designer: the design-time host. Loads a package, shows its palette, edits form files through
// the components' published properties and runs them.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"

int main(int argc, char** argv) {
  CLI::App app{"designer: the design-time host for Skylark packages and their forms"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "designer " DESIGNER_VERSION);
  designer::Command chosen;
  designer::AddPaletteCommand(app, chosen);
  designer::AddFormCommands(app, chosen);
  designer::AddRunCommand(app, chosen);
#ifdef SKYLARK_DESIGNER_SERVE
  designer::AddServeCommand(app, chosen);
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : designer::DesignError::kUsage;
  }
  try {
    return chosen();
  } catch (const designer::DesignError& e) {
    std::fprintf(stderr, "designer: %s\n", e.what());
    return e.ExitCode();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "designer: %s\n", e.what());
    return designer::DesignError::kFailure;
  }
}
