// The session's paste: objects of a form text read into the form after its components, each
// named anew where its name is taken.
#include <strings.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/TDataModule.h>
#include <skylark/forms/FormFile.h>
#include "tools/designer/DesignState.h"

namespace designer {
namespace {

// The lines that open and close objects; the reader checks the rest. A value never starts a
// line with "object" and an identifier followed by nothing but a class, and no value or method
// is named "end", so these tell objects apart from values.
struct ObjectLine {
  std::string Head;   // "  object "
  std::string Name;   // the name, or the class of an object without one
  std::string Tail;   // ": TClass", or empty
  std::string Class;  // the class
};

bool IdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::size_t SkipBlanks(const std::string& line, std::size_t at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
  return at;
}

// The identifier at `at` (empty when none starts there), and where it ends.
std::string IdentAt(const std::string& line, std::size_t& at) {
  const std::size_t start = at;
  if (at < line.size() && IdentStart(line[at]))
    while (at < line.size() && IdentChar(line[at])) ++at;
  return line.substr(start, at - start);
}

// `line` is the keyword alone, or the keyword and what follows it.
std::optional<std::size_t> AfterKeyword(const std::string& line, const char* keyword) {
  std::size_t at = SkipBlanks(line, 0);
  const std::string word = IdentAt(line, at);
  if (strcasecmp(word.c_str(), keyword) != 0) return std::nullopt;
  return at;
}

std::optional<ObjectLine> ObjectLineOf(const std::string& line) {
  const auto keyword = AfterKeyword(line, "object");
  if (!keyword) return std::nullopt;
  std::size_t at = SkipBlanks(line, *keyword);
  if (at == *keyword) return std::nullopt;  // "object" runs into what follows
  ObjectLine object{line.substr(0, at), IdentAt(line, at), "", ""};
  if (object.Name.empty()) return std::nullopt;
  const std::size_t afterName = at;
  at = SkipBlanks(line, at);
  if (at < line.size() && line[at] == ':') {
    at = SkipBlanks(line, at + 1);
    object.Class = IdentAt(line, at);
    if (object.Class.empty()) return std::nullopt;
    object.Tail = line.substr(afterName, at - afterName);
  } else {
    object.Class = object.Name;
    object.Name.clear();
  }
  if (SkipBlanks(line, at) != line.size()) return std::nullopt;
  return object;
}

bool EndLine(const std::string& line) {
  const auto keyword = AfterKeyword(line, "end");
  return keyword && SkipBlanks(line, *keyword) == line.size();
}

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
  const auto head = first < lines.size() ? ObjectLineOf(lines[first]) : std::nullopt;
  if (!head)
    throw DesignError(
        "The text to paste holds no objects of a form: it begins " +
        (first == lines.size() ? std::string("with nothing") : skylark::ShownText(lines[first])));
  // A whole form: its root's objects are pasted, and its own values are not.
  const bool wholeForm = !ComponentClass(head->Class);

  TDesignRoot& root = *FState->Form;
  // Every name of the form and those given so far; for each name without its digits, the
  // number to try first, so that a paste of thousands stays quick.
  std::set<std::string, CaseLess> taken;
  std::map<std::string, int, CaseLess> nextNumber;
  const auto addNames = [&](const skylark::TComponent& c, const auto& self) -> void {
    taken.insert(c.Name());
    for (int i = 0; i < c.ComponentCount(); ++i) self(*c.Components(i), self);
  };
  addNames(root, addNames);
  int depth = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string& line = lines[i];
    const auto where = [&] { return "The text to paste: line " + std::to_string(i + 1); };
    if (const auto object = ObjectLineOf(line)) {
      if (++depth == 1 && wholeForm) {
        line.clear();  // the root's line: the form's own stands for it
        continue;
      }
      if (object->Name.empty()) continue;  // an object without a name
      std::string name = object->Name;
      if (taken.count(name) != 0) {
        const std::string base = name.substr(0, name.find_last_not_of("0123456789") + 1);
        int& n = nextNumber.try_emplace(base, 1).first->second;
        for (; taken.count(name = base + std::to_string(n)) != 0; ++n) {
        }
      }
      taken.insert(name);
      line = object->Head + name + object->Tail;
    } else if (EndLine(line)) {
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
