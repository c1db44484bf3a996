// Form files: a root component and everything it owns, stored as text through the published
// properties, and restored from it.
//
//   object Main: TDataModule
//     object Socket1: TMulticastSocket
//       LocalAddress = '127.0.0.1'
//       GroupPort = 7000
//       Actived = True
//       OnDataArrive = Socket1DataArrive
//     end
//   end
//
// Each object gives its name and class (`object TFoo` for an unnamed one), then its stored
// properties one per line, then the objects it owns. Strings are in single quotes with a
// quote doubled inside; `#nn` (decimal) or `#$hh` outside the quotes is the byte nn, and the
// parts of one string follow one another without space or are joined by `+`. Integers are
// decimal and signed 32-bit; Booleans are True or False; a handler is the bare name of a
// method published by the root (TDataModule). Keywords, True/False and property names are
// read without regard to case.
//
// What a caller may rely on:
// - The writer stores per component Name, Tag when not 0, then the class's published
//   properties in declaration order, leaving out a value equal to its default, an empty
//   string and an unassigned handler. Bytes below 32 and above 126 are written as #nn, so a
//   written form is plain ASCII and every string reads back byte for byte.
// - The reader checks the whole text first (syntax, classes, properties, kinds of values,
//   ranges, method names, duplicate names, nesting) and creates nothing for a form that fails
//   any check. It then creates each object through the class registry with the object that
//   encloses it as owner, sets its name, applies its values through the properties' writers
//   in the stored order (so that a stored Actived = True opens a component when it is
//   restored, with the values stored before it), and calls Loaded on every component read,
//   the root first, once the whole form is built. A writer that refuses a value silently is
//   not an error; ReadForm tells each such value to a caller who asks (TRefusedValue).
// - Values are read and written through the properties' descriptions alone (TPropInfo: Text,
//   Parse, IsStoredValue, Set), so a value reads back as it was written, and a name that the
//   reader refuses (over kMaxIdentLength characters, say) can be neither set nor written.
// - Every failure raises Exception, whose message begins "Form line L, column C: " where a
//   place is known and quotes the offending text (as the form would write it, so the message
//   holds no control characters). When the failure comes after creation began, everything
//   the reader created is destroyed before the exception leaves, and the root gets its name
//   back.
// - Limits: a form text of at most 1 MiB, objects nested at most 32 levels deep (the root is
//   level 1).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <skylark/core/String.h>
#include <skylark/core/TComponent.h>
#include <skylark/core/TDataModule.h>

namespace skylark {

constexpr std::size_t kMaxFormBytes = 1024 * 1024;
constexpr int kMaxFormDepth = 32;

// The form text of `root`. Throws Exception naming the component and the property when a
// handler is assigned that is not a method published by `root` (for its handler type), and
// naming the class when a class name is no identifier that the reader reads.
String WriteForm(const TComponent& root);
// The lines of WriteForm(root) that hold `component`, one of the objects that `root` owns at
// any depth: from its "object" line to its "end", indented as the form indents them, so that
// a host can keep a large form's text up to date one component at a time. Throws as
// WriteForm does, and Exception when `root` does not own `component`.
String WriteFormObject(const TComponent& component, const TComponent& root);
// Writes the form to `path`, replacing the file only once the whole text is written.
void SaveFormFile(const TComponent& root, const std::string& path);

// A stored value that its property's writer did not take while a form was read: the
// component (its name, empty when it has none), the property, the line of the value in the
// form, and what the writer did (TSetResult: the value kept and the reason).
struct TRefusedValue {
  String Component;
  const TPropInfo* Property = nullptr;
  int Line = 0;
  TSetResult Result;
};

// Reads a form into an existing root (an application's own TDataModule subclass, or a host's):
// creates the owned components, applies the stored values, resolves methods on `root`, then
// Loaded. The form's root class must be `root`'s class (for a TDataModule: its
// FormClassName) or one `root`'s class inherits from; a plain TDataModule (any module whose
// ClassType is TDataModule's, which includes a subclass that declares no class information)
// takes any root class that is not registered as something else. A TDataModule keeps the
// form's root class as its FormClassName. Components that `root` already owns stay; a form
// component named like one of them is a duplicate name. `refused`, when given, receives every
// stored value that a writer did not take, in the order applied (and nothing else).
void ReadForm(const String& text, TComponent& root, std::vector<TRefusedValue>* refused = nullptr);
// Creates the root through the class registry (TDataModule is registered) and reads the form
// into it. The root class must be registered and be a TDataModule.
std::unique_ptr<TDataModule> LoadForm(const String& text);
std::unique_ptr<TDataModule> LoadFormFile(const std::string& path);
// ReadForm of the file's text: how an application restores its own module from a file.
void ReadFormFile(const std::string& path, TComponent& root);

}  // namespace skylark
