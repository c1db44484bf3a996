/*
 * Carries out each edit through FSession first and records it afterwards, so a call that throws
 * leaves nothing in FDone. A record holds what both directions need: names, values as the session
 * reported them, and form texts taken while the component was there. Undo and Redo share Step,
 * which runs Apply on the last record of one deque and then moves it to the other. Edits of
 * several components collect parts and become one record in KeepAll, and ApplyAll replays those
 * parts or rolls them back. Settle then checks the reported names against the form as it now
 * stands.
 */
#include "tools/designer/EditHistory.h"

#include <strings.h>

#include <algorithm>
#include <utility>

namespace designer {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A name in form notation ('Socket1') as the name itself: names are identifiers, which the
// notation never escapes.
std::string Unquoted(const std::string& text) {
  // The length test comes first because front() and back() need a non-empty string, and a lone
  // quote would otherwise count as both ends.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return text.substr(1, text.size() - 2);
  return text;
}

// "3 components" or the one name.
std::string Several(const std::vector<std::string>& names) {
  return names.size() == 1 ? names.front() : std::to_string(names.size()) + " components";
}

}  // namespace

std::string EditHistory::Add(const std::string& className, const std::string& name,
                             EditEffect& effect) {
  // The session may choose the name, so the record keeps the one it returned: a redo then creates
  // the same name, which later records refer to.
  const std::string given = FSession.AddComponent(className, name);
  effect.Changed.push_back(given);
  Keep({Edit::Add, "add " + given, className, given});
  return given;
}

std::string EditHistory::NameOf(const std::string& component) const {
  return Unquoted(FSession.ValueOf(component, "Name"));
}

void EditHistory::Rename(const std::string& from, const std::string& to, EditEffect& effect) {
  const std::string old = NameOf(from);
  // The comparison respects case: asking for "Socket1" through "SOCKET1" changes nothing when the
  // component is already spelled Socket1, but a change of case alone is a real rename and is kept.
  if (old == to) {
    FSession.RenameComponent(old, to);  // changes nothing, but refuses an empty name still
    return;
  }
  RenameAs(old, to, effect);
  Keep({Edit::Rename, "rename " + old + " to " + to, old, to});
}

void EditHistory::RenameAs(const std::string& from, const std::string& to, EditEffect& effect) {
  // Asked before the rename, while `from` is still the component's name. A negative index is taken
  // to mean the root.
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
  Delete(std::vector<std::string>{name}, effect);
}

void EditHistory::Delete(const std::vector<std::string>& names, EditEffect& effect) {
  std::vector<Edit> parts;
  std::vector<std::string> deleted;
  try {
    for (const std::string& name : names) {
      const std::string actual = NameOf(name);
      const int index = FSession.IndexOf(actual);
      // The form text and the index must be read before the component goes. The index is the place
      // at that moment, with earlier deletes already made, so the parts can only be undone last
      // first.
      std::string alone = index < 0 ? "" : FSession.ComponentForm(actual);
      FSession.DeleteComponent(actual);  // refuses the root
      effect.Removed.push_back(actual);
      deleted.push_back(actual);
      parts.push_back({Edit::Delete, "", actual, std::move(alone), "", "", index});
    }
  } catch (...) {
    // The rollback reports into an effect of its own, which is dropped. Only deletes that
    // succeeded are in `parts`, so the one that threw is not undone.
    EditEffect undone;
    ApplyAll(parts, true, undone);
    throw;
  }
  KeepAll(std::move(parts), "delete " + Several(deleted));
  Settle(effect);
}

SetResult EditHistory::Set(const std::string& component, const std::string& property,
                           const std::string& value, EditEffect& effect) {
  const std::string actual = NameOf(component);
  const bool root = FSession.IndexOf(actual) < 0;
  const std::string before = FSession.ValueOf(actual, property);
  SetResult result = FSession.SetProperty(actual, property, value);
  // What counts is whether the held value changed, not Accepted: if Size holds 20 and 5 is
  // refused, Kept is still 20 and nothing is recorded.
  if (result.Kept == before) return result;
  const bool rename = SameName(property, "Name");
  const std::string now = rename ? Unquoted(result.Kept) : actual;
  if (root) {
    effect.Whole = true;
  } else {
    if (rename) effect.Removed.push_back(actual);
    effect.Changed.push_back(now);
  }
  // A changed Name is recorded as a rename, because a Set record finds its component by the old
  // name, which no longer exists when the edit is undone.
  if (rename)
    Keep({Edit::Rename, "rename " + actual + " to " + now, actual, now});
  else
    Keep({Edit::Set, "set " + actual + "." + property + " to " + result.Kept, actual, property,
          before, result.Kept});
  return result;
}

