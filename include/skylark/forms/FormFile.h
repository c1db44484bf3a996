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
// quote doubled inside; `#nn` (decimal, any number of digits) or `#$hh` outside the quotes is
// the byte nn, and the parts of one string follow one another without space or are joined by
// `+`. Integers are decimal and signed 32-bit; Booleans are True or False; a handler is the
// bare name of a method published by the root (TDataModule). Keywords, True/False and
// property names are read without regard to case.
//
// What a caller may rely on:
// - The writer stores per component Name, Tag when not 0, then the class's published
//   properties in declaration order, leaving out a value equal to its default, an empty
//   string and an unassigned handler. Bytes below 32 and above 126 are written as #nn, so a
//   written form is plain ASCII and every string reads back byte for byte.
// - Whatever the writer writes the reader reads: both hold the same limits (a text of at most
//   kMaxFormBytes, objects nested at most kMaxFormDepth levels, the root being level 1, names
//   that IsValidIdent takes), and the writer refuses a form that would break one, so a save
//   never leaves a file that no later read takes.
// - Whatever the reader reads the writer can write again: a text is read only when the text
//   that the writer would write of the form it makes (its bytes outside printable ASCII as
//   #nn, each object indented, the values that new components hold stored too) is within
//   kMaxFormBytes as well, with the values as the text gives them, the way a host writes back
//   what it read (THeldValue). A host that edits what it read can save it unless the edit
//   itself grows it past the limit (or a writer or Loaded stores a longer value than given).
// - The reader checks the whole text first (syntax, classes, properties, kinds of values,
//   ranges, method names, every name, those set through a stored Name too, unique over the
//   whole form as TComponent::SetName wants them, nesting) and creates nothing, opens nothing
//   and changes nothing for a form that fails any check. It then creates every object through
//   the class registry with the object that encloses it as owner and gives it the name that
//   the form leaves it with; checks the size of the text that the writer would write (above),
//   destroying them again and applying nothing when it is too large; then applies each
//   object's values through the properties' writers in the stored order, object after object
//   as stored (so that a stored Actived = True opens a component when it is restored, with the
//   values stored before it), and calls Loaded on every component read, the root first, once
//   the whole form is built. A writer that refuses a value silently is not an error; ReadForm
//   tells each such value to a caller who asks (TRefusedValue). Nor is a property that one object
//   sets more than once: each value is applied in turn, the last one stands, and ReadForm tells
//   each repeat to a caller who asks (TRepeatedValue).
// - Values are read and written through the properties' descriptions alone (TPropInfo: Text,
//   Parse, IsStoredValue, Set), so a value reads back as it was written.
// - Every failure raises Exception, whose message begins "Form line L, column C: " where a
//   place is known and quotes the offending text in form notation, cut at about 60 characters
//   with "…", so that the message holds no control characters. When the failure comes after
//   creation began (a writer or a Loaded that throws), everything the reader created is
//   destroyed before the exception leaves, and the root gets back its name and the values the
//   form had set.
// - A UTF-8 byte-order mark before the text is skipped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/core/TComponent.h>
#include <skylark/core/TDataModule.h>

