// The design environment behind the `designer` command line and `designer serve`: one package
// loaded, its palette, one form being edited through the published properties and their
// writers, and a live run of that form.
//
// What a caller may rely on:
// - Every refusal is a DesignError: one sentence for people and the exit code that a command
//   line gives for it (1 failure, 2 usage). Nothing else escapes, whatever the package or the
//   form file holds.
// - The session owns the package: it is loaded, initialized and registered by the constructor
//   and finalized and unloaded by the destructor, after every component of the form is gone.
// - Edits go through the property writers, so the form holds only what the component took;
//   SetProperty says what happened to the value.
// - One thread at a time calls the session; only the `onArrival` callback of Run is called
//   from other threads (the components' receive threads), possibly several at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace designer {

class DesignError : public std::runtime_error {
 public:
  static constexpr int kFailure = 1;
  static constexpr int kUsage = 2;
  explicit DesignError(const std::string& sentence, int exitCode = kFailure)
      : std::runtime_error(sentence), FExitCode(exitCode) {}
  int ExitCode() const { return FExitCode; }

 private:
  int FExitCode;
};

// One class on the palette, on its page, with its glyph (a whole BMP file; empty when the
// package has none for it).
struct PaletteEntry {
  std::string Page, ClassName;
  std::string Glyph;
};

// A published property as the inspector shows it, all from the property's description. Kind
// is "Integer", "Boolean", "String" or "Method". Value and Default are texts in form notation
// (7000, True, '225.0.0.1', a method's name, empty for no method); Default is empty when the
// property has none. Rule is what its writer takes, as the component's class says it ("takes
// 2048 to 63488"). Stored: whether the form file keeps the value. NewValue: what a new
// component of the class holds (the default where there is one). Choices: the values to pick
// from where the class lists them (Booleans: False, True). Effect: what the value means where
// that is not what it reads as ("the open uses port 4464 (the low 16 bits)"), else empty.
// Frozen: why the writer takes no value now, a phrase that completes "<Name> ..." ("is frozen
// while the component is open: ..."), else empty.
struct PropertyView {
  std::string Name, Kind, Value, Default, Rule;
  bool IsDefault, Stored;
  std::string NewValue{};
  std::vector<std::string> Choices{};
  std::string Effect{};
  std::string Frozen{};
};

// A published property that each of several components has (by name and kind), as an
// inspector shows it for all of them at once: the first one's view, whether every one holds
// the same value, and on how many of them it is frozen.
struct SharedPropertyView {
  PropertyView First;
  bool Same;
  int Frozen;
};

// A component of a running copy of the form: whether it is active (its class's state property;
// none when the class has none), the reasons of the values that it did not take when the copy
// was restored (a failed open among them; "Actived is False" for one that the form holds
// inactive), and whether a datagram can be sent through it. NotActivated: the reason why the
// component is not active although the form stores it active (a failed open), else empty.
struct RunComponent {
  std::string Name, ClassName;
  std::optional<bool> Active;
  std::vector<std::string> Why;
  bool CanSend;
  std::string NotActivated{};
};

// What became of a value given to SetProperty. Accepted: the writer took it. Kept is the value
// the property holds afterwards, in form notation; Reason, when not accepted, the writer's
// reason, naming the property and the value ("Size 5 refused: takes 10 to 1000").
struct SetResult {
  bool Accepted;
  std::string Given, Kept, Reason;
};

// One datagram that a running component received. Time is the time of arrival; Len is what
// the handler was given (-1 for a datagram longer than the receive length, of which Bytes holds
// the first part); Bytes are the datagram's bytes.
struct Arrival {
  std::chrono::system_clock::time_point Time;
  std::string Component, FromIP;
  unsigned FromPort;
  int Len;
  std::string Bytes;
};

class DesignSession {
 public:
  // Loads the package at `packagePath`, runs its Initialize and its Register. Throws
  // DesignError when the file is not a shared library, is not a package or its Initialize
  // raises (the message shown); the package is unloaded again then.
  explicit DesignSession(const std::string& packagePath);
  // Stops a run, destroys the form, then finalizes and unloads the package.
  ~DesignSession();
  DesignSession(const DesignSession&) = delete;
  DesignSession& operator=(const DesignSession&) = delete;

  // What the package's Register put on the palette: pages in order of first registration,
  // classes in order within a page.
  std::vector<PaletteEntry> Palette() const;
  // The package's description and its version ("1.0.0.0").
  std::string Description() const;
  std::string Version() const;

