// The design page's edits of a form, each made through the session and kept so that it can be
// undone and redone.
//
// What a caller may rely on:
// - Each edit either changes the form and is kept, or throws DesignError and keeps nothing; an
//   edit that changes nothing (a value that the writer refused, a rename to the same name) is
//   not kept. A new edit forgets what could be redone.
// - Undo makes the inverse edit through the session: a set sets the value held before, an add
//   deletes, a rename renames back, a delete reads the component back from the form text it
//   had (every stored value, at its old place), a replaced form text reads the old text. Redo
//   makes the edit again. A writer may refuse what undo sets (the component was opened since,
//   say): that is told as a warning, and the edit still counts as undone.
// - An edit of several components (a set on each, a delete of each, a paste) is one edit: undo
//   and redo take it whole. When a part of it fails, the parts made before are undone and
//   nothing is kept.
// - At most MaxEdits edits are kept, and form texts of at most MaxTextBytes in all; the oldest
//   go first. Each tells who made it (Author) and has a number of its own (Entries).
// - Every call tells what it changed (EditEffect), which is what the page is sent: each name
//   once, in Changed when a component has it now, else in Removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tools/designer/DesignSession.h"

namespace designer {

struct EditEffect {
  bool Whole = false;                 // the whole form was replaced, or its root changed
  std::vector<std::string> Changed;   // components added or changed, by their names now
  std::vector<std::string> Removed;   // names that no component has any more
  std::vector<std::string> Warnings;  // values that a form read or an undo did not bring back
};

class EditHistory {
 public:
  static constexpr std::size_t MaxEdits = 500;
  static constexpr std::size_t MaxTextBytes = 32 * 1024 * 1024;

  explicit EditHistory(DesignSession& session) : FSession(session) {}

  // Who makes the edits from now on, as Entries tells it: "tab 2", "a program (curl/7.88.1)".
  void Author(std::string by) { FAuthor = std::move(by); }

  // Returns the name given (DesignSession::AddComponent).
  std::string Add(const std::string& className, const std::string& name, EditEffect& effect);
  void Rename(const std::string& from, const std::string& to, EditEffect& effect);
  void Delete(const std::string& name, EditEffect& effect);
  // Deletes every one of `names`: one edit.
  void Delete(const std::vector<std::string>& names, EditEffect& effect);
  SetResult Set(const std::string& component, const std::string& property, const std::string& value,
                EditEffect& effect);
  // Sets the property of every one of `components` to `value`: one edit; what became of the
  // value on each, in their order. Name is refused for more than one: each needs its own.
  std::vector<SetResult> Set(const std::vector<std::string>& components,
                             const std::string& property, const std::string& value,
                             EditEffect& effect);
  // Adds the objects of a form text after the form's components (DesignSession::
  // PasteComponents): one edit, named by `verb` ("paste", "duplicate"). Returns their names.
  std::vector<std::string> Paste(const std::string& verb, const std::string& text,
                                 EditEffect& effect);
  // Replaces the whole form through `load` (a form text applied, the file read again); `label`
  // names the edit ("Apply text").
  void Replace(const std::string& label, const std::function<void()>& load, EditEffect& effect);

  // False when there is nothing to undo (redo).
  bool Undo(EditEffect& effect);
  bool Redo(EditEffect& effect);
  // Forgets every edit kept.
  void Forget();
  // What Undo (Redo) would undo (redo): "delete Socket2"; empty when nothing.
  std::string UndoLabel() const;
  std::string RedoLabel() const;

  struct Entry {
    std::uint64_t Id;
    std::string Label, By;
    bool Done;  // false: undone, and Redo makes it again
  };
  // Every edit kept, the oldest first: those done, then those undone in the order in which
  // Redo makes them again.
  std::vector<Entry> Entries() const;
  // Counts the changes of Entries: a new edit, an undo, a redo, Forget.
  std::uint64_t Serial() const { return FSerial; }

 private:
  struct Edit {
    enum Kind { Add, Delete, Rename, Set, Replace, Insert, Group } What;
    std::string Label;
    // Add: the class and the name. Delete and Insert: the name and a form text of the
    // component alone. Rename: from and to. Set: the component and the property. Replace: the
    // texts before and after.
    std::string A, B;
    std::string Before{}, After{};  // Set: the values in form notation
    int Index = 0;                  // Delete and Insert: the component's place
    std::vector<Edit> Parts{};      // Group: its edits, in the order made
    std::string By{};
    std::uint64_t Id = 0;
  };
  // The component's own name, in its own case, or a DesignError naming what there is.
  std::string NameOf(const std::string& component) const;
  void Keep(Edit edit);
  // Keeps `parts` as one edit: the one part itself (with `label`), or a group of them.
  void KeepAll(std::vector<Edit> parts, const std::string& label);
  // Applies `parts` (undone: the last first); when one throws, takes back those applied.
  void ApplyAll(const std::vector<Edit>& parts, bool undo, EditEffect& effect);
  // Each name of the effect once, by whether a component has it now.
  void Settle(EditEffect& effect) const;
  // Renames `from` to `to` and tells it: a renamed root changes the whole form.
  void RenameAs(const std::string& from, const std::string& to, EditEffect& effect);
  // Undoes (or redoes) the latest edit of `from` and moves it to `to`.
  bool Step(std::deque<Edit>& from, std::deque<Edit>& to, bool undo, EditEffect& effect);
  void Apply(const Edit& edit, bool undo, EditEffect& effect);
  void SetBack(const std::string& component, const std::string& property, const std::string& value,
               EditEffect& effect);
  std::size_t TextBytes() const;

  DesignSession& FSession;
  std::deque<Edit> FDone;
  std::deque<Edit> FUndone;  // the latest undone last
  std::string FAuthor;
  std::uint64_t FLastId = 0;
  std::uint64_t FSerial = 0;
};

}  // namespace designer
