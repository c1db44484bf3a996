/*
 * Runs the edits of a form against the session and keeps a record of each, holding what its
 * inverse needs. An edit reads the old state, changes the session and only then reaches Keep, so
 * that a throw on the way leaves both deques untouched. Undo and Redo are one Step run in opposite
 * directions: Apply replays the record at the back of one deque, which then moves to the back of
 * the other. Records refer to components by name and place, not by pointer, so they fit the form
 * only when replayed strictly in order.
 */
#include "tools/designer/EditHistory.h"

#include <strings.h>

#include <utility>

namespace designer {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A name in form notation ('Socket1') as the name itself: names are identifiers, which the
// notation never escapes.
std::string Unquoted(const std::string& text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string EditHistory::Add(const std::string& className, const std::string& name,
                             EditEffect& effect) {
  const std::string given = FSession.AddComponent(className, name);
  effect.Changed.push_back(given);
  // The name given is recorded, not the one asked for, so that a redo brings back the name that
  // later records use.
  Keep({Edit::Add, "add " + given, className, given});
  return given;
}

std::string EditHistory::NameOf(const std::string& component) const {
  return Unquoted(FSession.ValueOf(component, "Name"));
}

void EditHistory::Rename(const std::string& from, const std::string& to, EditEffect& effect) {
  const std::string old = NameOf(from);
  // Case counts here: Socket1 to socket1 goes on to RenameAs and is kept.
  if (old == to) {
    FSession.RenameComponent(old, to);  // changes nothing, but refuses an empty name still
    return;
  }
  RenameAs(old, to, effect);
  Keep({Edit::Rename, "rename " + old + " to " + to, old, to});
}

void EditHistory::RenameAs(const std::string& from, const std::string& to, EditEffect& effect) {
  // Looked up before the rename, while `from` still finds the component; a negative index means
  // the root.
  const bool root = FSession.IndexOf(from) < 0;
  FSession.RenameComponent(from, to);
  if (root) {
    effect.Whole = true;
  } else {
    effect.Removed.push_back(from);
    effect.Changed.push_back(to);
  }
}

void EditHistory::Delete(const std::string& name, EditEffect& effect) {
  const std::string actual = NameOf(name);
  // Place and text must be taken while the component still exists. The root has neither taken,
  // since its deletion throws below.
  const int index = FSession.IndexOf(actual);
  std::string alone = index < 0 ? "" : FSession.ComponentForm(actual);
  FSession.DeleteComponent(actual);  // refuses the root
  effect.Removed.push_back(actual);
  Keep({Edit::Delete, "delete " + actual, actual, std::move(alone), "", "", index});
}

SetResult EditHistory::Set(const std::string& component, const std::string& property,
                           const std::string& value, EditEffect& effect) {
  const std::string actual = NameOf(component);
  const bool root = FSession.IndexOf(actual) < 0;
  const std::string before = FSession.ValueOf(actual, property);
  SetResult result = FSession.SetProperty(actual, property, value);
  // Covers a refused value and one that was held already: with 10 held, setting 10 again leaves
  // `effect` empty and what could be redone intact.
  if (result.Kept == before) return result;
  // Setting Name is recorded as a rename: a Set record would look for the component under its old
  // name when undone.
  const bool rename = SameName(property, "Name");
  const std::string now = rename ? Unquoted(result.Kept) : actual;
  if (root) {
    effect.Whole = true;
  } else {
    if (rename) effect.Removed.push_back(actual);
    effect.Changed.push_back(now);
  }
  if (rename)
    Keep({Edit::Rename, "rename " + actual + " to " + now, actual, now});
  else
    Keep({Edit::Set, "set " + actual + "." + property + " to " + result.Kept, actual, property,
          before, result.Kept});
  return result;
}

void EditHistory::Replace(const std::string& label, const std::function<void()>& load,
                          EditEffect& effect) {
  // Both texts come from the session, so a redo reads the resulting text and does not run `load`
  // again.
  const std::string before = FSession.FormText();
  load();
  effect.Whole = true;
  effect.Warnings = FSession.LoadWarnings();
  std::string after = FSession.FormText();
  if (after != before) Keep({Edit::Replace, label, before, std::move(after)});
}

void EditHistory::Keep(Edit edit) {
  FUndone.clear();
  FDone.push_back(std::move(edit));
  // The latest edit is spared the text limit: a replacement of one 20 MiB text by another counts
  // 40 MiB, pushes out all older edits and can still be undone.
  while (FDone.size() > MaxEdits || (FDone.size() > 1 && TextBytes() > MaxTextBytes))
    FDone.pop_front();
}

std::size_t EditHistory::TextBytes() const {
  std::size_t bytes = 0;
  for (const Edit& e : FDone) bytes += e.A.size() + e.B.size() + e.Before.size() + e.After.size();
  for (const Edit& e : FUndone) bytes += e.A.size() + e.B.size() + e.Before.size() + e.After.size();
  return bytes;
}

bool EditHistory::Undo(EditEffect& effect) {
  return Step(FDone, FUndone, true, effect);
}

bool EditHistory::Redo(EditEffect& effect) {
  return Step(FUndone, FDone, false, effect);
}

// After edits 1, 2 and 3, two undos leave 1 in `from` and 3, 2 in `to`, so that Redo takes 2
// before 3.
bool EditHistory::Step(std::deque<Edit>& from, std::deque<Edit>& to, bool undo,
                       EditEffect& effect) {
  if (from.empty()) return false;
  Apply(from.back(), undo, effect);  // what throws stays where it was
  to.push_back(std::move(from.back()));
  from.pop_back();
  return true;
}

void EditHistory::Forget() {
  FDone.clear();
  FUndone.clear();
}

std::string EditHistory::UndoLabel() const {
  return FDone.empty() ? "" : FDone.back().Label;
}

std::string EditHistory::RedoLabel() const {
  return FUndone.empty() ? "" : FUndone.back().Label;
}

void EditHistory::SetBack(const std::string& component, const std::string& property,
                          const std::string& value, EditEffect& effect) {
  const SetResult r = FSession.SetProperty(component, property, value);
  // A refusal becomes a warning, not a throw, so that Step still moves the record and older edits
  // stay within reach.
  if (!r.Accepted) effect.Warnings.push_back(r.Reason + "; " + property + " keeps " + r.Kept + ".");
  if (FSession.IndexOf(component) < 0)
    effect.Whole = true;
  else
    effect.Changed.push_back(component);
}

// Goes to the session or the helpers, not to Add, Rename or the other public edits: those end in
// Keep, which would clear FUndone in the middle of a step.
void EditHistory::Apply(const Edit& edit, bool undo, EditEffect& effect) {
  switch (edit.What) {
    case Edit::Add:
      if (undo) {
        FSession.DeleteComponent(edit.B);
        effect.Removed.push_back(edit.B);
      } else {
        FSession.AddComponent(edit.A, edit.B);
        effect.Changed.push_back(edit.B);
      }
      break;
    case Edit::Delete:
      if (undo) {
        effect.Warnings = FSession.ReadComponents(edit.B);
        // The component has to be read back before it can be moved to the index noted at its
        // deletion.
        FSession.MoveComponent(edit.A, edit.Index);
        effect.Changed.push_back(edit.A);
      } else {
        FSession.DeleteComponent(edit.A);
        effect.Removed.push_back(edit.A);
      }
      break;
    case Edit::Rename:
      RenameAs(undo ? edit.B : edit.A, undo ? edit.A : edit.B, effect);
      break;
    case Edit::Set:
      SetBack(edit.A, edit.B, undo ? edit.Before : edit.After, effect);
      break;
    case Edit::Replace:
      FSession.LoadFormText(undo ? edit.A : edit.B);
      effect.Whole = true;
      effect.Warnings = FSession.LoadWarnings();
      break;
  }
}

}  // namespace designer