std::vector<SetResult> EditHistory::Set(const std::vector<std::string>& components,
                                        const std::string& property, const std::string& value,
                                        EditEffect& effect) {
  if (components.size() == 1) return {Set(components.front(), property, value, effect)};
  if (SameName(property, "Name"))
    throw DesignError("Name cannot be set on several components at once: each needs its own");
  std::vector<SetResult> results;
  std::vector<Edit> parts;
  try {
    for (const std::string& component : components) {
      const std::string actual = NameOf(component);
      const std::string before = FSession.ValueOf(actual, property);
      // Each component gets a result, even one whose value stays the same, so results line up with
      // `components`; only real changes become parts.
      results.push_back(FSession.SetProperty(actual, property, value));
      if (results.back().Kept == before) continue;
      if (FSession.IndexOf(actual) < 0)
        effect.Whole = true;
      else
        effect.Changed.push_back(actual);
      parts.push_back({Edit::Set, "", actual, property, before, results.back().Kept});
    }
  } catch (...) {
    EditEffect undone;
    ApplyAll(parts, true, undone);
    throw;
  }
  if (!parts.empty()) {
    // Built before `parts` is moved away. The count is of components that changed: setting three
    // of which one already held the value gives "on 2 components".
    const std::string label =
        parts.size() == 1 ? "set " + parts.front().A + "." + property + " to " + parts.front().After
                          : "set " + property + " to " + parts.front().After + " on " +
                                std::to_string(parts.size()) + " components";
    KeepAll(std::move(parts), label);
  }
  Settle(effect);
  return results;
}

std::vector<std::string> EditHistory::Paste(const std::string& verb, const std::string& text,
                                            EditEffect& effect) {
  const std::vector<std::string> names = FSession.PasteComponents(text, effect.Warnings);
  std::vector<Edit> parts;
  // Each record takes the component's own form under the name it was given, not the pasted text,
  // so a redo brings back Socket2 even where the text said Socket1.
  for (const std::string& name : names) {
    effect.Changed.push_back(name);
    parts.push_back(
        {Edit::Insert, "", name, FSession.ComponentForm(name), "", "", FSession.IndexOf(name)});
  }
  if (!parts.empty()) KeepAll(std::move(parts), verb + " " + Several(names));
  Settle(effect);
  return names;
}

void EditHistory::Replace(const std::string& label, const std::function<void()>& load,
                          EditEffect& effect) {
  const std::string before = FSession.FormText();
  load();
  effect.Whole = true;
  effect.Warnings = FSession.LoadWarnings();
  // Both texts come from the session, so loading a form that reads back the same is reported as
  // Whole but adds no record.
  std::string after = FSession.FormText();
  if (after != before) Keep({Edit::Replace, label, before, std::move(after)});
}

void EditHistory::Keep(Edit edit) {
  edit.By = FAuthor;
  edit.Id = ++FLastId;
  ++FSerial;
  FUndone.clear();
  FDone.push_back(std::move(edit));
  // The newest edit stays even when it alone is over the limit: a replace holding two texts of 20
  // MiB drops all older edits, then remains by itself.
  while (FDone.size() > MaxEdits || (FDone.size() > 1 && TextBytes() > MaxTextBytes))
    FDone.pop_front();
}

void EditHistory::KeepAll(std::vector<Edit> parts, const std::string& label) {
  Edit edit;
  if (parts.size() == 1) {
    edit = std::move(parts.front());
  } else {
    edit.What = Edit::Group;
    edit.Parts = std::move(parts);
  }
  // Parts are made without label, author or number; only the record as a whole gets them, here and
  // in Keep.
  edit.Label = label;
  Keep(std::move(edit));
}

namespace {

// A template because it takes both the deques of edits and the vectors in Parts. The recursion
// ends at an edit whose Parts is empty.
template <class Edits>
std::size_t BytesOf(const Edits& edits) {
  std::size_t bytes = 0;
  for (const auto& e : edits)
    bytes += e.A.size() + e.B.size() + e.Before.size() + e.After.size() + BytesOf(e.Parts);
  return bytes;
}

}  // namespace

std::size_t EditHistory::TextBytes() const {
  return BytesOf(FDone) + BytesOf(FUndone);
}

void EditHistory::Settle(EditEffect& effect) const {
  if (effect.Whole) return;
  std::vector<std::string> changed, removed;
  const auto seen = [&](const std::string& name) {
    for (const auto* list : {&changed, &removed})
      for (const std::string& n : *list)
        if (SameName(n, name)) return true;
    return false;
  };
  // Changed is walked first so that its spelling wins: undoing a rename of Socket1 to SOCKET1
  // reports Socket1 as changed and skips SOCKET1 as already seen.
  for (const auto* list : {&effect.Changed, &effect.Removed})
    for (const std::string& name : *list)
      if (!seen(name)) (FSession.HasComponent(name) ? changed : removed).push_back(name);
  effect.Changed = std::move(changed);
  effect.Removed = std::move(removed);
}

bool EditHistory::Undo(EditEffect& effect) {
  const bool stepped = Step(FDone, FUndone, true, effect);
  Settle(effect);
  return stepped;
}

bool EditHistory::Redo(EditEffect& effect) {
  const bool stepped = Step(FUndone, FDone, false, effect);
  Settle(effect);
  return stepped;
}

