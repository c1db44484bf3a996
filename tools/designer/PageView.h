// What the design page is shown of a session, version by version: the whole state for a page
// that loads or has fallen far behind, and for each change only what it changed, so that an
// answer about one component of a form of thousands carries that component, not all of them.
//
// Versions count the changes that a page shows (edits, undo, a save, a run, a stop) from 1.
// The state (State):
//   {"package", "palette", "form": {"path", "root", "rootClass", "text",
//    "components": [{"name", "class", "active"}]}, "methods", "run": {"number",
//    "components": [{"name", "class", "active", "why", "canSend"}]}, "loadWarnings", "dirty",
//    "undo", "redo", "running", "loadError", "fileText" (with a loadError), "saved", "warnings",
//    "disk", "history"}
// "active" is the component's state property (true or false), null where its class has none.
// "loadWarnings": what the form last read stored that did not restore here; "warnings": in the
// answer to an edit, what it did not bring back (EditEffect::Warnings), else empty. "disk":
// {"message": "main.dfm changed on disk", "number"} while the form file holds a change that
// the form does not (a reload or a save with that number ends it), else null. "history": a
// number that changes with the list of edits kept (GET /api/history gives the list).
// A change from version "base" to "version":
//   {"version", "base", "whole": true} when the whole form was replaced (the page asks for the
//   state then), or
//   {"version", "base", "components": [{"name", "class", "active", "at", "properties"}],
//    "removed": [names], "text": {"at", "cut", "put"}, "methods", "run", and the members of
//    the state from "dirty" to "history"}
// where "components" are added or changed, in the order of their places (at: the place among
// the root's components, their properties as Component gives them, left out where a change
// touches more than a few components: the page asks for those it shows), "removed" names are
// gone, "text" replaces "cut" characters at "at" of the form text by "put" (present when the
// text changed; the writer's text is plain ASCII, so bytes and the page's characters count
// alike), "methods" is there when the list changed, "run" after a run or a stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/Json.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/EditHistory.h"

namespace designer {

using tools::JsonArray;
using tools::JsonObject;
using tools::JsonTextArray;

class PageView {
 public:
  // Changes kept for pages that are behind; one further back gets the whole state.
  static constexpr std::size_t KeptChanges = 100;

  // What the server tells beside the session's state.
  struct Notes {
    std::string LoadError, FileText, Saved, Undo, Redo;
    std::vector<std::string> Warnings;
    // A change of the form file that the form does not hold ("main.dfm changed on disk"), and
    // its number, which Keep mine names; empty when there is none.
    std::string Disk{};
    std::uint64_t DiskChange = 0;
    // Counts the changes of the history (EditHistory::Serial), so that a page asks for the
    // list again only when it changed.
    std::uint64_t History = 0;
  };
  enum class Run { Same, Started, Stopped };

  PageView(DesignSession& session, std::string formPath);

  // The latest version; from any thread.
  std::uint64_t Version() const { return FVersion.load(); }
  // The form as it is now is what its file holds (it was opened, reloaded or saved).
  void MarkSaved();
  // Whether the form differs from what its file held when last opened or saved.
  bool Dirty() const { return FText != FSavedText; }

  // Why an edit made on version `base` of the form must be refused: what it touches changed
  // after that version, and the edit would overwrite it unseen. `components` are the
  // components that it touches (an edit of one of them is stale also after the whole form was
  // replaced; none: nothing is); nullopt: the whole form (Apply text, undo), stale after any
  // change of the form. Empty when the edit may go.
  std::optional<std::string> Stale(std::uint64_t base,
                                   const std::optional<std::vector<std::string>>& components) const;

  // Counts a change: what an edit did (`effect`), the run started or stopped, or neither (a
  // save). Call it after every change, before answering.
  void Record(const EditEffect& effect, Run run, const Notes& notes);

  // Adds "version" and then "changes", the changes after version `since`, or "state", the
  // whole state where the page is too far behind for them.
  void AddSince(JsonObject& o, std::uint64_t since, const Notes& notes) const;
  std::string State(const Notes& notes) const;
  // {"name", "class", "active", "properties": [...]} of one component.
  std::string Component(const std::string& name) const;
  // {"count", "classes", "properties": [...]} of several components: the properties that all
  // of them have, as the first one's, each also with "same" (every one holds its value) and
  // "frozenOn" (how many have it frozen).
  std::string Selection(const std::vector<std::string>& names) const;

 private:
  std::optional<std::string> ChangedText(const EditEffect& effect) const;
  // The members of a change that tell the components changed, the text and the methods.
  void AddComponents(JsonObject& o, const EditEffect& effect, std::uint64_t version,
                     const std::string& text);
  void AddNotes(JsonObject& o, const Notes& notes) const;
  std::string RunJson() const;
  // Component's object, with "at" before "properties" when `at` is given.
  std::string ComponentJson(const std::string& name, std::optional<int> at) const;
  std::string ComponentsJson() const;

  DesignSession& FSession;
  const std::string FFormPath;
  std::string FPalette;  // never changes while the package is loaded

  std::atomic<std::uint64_t> FVersion{1};
  std::string FText, FSavedText;
  std::vector<std::string> FMethods;
  std::uint64_t FRunNumber = 0;
  // When each component last changed (by its name in upper case), and the whole form.
  std::map<std::string, std::uint64_t> FChangedAt;
  std::uint64_t FWholeAt = 1, FFormAt = 1;
  struct Change {
    std::uint64_t Version;
    bool Whole;
    std::string Json;
  };
  std::deque<Change> FChanges;
};

}  // namespace designer
