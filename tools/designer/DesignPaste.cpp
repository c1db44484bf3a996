// The session's paste: objects of a form text read into the form after its components, each
// named anew where its name is taken.
#include <strings.h>

#include <regex>
#include <set>
#include <sstream>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/TDataModule.h>
#include <skylark/forms/FormFile.h>
#include "tools/designer/DesignState.h"

namespace designer {
namespace {

// The lines that open and close objects; the reader checks the rest. A value never starts a
// line with a bare identifier followed by nothing but a class, and no value or method is named
// "end", so these tell objects apart from values.
const std::regex kObjectLine(R"(^(\s*object\s+)([A-Za-z_]\w*)(\s*:\s*([A-Za-z_]\w*))?\s*$)",
                             std::regex::icase);
const std::regex kEndLine(R"(^\s*end\s*$)", std::regex::icase);

bool Blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Whether an object of class `className` is a component to paste rather than the root of a
// whole form: a class registered as something else than a data module.
bool ComponentClass(const std::string& className) {
  const skylark::TClassInfo* info = skylark::FindClass(className);
  return info != nullptr && !info->InheritsFrom(skylark::TDataModule::StaticClassType());
}

}  // namespace

bool DesignSession::HasComponent(const std::string& component) const {
  return FState->Form->FindComponent(component) != nullptr;
}

std::vector<std::string> DesignSession::PasteComponents(const std::string& text,
                                                        std::vector<std::string>& warnings) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::size_t first = 0;
  while (first < lines.size() && Blank(lines[first])) ++first;
  std::smatch head;
  if (first == lines.size() || !std::regex_match(lines[first], head, kObjectLine))
    throw DesignError(
        "The text to paste holds no objects of a form: it begins " +
        (first == lines.size() ? std::string("with nothing") : skylark::ShownText(lines[first])));
  const std::string headClass = head[4].matched ? head[4].str() : head[2].str();
  // A whole form: its root's objects are pasted, and its own values are not.
  const bool wholeForm = !ComponentClass(headClass);

  TDesignRoot& root = *FState->Form;
  std::set<std::string, CaseLess> given;
  const auto taken = [&](const std::string& name) {
    return root.FindInForm(name) != nullptr || given.count(name) != 0;
  };
  int depth = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string& line = lines[i];
    const auto where = [&] { return "The text to paste: line " + std::to_string(i + 1); };
    std::smatch object;
    if (std::regex_match(line, object, kObjectLine)) {
      if (++depth == 1 && wholeForm) {
        line.clear();  // the root's line: the form's own stands for it
        continue;
      }
      if (!object[4].matched) continue;  // an object without a name
      std::string name = object[2].str();
      if (taken(name)) {
        const std::string base = name.substr(0, name.find_last_not_of("0123456789") + 1);
        for (int n = 1; taken(name); ++n) name = base + std::to_string(n);
      }
      given.insert(name);
      line = object[1].str() + name + object[3].str();
    } else if (std::regex_match(line, kEndLine)) {
      if (--depth < 0) throw DesignError(where() + " ends an object that it did not begin");
      if (depth == 0 && wholeForm) line.clear();  // the root's end: the form's own follows
    } else if (!Blank(line) && depth <= (wholeForm ? 1 : 0)) {
      if (depth == 0)
        throw DesignError(where() + ", " + skylark::ShownText(line) + ", lies outside its objects");
      line.clear();  // a value of the whole form's root
    }
  }

  // The form's own root around the objects, on their first line, so that the reader's line
  // numbers are those of the text given.
  std::string form =
      "object " + (root.Name().empty() ? "" : root.Name() + ": ") + root.FormClassName() + " ";
  for (std::size_t i = 0; i < lines.size(); ++i) form += lines[i] + "\n";
  form += "end\n";
  const int before = root.ComponentCount();
  warnings = ReadComponents(form);
  std::vector<std::string> names;
  for (int i = before; i < root.ComponentCount(); ++i) names.push_back(root.Components(i)->Name());
  return names;
}

}  // namespace designer