bool EditHistory::Step(std::deque<Edit>& from, std::deque<Edit>& to, bool undo,
                       EditEffect& effect) {
  if (from.empty()) return false;
  Apply(from.back(), undo, effect);  // what throws stays where it was
  to.push_back(std::move(from.back()));
  from.pop_back();
  ++FSerial;
  return true;
}

void EditHistory::Forget() {
  // FLastId is not reset, so numbers given before are not used again for later edits.
  FDone.clear();
  FUndone.clear();
  ++FSerial;
}

std::vector<EditHistory::Entry> EditHistory::Entries() const {
  std::vector<Entry> entries;
  for (const Edit& e : FDone) entries.push_back({e.Id, e.Label, e.By, true});
  // Walked backwards because the next edit to redo is at the back: after edits 1, 2, 3 and two
  // undos, FUndone holds 3, 2 and the list still reads 1, 2, 3.
  for (auto e = FUndone.rbegin(); e != FUndone.rend(); ++e)
    entries.push_back({e->Id, e->Label, e->By, false});
  return entries;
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
  // A refusal does not throw, so Step and ApplyAll count the edit as applied. The warning reads
  // like "Size 5 refused: takes 10 to 1000; Size keeps 20."
  if (!r.Accepted) effect.Warnings.push_back(r.Reason + "; " + property + " keeps " + r.Kept + ".");
  if (FSession.IndexOf(component) < 0)
    effect.Whole = true;
  else
    effect.Changed.push_back(component);
}

void EditHistory::Apply(const Edit& edit, bool undo, EditEffect& effect) {
  switch (edit.What) {
    case Edit::Add:
      if (undo) {
        FSession.DeleteComponent(edit.B);
        effect.Removed.push_back(edit.B);
      } else {
        // This creates a new component only; property values set after the add return when their
        // own records are redone.
        FSession.AddComponent(edit.A, edit.B);
        effect.Changed.push_back(edit.B);
      }
      break;
    case Edit::Delete:
      if (undo) {
        effect.Warnings = FSession.ReadComponents(edit.B);
        // ReadComponents appends after the existing components, so the old place has to be
        // restored separately.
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
    // Uses a temporary Delete record with the direction flipped: undoing a paste deletes the
    // component, redoing it reads the component back and moves it.
    case Edit::Insert:
      // The inverse of a delete.
      Apply({Edit::Delete, "", edit.A, edit.B, "", "", edit.Index}, !undo, effect);
      break;
    case Edit::Group:
      ApplyAll(edit.Parts, undo, effect);
      break;
  }
}

void EditHistory::ApplyAll(const std::vector<Edit>& parts, bool undo, EditEffect& effect) {
  // Components read back (a delete undone, a paste redone), many at once: one read of them
  // all, as one after another reads the whole form each time. Each is then moved to its place
  // in the order in which they would have been read: those not yet moved lie after all those
  // moved, as they would not be there yet, so each place means what it meant.
  const Edit::Kind readBack = undo ? Edit::Delete : Edit::Insert;
  // all_of is true for an empty list, so the size test also keeps parts.front() from being called
  // when there are no parts.
  if (parts.size() > 1 &&
      std::all_of(parts.begin(), parts.end(), [&](const Edit& e) { return e.What == readBack; })) {
    std::string text = parts.front().B.substr(0, parts.front().B.find('\n') + 1);
    for (const Edit& e : parts) {
      // Skips the root's line, which was taken once from the first part. With a 26-byte root line
      // and a text of 100 bytes, 100 - 26 - 4 = 70 bytes are copied from offset 26. This relies on
      // each text ending in exactly "end\n".
      const std::size_t start = e.B.find('\n') + 1;
      text.append(e.B, start, e.B.size() - start - 4);  // without the root's "end\n"
    }
    text += "end\n";
    effect.Warnings = FSession.ReadComponents(text);
    // For P, Q, R with P and then Q deleted, both at index 0, the read gives R, P, Q. Moving Q to
    // 0 gives Q, R, P, and moving P to 0 gives P, Q, R.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Edit& e = parts[undo ? parts.size() - 1 - i : i];
      FSession.MoveComponent(e.A, e.Index);
      effect.Changed.push_back(e.A);
    }
    return;
  }
  // Counts the parts fully applied, so the part that throws is left out of the rollback.
  std::size_t done = 0;
  try {
    for (; done < parts.size(); ++done)
      Apply(parts[undo ? parts.size() - 1 - done : done], undo, effect);
  } catch (...) {
    // Back to where the group started, as far as the writers take it.
    for (std::size_t i = done; i-- > 0;) {
      try {
        // Same index mapping, run backwards: if undoing three parts fails at part 0, parts 1 and 2
        // are made again in that order. A failure here is swallowed so that the remaining parts
        // still get their turn and the first error is the one rethrown.
        Apply(parts[undo ? parts.size() - 1 - i : i], !undo, effect);
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace designer
