// designer new | add | set | show: a form file edited through the published properties.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <skylark/core/TypeInfo.h>
#include "tools/common/Json.h"
#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/FormLock.h"
#include "tools/designer/Text.h"

namespace designer {
namespace {

// One instance serves all four subcommands and is filled while the arguments are parsed. A field
// that the chosen subcommand does not offer keeps its initial value, so an empty Root or Name
// means that it was not given.
struct FormOptions {
  std::string Form;
  std::string Package;
  std::string Root, ClassName, Name, Target, Value;
  bool Force = false, Json = false;
  // In seconds, unlike DefaultWait: its 10000 ms become 10.0 here, which is also the default that
  // --help shows.
  double Wait = std::chrono::duration<double>(FormLock::DefaultWait).count();

  // The cast cuts toward zero: 1.5 gives 1500 ms, while 0.0004 gives 0 ms, with which FormLock
  // tries the lock once and does not wait.
  std::chrono::milliseconds WaitTime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(Wait));
  }
};

// Any failure of stat counts as absent, not just a missing file: a symbolic link whose target is
// gone gives false too.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int New(const FormOptions& o) {
  if (Exists(o.Form) && !o.Force)
    throw DesignError("The form file " + o.Form + " exists already (--force replaces it)");
  DesignSession session(o.Package);
  const std::string root = o.Root.empty() ? RootNameFor(o.Form) : o.Root;
  session.NewForm(root);
  // Nothing of an old file is read, so the lock need only cover the save. With --force it waits
  // for a program that is editing the file about to be replaced; where there is no file yet, it
  // returns at once without a lock.
  const FormLock lock(o.Form, o.WaitTime());
  session.SaveFormFile(o.Form);
  std::printf("Created %s with the root %s\n", o.Form.c_str(), root.c_str());
  return 0;
}

int Add(const FormOptions& o) {
  DesignSession session(o.Package);
  // From the read to the save: an edit of another program waits, or this one does.
  const FormLock lock(o.Form, o.WaitTime());
  LoadForm(session, o.Form);
  const std::string name = session.AddComponent(o.ClassName, o.Name);
  session.SaveFormFile(o.Form);
  // Prints the name that the session returned, since o.Name is empty when NAME was left out.
  std::printf("Added %s: %s\n", name.c_str(), o.ClassName.c_str());
  return 0;
}

int Set(const FormOptions& o) {
  // The first dot splits the target: Foo1.Size has it at 4, giving Foo1 and Size, while A.B.C
  // gives A and B.C.
  const auto dot = o.Target.find('.');
  // Turns away a target with no dot, with nothing before it (.Size) or with nothing after it
  // (Foo1.), so both halves below are non-empty. This comes before the lock, so a mistyped target
  // never waits for another program.
  if (dot == std::string::npos || dot == 0 || dot + 1 == o.Target.size())
    throw DesignError(
        "Name the property as COMPONENT.PROPERTY, not " + skylark::FormQuoteShort(o.Target),
        DesignError::kUsage);
  const std::string component = o.Target.substr(0, dot), property = o.Target.substr(dot + 1);
  DesignSession session(o.Package);
  const FormLock lock(o.Form, o.WaitTime());
  LoadForm(session, o.Form);
  const SetResult r = session.SetProperty(component, property, o.Value);
  // Throwing here skips the save, so a refused value leaves the file as it was; the lock is
  // released as the exception leaves the function.
  if (!r.Accepted)
    throw DesignError(component + ": " + r.Reason + "; " + property + " keeps " + r.Kept + ".");
  session.SaveFormFile(o.Form);
  // Shows the value that the session reports as kept, not the text that was typed.
  std::printf("%s = %s\n", o.Target.c_str(), r.Kept.c_str());
  return 0;
}

tools::Json JsonProperty(const PropertyView& p) {
  return {{"name", p.Name}, {"kind", p.Kind},           {"value", p.Value},  {"default", p.Default},
          {"rule", p.Rule}, {"isDefault", p.IsDefault}, {"stored", p.Stored}};
}

