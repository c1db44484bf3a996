// WriteForm and SaveFormFile: a component tree as form text.
#include <map>
#include <string>
#include <utility>

#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>
#include "framework/forms/FormFileSave.h"
#include "framework/forms/FormSizeError.h"

namespace skylark {
namespace {

// A nameless component is told by its class, as in "a TTimer" for the class TTimer. The text
// serves messages only and never goes into a form.
String Label(const TComponent& c) {
  return c.Name().empty() ? "a " + c.ClassType().ClassName : c.Name();
}

// A data module is written under its FormClassName, which the reader sets to the root class it
// read, so a host's plain module writes an application's class name back.
String FormClassOf(const TComponent& c) {
  if (const auto* module = dynamic_cast<const TDataModule*>(&c)) return module->FormClassName();
  return c.ClassType().ClassName;
}

// One object serves one call: FOut only grows and is never cleared.
class TFormWriter {
 public:
  TFormWriter(const TComponent& root, const std::vector<THeldValue>& held)
      : FRoot(root), FModule(dynamic_cast<const TDataModule*>(&root)) {
    // When the list names a component's property twice, the later entry replaces the earlier one.
    for (const THeldValue& h : held) FHeld[{h.Component, h.Property}] = &h.Value;
  }

  String Write() {
    WriteObject(FRoot, 0);
    return FOut;
  }

  // Counts owners up to the root, so indentation and depth limit are the same as in the whole
  // form: a button in a panel of the root has depth 2 and starts after four spaces.
  String WriteOne(const TComponent& c) {
    int depth = 0;
    for (const TComponent* o = &c; o != &FRoot; o = o->Owner()) {
      if (o == nullptr) throw Exception(Label(c) + " is no component of " + Label(FRoot));
      ++depth;
    }
    WriteObject(c, depth);
    return FOut;
  }

 private:
  void WriteObject(const TComponent& c, int depth) {
    // The root has depth 0, so the deepest object accepted has depth kMaxFormDepth - 1.
    if (depth >= kMaxFormDepth)
      throw Exception("Cannot write the form of " + Label(FRoot) + ": " + Label(c) +
                      " is nested deeper than " + std::to_string(kMaxFormDepth) + " levels");
    const String cls = FormClassOf(c);
    // Names are identifiers already (SetName); class and property names come from code.
    if (!IsValidIdent(cls) || IsFormKeyword(cls))
      throw Exception("Cannot write " + Label(c) + ": its class name " + FormQuoteShort(cls) +
                      " is not an identifier that forms can hold");
    String indent(static_cast<std::size_t>(depth) * 2, ' ');
    FOut += indent + "object ";
    if (!c.Name().empty()) FOut += c.Name() + ": ";
    FOut += cls + "\n";
    for (const TPropInfo* prop : GetPropList(c.ClassType())) {
      if (prop->Name == "Name") continue;  // in the object's header
      auto held = FHeld.find({&c, prop});
      // A held value stands in for the component's current one, also in the test of whether it is
      // stored at all.
      const TPropValue value = held != FHeld.end() ? *held->second : prop->Get(c);
      if (!prop->IsStoredValue(value)) continue;
      if (!IsValidIdent(prop->Name) || IsFormKeyword(prop->Name))
        throw Exception("Cannot write " + Label(c) + ": its property " +
                        FormQuoteShort(prop->Name) + " has no name that forms can hold");
      try {
        FOut += indent + "  " + prop->Name + " = " + prop->Text(value, FModule) + "\n";
      } catch (const std::exception& e) {
        throw Exception("Cannot write " + Label(c) + "." + prop->Name + ": " + e.what());
      }
    }
    // This recursion must stay outside the try above: rewrapped as a plain Exception, a nested
    // object's TFormSizeError would be ignored by the reader's size check.
    for (int i = 0; i < c.ComponentCount(); ++i) WriteObject(*c.Components(i), depth + 1);
    FOut += indent + "end\n";
    // The reader's own limit: a text it would refuse is never written. Told as soon as it is
    // passed, with the size reached.
    if (FOut.size() > kMaxFormBytes)
      throw TFormSizeError("Cannot write the form of " + Label(FRoot) + ": its text of " +
                               (&c == &FRoot ? "" : "more than ") + std::to_string(FOut.size()) +
                               " bytes is over the limit of " + std::to_string(kMaxFormBytes) +
                               " bytes that forms are read with",
                           FOut.size(), &c == &FRoot);
  }

  const TComponent& FRoot;
  const TDataModule* FModule;
  // Points into the caller's list, which must outlive the writer.
  std::map<std::pair<const TComponent*, const TPropInfo*>, const TPropValue*> FHeld;
  String FOut;
};

}  // namespace

String WriteForm(const TComponent& root, const std::vector<THeldValue>& held) {
  return TFormWriter(root, held).Write();
}

String WriteFormObject(const TComponent& component, const TComponent& root,
                       const std::vector<THeldValue>& held) {
  return TFormWriter(root, held).WriteOne(component);
}

// The text is complete before the file is touched, so a form that WriteForm refuses leaves the
// file as it was.
void SaveFormFile(const TComponent& root, const std::string& path,
                  const std::vector<THeldValue>& held) {
  WriteFormFileText(path, WriteForm(root, held));
}

}  // namespace skylark