namespace skylark {

// The most text of a form, read or written (4 MiB: about 41,000 new TMulticastSocket
// components as the writer writes them), and the deepest nesting of its objects.
constexpr std::size_t kMaxFormBytes = 4 * 1024 * 1024;
constexpr int kMaxFormDepth = 32;

// A value to write in place of the one a component holds: a host that read a form whose
// stored values did not all restore (TRefusedValue) writes those back as they were read.
struct THeldValue {
  const TComponent* Component = nullptr;
  const TPropInfo* Property = nullptr;
  TPropValue Value;
};

// The form text of `root`, with the values of `held` in place of those their components hold.
// Throws Exception naming the component and the property when a handler is assigned that is
// not a method published by `root` (for its handler type), naming the class when a class name
// is no identifier that the reader reads, and giving the size when the text is over
// kMaxFormBytes, or the component when it is nested deeper than kMaxFormDepth.
SKYLARK_API String WriteForm(const TComponent& root, const std::vector<THeldValue>& held = {});
// The lines of WriteForm(root) that hold `component`, one of the objects that `root` owns at
// any depth: from its "object" line to its "end", indented as the form indents them, so that
// a host can keep a large form's text up to date one component at a time (with the same
// `held` values as WriteForm). Throws as WriteForm does, and Exception when `root` does not own
// `component`.
SKYLARK_API String WriteFormObject(const TComponent& component, const TComponent& root,
                                   const std::vector<THeldValue>& held = {});
// Writes the form to `path` (WriteForm) and keeps the file what it was: its mode, its owner
// and group where the process may set them, its hard links; a symbolic link is written
// through, to its target, and a new file gets mode 0666 less the umask. The old text stays
// whole when anything fails, and a save cut short at any moment (the process killed, the
// machine down) leaves a file that reads as the old text or the new one:
// - the new text goes into a file beside it, PATH.tmpPID_N, that replaces it once complete
//   and synced; such files of a save whose process is gone are removed by the next save;
// - where that would break a hard link or lose the owner, the file first grows to hold the
//   new text whole, synced, after the old one (a journal, with a NUL byte before it), then the
//   new text goes over the old one and the file is cut back to it. Until the journal is whole
//   a read takes the text before the NUL byte, then the journal's; the next save in place
//   finishes one that was cut short. A failure puts the old text back.
// Throws Exception naming the path and the reason, and leaves nothing behind, when the form
// cannot be written (WriteForm), the file is read-only or no regular file, a new file's
// folder cannot be written in, or the text would pass the process's file size limit
// (RLIMIT_FSIZE).
SKYLARK_API void SaveFormFile(const TComponent& root, const std::string& path,
                              const std::vector<THeldValue>& held = {});

// A stored value that its property's writer did not take while a form was read: the
// component (its name, empty when it has none), the property, the line of the value in the
// form, and what the writer did (TSetResult: the value kept and the reason).
struct TRefusedValue {
  String Component;
  const TComponent* Object = nullptr;  // the component itself, for as long as it lives
  const TPropInfo* Property = nullptr;
  int Line = 0;
  TSetResult Result;
  TPropValue Given;   // the value as the form stored it
  bool Last = false;  // no later value of the same object sets the property
};

// A property that one object of a form sets again, on a later line than its first value. The
// reader applies every value in the stored order, so the last one stands, and a form written
// back stores that one alone: told, when a caller asks, so that a host can warn of the lines
// that a save will drop, while such a file reads as it always did.
struct TRepeatedValue {
  String Component;  // its name once the value was applied, empty when it has none
  const TComponent* Object = nullptr;  // the component itself, for as long as it lives
  const TPropInfo* Property = nullptr;
  int Line = 0;       // of this value
  int FirstLine = 0;  // of the object's first value of the property
};

// Reads a form into an existing root (an application's own TDataModule subclass, or a host's):
// creates the owned components, applies the stored values, resolves methods on `root`, then
// Loaded. The form's root class must be `root`'s class (for a TDataModule: its
// FormClassName) or one `root`'s class inherits from; a plain TDataModule (any module whose
// ClassType is TDataModule's, which includes a subclass that declares no class information)
// takes any root class that is not registered as something else. A TDataModule keeps the
// form's root class as its FormClassName. Components that `root` already owns stay; a form
// component named like one of them, or like any component of the root's form, is a duplicate
// name. `refused`, when given, receives every stored value that a writer did not take, in the
// order applied (and nothing else; nothing when the form is refused); `repeated`, when given,
// every value that repeats a property of its object, in the order applied (nothing when the
// form is refused).
SKYLARK_API void ReadForm(const String& text, TComponent& root,
                          std::vector<TRefusedValue>* refused = nullptr);
SKYLARK_API void ReadForm(const String& text, TComponent& root,
                          std::vector<TRefusedValue>* refused,
                          std::vector<TRepeatedValue>* repeated);
// Creates the root through the class registry (TDataModule is registered) and reads the form
// into it. The root class must be registered and be a TDataModule.
SKYLARK_API std::unique_ptr<TDataModule> LoadForm(const String& text);
SKYLARK_API std::unique_ptr<TDataModule> LoadFormFile(const std::string& path);
// The text of the form file at `path`: the text before its first NUL byte, or the journal's
// of a save in place that was cut short (SaveFormFile). Throws Exception naming the path and
// the reason when it cannot be read or is no regular file ("it is a FIFO, not a regular
// file": nothing else is even opened, so that no FIFO or device can make it wait), or giving
// its size when it is over kMaxFormBytes (read no further).
SKYLARK_API String FormFileText(const std::string& path);
// ReadForm of the file's text: how an application restores its own module from a file.
SKYLARK_API void ReadFormFile(const std::string& path, TComponent& root);

}  // namespace skylark