// Only reads, so it takes no lock and its subcommand has no --wait: a running edit does not hold
// it up.
int Show(const FormOptions& o) {
  DesignSession session(o.Package);
  LoadForm(session, o.Form);
  if (o.Json) {
    // Starting from array() keeps "components" a list even when the form has none; the same goes
    // for each component's properties.
    tools::Json components = tools::Json::array();
    for (const std::string& name : session.ComponentNames()) {
      tools::Json properties = tools::Json::array();
      for (const PropertyView& p : session.Properties(name)) properties.push_back(JsonProperty(p));
      components.push_back(
          {{"name", name}, {"class", session.ClassOf(name)}, {"properties", properties}});
    }
    const tools::Json shown = {{"form", o.Form}, {"components", components}};
    std::printf("%s\n", tools::JsonText(shown).c_str());
    return 0;
  }
  const std::vector<std::string> names = session.ComponentNames();
  if (names.empty()) std::printf("%s holds no components\n", o.Form.c_str());
  for (const std::string& name : names) {
    std::printf("%s: %s\n", name.c_str(), session.ClassOf(name).c_str());
    for (const PropertyView& p : session.Properties(name)) {
      // The widths pad but do not cut: a value longer than 20 characters is printed whole and just
      // pushes its (default) mark to the right.
      if (p.IsDefault)
        std::printf("  %-13s = %-20s (default)\n", p.Name.c_str(), p.Value.c_str());
      else
        std::printf("  %-13s = %s\n", p.Name.c_str(), p.Value.c_str());
    }
  }
  return 0;
}

// The parser keeps a reference to `wait`, so the variable must outlive parsing. It must also hold
// its default before this call, because capture_default_str copies the text for the help now. Zero
// is accepted, a negative number is not.
void AddWaitOption(CLI::App* command, double& wait) {
  command
      ->add_option("--wait", wait, "seconds to wait for another program's edit of the form to end")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
}

}  // namespace

// Parsing only records what to run: `chosen` is set by the callback of the subcommand that was
// given, and the caller runs it afterwards. As `chosen` is captured by reference, it must live
// until parsing is over.
void AddFormCommands(CLI::App& app, Command& chosen) {
  auto o = std::make_shared<FormOptions>();
  // Two closures, one inside the other: the outer runs during parsing and stores the inner, which
  // calls the body later. Both hold the shared pointer, which keeps the options alive after this
  // function returns, while the parser still writes to their fields.
  auto run = [o, &chosen](int (*body)(const FormOptions&)) {
    return [o, &chosen, body] { chosen = [o, body] { return body(*o); }; };
  };

  auto* cmd = AddPackageOption(app.add_subcommand("new", "write an empty form file"), o->Package);
  cmd->add_option("FORM", o->Form, "the form file")->required();
  cmd->add_option("--root", o->Root, "the root's name (default: from the file name)");
  cmd->add_flag("--force", o->Force, "replace a file that exists");
  AddWaitOption(cmd, o->Wait);
  cmd->callback(run(&New));

  cmd =
      AddPackageOption(app.add_subcommand("add", "add a component of a palette class"), o->Package);
  cmd->add_option("FORM", o->Form, "the form file")->required();
  cmd->add_option("CLASS", o->ClassName, "a class on the package's palette")->required();
  cmd->add_option("NAME", o->Name, "the component's name (default: CLASS without T, numbered)");
  AddWaitOption(cmd, o->Wait);
  cmd->callback(run(&Add));

  cmd = AddPackageOption(app.add_subcommand("set", "set a published property through its writer"),
                         o->Package);
  cmd->add_option("FORM", o->Form, "the form file")->required();
  cmd->add_option("COMPONENT.PROPERTY", o->Target, "e.g. Foo1.Size")->required();
  cmd->add_option("VALUE", o->Value,
                  "in form notation: 7000, True, '225.0.0.1', a method name, empty for none")
      ->required();
  AddWaitOption(cmd, o->Wait);
  cmd->callback(run(&Set));

  cmd = AddPackageOption(app.add_subcommand("show", "list each component's published properties"),
                         o->Package);
  cmd->add_option("FORM", o->Form, "the form file")->required();
  cmd->add_flag("--json", o->Json, "one JSON object");
  cmd->callback(run(&Show));
}

}  // namespace designer