  // Starts an empty form whose root is `rootName`, of class TDataModule.
  void NewForm(const std::string& rootName);
  // Reads a form; on any error (the reader's message) the form held before stays.
  void LoadFormFile(const std::string& path);
  void SaveFormFile(const std::string& path) const;
  void LoadFormText(const std::string& text);
  std::string FormText() const;
  // What the last form read stored that its components did not take (a writer refused it, or
  // an open at restore failed): one sentence each, with the form's line, the component, the
  // writer's reason and the value now held. Saving the form writes the values now held.
  std::vector<std::string> LoadWarnings() const;

  // The root's components in their order, and the class of one of them.
  std::vector<std::string> ComponentNames() const;
  std::string ClassOf(const std::string& component) const;
  // Creates a component of a class on the palette, named `name` or, when it is empty, the
  // class name without its "T" and the first free number (TFoo: "Foo1"); returns the
  // name given.
  std::string AddComponent(const std::string& className, const std::string& name = "");
  void RenameComponent(const std::string& from, const std::string& to);
  void DeleteComponent(const std::string& name);

  std::vector<PropertyView> Properties(const std::string& component) const;
  // The properties that all of `components` have, in the first one's order.
  std::vector<SharedPropertyView> SharedProperties(
      const std::vector<std::string>& components) const;
  // Reads `value` in form notation for the property's kind (TPropInfo::Parse: 7000, True,
  // '225.0.0.1', a method name, or empty for no method) and applies it through the property's
  // writer. A value that cannot be read as that kind, an unknown component or property is a
  // DesignError; a value the writer refuses is a SetResult with Accepted false.
  SetResult SetProperty(const std::string& component, const std::string& property,
                        const std::string& value);
  // The method names that the form uses so far, which a handler property may name.
  std::vector<std::string> MethodNames() const;

  // For the design page's undo and its view of the form.
  // One property's value in form notation.
  std::string ValueOf(const std::string& component, const std::string& property) const;
  // The value of the component's state property (TPropInfo::IsState); none when its class has
  // none.
  std::optional<bool> IsActive(const std::string& component) const;
  // The lines of FormText that hold one component, from its "object" line to its "end".
  std::string ObjectText(const std::string& component) const;
  // A form text of the root with that one component: what ReadComponents reads back.
  std::string ComponentForm(const std::string& component) const;
  // Reads the objects of a form text into the form, after the components it has (a name that
  // it has already is an error); returns the load warnings of what was read.
  std::vector<std::string> ReadComponents(const std::string& formText);
  // The component's place among the root's components, and a move to another place.
  int IndexOf(const std::string& component) const;
  void MoveComponent(const std::string& component, int index);
  // Whether the root has a component of that name (in any case); the root itself is none.
  bool HasComponent(const std::string& component) const;
  // Adds the objects of a form text after the root's components, as a paste does: the text
  // is objects as a form holds them ("object Socket1: TMulticastSocket ... end", one or more),
  // or a whole form, whose root's objects are taken. Each object named like a component of
  // the form (or like one pasted before it) gets the first free name of its name without the
  // digits at its end and a number (Socket1 -> Socket2). Returns the names of the components
  // added, in their order, and the load warnings of what was read in `warnings`. A text that
  // does not read adds nothing (DesignError, with the reader's message).
  std::vector<std::string> PasteComponents(const std::string& text,
                                           std::vector<std::string>& warnings);

  // Restores a copy of the form as an application would (a component stored open opens)
  // and calls `onArrival` on receive threads for each datagram that a datagram handler of the
  // copy gets (a property whose class gives it datagram hooks, DatagramHooks.h); such properties
  // that name no handler get one of the session's, so that every datagram shows. Handlers of other
  // types are made to do nothing: their calls are not shown. Returns once the copy is
  // restored. Stop closes every component of the copy; the edited form stays as it was.
  void Run(std::function<void(const Arrival&)> onArrival);
  void Stop();
  bool Running() const;
  // The running copy's components in order; empty when not running.
  std::vector<RunComponent> RunStatus() const;
  // Sends `bytes` as one datagram through a component of the running copy; empty when it went,
  // otherwise why not.
  std::string SendFromRun(const std::string& component, const std::string& bytes);

 private:
  struct State;
  std::unique_ptr<State> FState;
};

}  // namespace designer
