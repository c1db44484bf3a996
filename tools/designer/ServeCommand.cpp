// designer serve FORM [--package PATH] [--port N]: the web designer (Serve.cpp) on the command
// line. Built in when tools/designer/Serve.cmake is present.
#include <memory>

#include "tools/designer/Commands.h"
#include "tools/designer/Serve.h"

namespace designer {

void AddServeCommand(CLI::App& app, Command& chosen) {
  auto o = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve", "the design environment as a page on 127.0.0.1");
  cmd->add_option("FORM", o->Form, "the form file that the page reads and writes")->required();
  AddPackageOption(cmd, o->Package);
  cmd->add_option("--port", o->Port, "the port on 127.0.0.1 (default: a free one)")
      ->check(CLI::Range(0, 65535));
  cmd->callback([o, &chosen] { chosen = [o] { return Serve(*o); }; });
}

}  // namespace designer
