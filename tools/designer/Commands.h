// The designer's commands. Each adds itself to the command line and, when chosen, runs through
// a DesignSession and returns the exit code; errors for people are DesignError.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace designer {

// What main runs once the command line is parsed: the chosen command's body.
using Command = std::function<int()>;

// The package that the commands load when --package is not given: the one built or installed
// with this program.
std::string DefaultPackagePath();

class DesignSession;
// Reads the form file into the session and tells on stderr each stored value that a component
// did not take.
void LoadForm(DesignSession& session, const std::string& path);
// Adds --package to `command`, into `package`, with DefaultPackagePath() as its default;
// returns `command`.
CLI::App* AddPackageOption(CLI::App* command, std::string& package);

void AddPaletteCommand(CLI::App& app, Command& chosen);
void AddFormCommands(CLI::App& app, Command& chosen);  // new, add, set, show
void AddRunCommand(CLI::App& app, Command& chosen);
// `designer serve`, where the web designer is built in (ServeCommand.cpp).
void AddServeCommand(CLI::App& app, Command& chosen);

}  // namespace designer
