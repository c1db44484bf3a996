#include "tools/designer/PageView.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "tools/designer/Text.h"

namespace designer {
namespace {

std::string Active(const std::optional<bool>& active) {
  return active ? (*active ? "true" : "false") : "null";
}

// A change of more components than this tells no properties: a set on hundreds of them would
// send each one's whole inspector.
constexpr std::size_t kChangesWithProperties = 8;
// A change of more components than this takes the whole form's text anew.
constexpr std::size_t kPiecewiseChanges = 16;

std::string PropertyJson(const PropertyView& p, const SharedPropertyView* shared = nullptr) {
  JsonObject o;
  o.Text("name", p.Name)
      .Text("kind", p.Kind)
      .Text("value", p.Value)
      .Text("default", p.Default)
      .Text("newValue", p.NewValue)
      .Text("rule", p.Rule)
      .Raw("choices", JsonTextArray(p.Choices))
      .Text("effect", p.Effect)
      .Text("frozen", p.Frozen)
      .Flag("isDefault", p.IsDefault)
      .Flag("stored", p.Stored);
  if (shared != nullptr) o.Flag("same", shared->Same).Number("frozenOn", shared->Frozen);
  return o.Done();
}

// "object Main: TDataModule" -> {"Main", "TDataModule"}.
std::pair<std::string, std::string> RootOf(const std::string& formText) {
  std::istringstream in(formText);
  std::string word, name, cls;
  in >> word >> name >> cls;
  if (!name.empty() && name.back() == ':') name.pop_back();
  return {name, cls};
}

// The one piece of `before` that `after` replaces: what lies between their common start and
// their common end.
std::string TextChange(const std::string& before, const std::string& after) {
  const std::size_t most = std::min(before.size(), after.size());
  std::size_t start = 0;
  while (start < most && before[start] == after[start]) ++start;
  std::size_t end = 0;
  while (end < most - start && before[before.size() - 1 - end] == after[after.size() - 1 - end])
    ++end;
  return JsonObject()
      .Number("at", static_cast<std::int64_t>(start))
      .Number("cut", static_cast<std::int64_t>(before.size() - start - end))
      .Text("put", std::string_view(after).substr(start, after.size() - start - end))
      .Done();
}

// Where the lines of the root's component `name` begin in a form text, and where they end.
// The writer puts each of them at an indent of two, what they hold deeper and every control
// character of a value as #nn: so "\n  end\n" ends the first one after its start.
std::optional<std::pair<std::size_t, std::size_t>> ObjectLines(const std::string& text,
                                                               const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::size_t start = text.find("\n  object " + name + ": ");
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = text.find("\n  end\n", start + 1);
  if (end == std::string::npos) return std::nullopt;
  return std::make_pair(start + 1, end + 7);
}

}  // namespace

// The form text after a change of some components, from the text before and the lines of each
// of them alone, so that a large form is not written whole for each edit. None where the text
// does not show where a component goes (a component without a name lies next to it): the
// caller writes the whole form then.
std::optional<std::string> PageView::ChangedText(const EditEffect& effect) const {
  // Each one put back looks for the next one still in the text: for many at once, writing the
  // whole form is quicker.
  if (effect.Changed.size() > kPiecewiseChanges) return std::nullopt;
  std::string text = FText;
  auto cut = [&](const std::string& name) {
    if (auto lines = ObjectLines(text, name))
      text.erase(lines->first, lines->second - lines->first);
  };
  for (const std::string& name : effect.Removed) cut(name);
  for (const std::string& name : effect.Changed) cut(name);
  if (text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0) return std::nullopt;
  const std::vector<std::string> names = FSession.ComponentNames();
  std::vector<std::string> put = effect.Changed;
  // In the order of their places, so that each goes before the next one already in the text.
  std::sort(put.begin(), put.end(), [&](const std::string& a, const std::string& b) {
    return FSession.IndexOf(a) < FSession.IndexOf(b);
  });
  for (const std::string& name : put) {
    std::size_t at = text.size() - 4;  // before the root's "end"
    for (std::size_t i = static_cast<std::size_t>(FSession.IndexOf(name)) + 1; i < names.size();
         ++i) {
      if (names[i].empty()) return std::nullopt;
      if (auto lines = ObjectLines(text, names[i])) {
        at = lines->first;
        break;
      }
    }
    text.insert(at, FSession.ObjectText(name));
  }
  return text;
}

PageView::PageView(DesignSession& session, std::string formPath)
    : FSession(session), FFormPath(std::move(formPath)) {
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const PaletteEntry& e : FSession.Palette()) {
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == e.Page; });
    if (it == grouped.end()) it = grouped.insert(grouped.end(), {e.Page, {}});
    it->second.push_back(e.ClassName);
  }
  std::vector<std::string> pages;
  for (const auto& [page, classes] : grouped)
    pages.push_back(JsonObject().Text("page", page).Raw("classes", JsonTextArray(classes)).Done());
  FPalette = JsonArray(pages);
}

void PageView::MarkSaved() {
  FText = FSession.FormText();
  FSavedText = FText;
  FMethods = FSession.MethodNames();
}

std::optional<std::string> PageView::Stale(
    std::uint64_t base, const std::optional<std::vector<std::string>>& components) const {
  const std::uint64_t now = Version();
  std::uint64_t changed = 0;
  std::string what = "the form";
  if (!components) {
    changed = FFormAt;
  } else if (!components->empty()) {
    changed = FWholeAt;
    for (const std::string& c : *components) {
      auto it = FChangedAt.find(UpperCase(c));
      if (it != FChangedAt.end() && it->second > changed) {
        changed = it->second;
        what = c;
      }
    }
  }
  if (base <= now && changed <= base) return std::nullopt;
  return "Refused: this tab showed version " + std::to_string(base) + " of the form, and " + what +
         " changed since (version " + std::to_string(now) +
         ", in another tab or by another client). The tab now shows the form as it is: make the "
         "edit again if it still applies.";
}

void PageView::Record(const EditEffect& effect, Run run, const Notes& notes) {
  const std::uint64_t base = Version();
  const std::uint64_t version = base + 1;
  if (run == Run::Started) ++FRunNumber;
  JsonObject o;
  o.Number("version", static_cast<std::int64_t>(version));
  o.Number("base", static_cast<std::int64_t>(base));
  std::optional<std::string> text;
  // What a component's description could not say (a writer that throws) makes the change one
  // of the whole form, which the page then asks for.
  bool whole = effect.Whole;
  if (!whole) {
    try {
      text = ChangedText(effect);
      if (!text) text = FSession.FormText();
      AddComponents(o, effect, version, *text);
    } catch (const std::exception&) {
      whole = true;
      o = JsonObject();
      o.Number("version", static_cast<std::int64_t>(version));
      o.Number("base", static_cast<std::int64_t>(base));
    }
  }
  if (whole) {
    text = FSession.FormText();
    FWholeAt = FFormAt = version;
    FChangedAt.clear();
    o.Flag("whole", true);
    FMethods = FSession.MethodNames();
  }
  FText = std::move(*text);
  if (run != Run::Same) o.Raw("run", RunJson());
  FVersion = version;  // what the notes tell is of this version
  AddNotes(o, notes);
  FChanges.push_back({version, whole, o.Done()});
  while (FChanges.size() > KeptChanges) FChanges.pop_front();
}

void PageView::AddComponents(JsonObject& o, const EditEffect& effect, std::uint64_t version,
                             const std::string& text) {
  // In the order of their places: each put at its place after those before it, a page ends
  // with every one at its own.
  std::vector<std::pair<int, std::string>> places;
  for (const std::string& name : effect.Changed) places.emplace_back(FSession.IndexOf(name), name);
  std::sort(places.begin(), places.end());
  std::vector<std::string> changed;
  const bool few = effect.Changed.size() <= kChangesWithProperties;
  for (const auto& [at, name] : places)
    changed.push_back(few ? ComponentJson(name, at)
                          : JsonObject()
                                .Text("name", name)
                                .Text("class", FSession.ClassOf(name))
                                .Raw("active", Active(FSession.IsActive(name)))
                                .Number("at", at)
                                .Done());
  o.Raw("components", JsonArray(changed)).Raw("removed", JsonTextArray(effect.Removed));
  if (text != FText) o.Raw("text", TextChange(FText, text));
  std::vector<std::string> methods = FSession.MethodNames();
  if (methods != FMethods) {
    o.Raw("methods", JsonTextArray(methods));
    FMethods = std::move(methods);
  }
  for (const std::string& name : effect.Changed) FChangedAt[UpperCase(name)] = version;
  for (const std::string& name : effect.Removed) FChangedAt[UpperCase(name)] = version;
  if (!effect.Changed.empty() || !effect.Removed.empty()) FFormAt = version;
}

void PageView::AddSince(JsonObject& o, std::uint64_t since, const Notes& notes) const {
  const std::uint64_t now = Version();
  o.Number("version", static_cast<std::int64_t>(now));
  bool whole = since == 0 || since > now || since + FChanges.size() < now;
  std::vector<std::string> changes;
  for (const Change& c : FChanges)
    if (c.Version > since) {
      whole = whole || c.Whole;
      changes.push_back(c.Json);
    }
  if (whole)
    o.Raw("state", State(notes));
  else
    o.Raw("changes", JsonArray(changes));
}

std::string PageView::ComponentsJson() const {
  std::vector<std::string> components;
  for (const std::string& name : FSession.ComponentNames())
    components.push_back(JsonObject()
                             .Text("name", name)
                             .Text("class", FSession.ClassOf(name))
                             .Raw("active", Active(FSession.IsActive(name)))
                             .Done());
  return JsonArray(components);
}

std::string PageView::RunJson() const {
  std::vector<std::string> components;
  for (const RunComponent& c : FSession.RunStatus())
    components.push_back(JsonObject()
                             .Text("name", c.Name)
                             .Text("class", c.ClassName)
                             .Raw("active", Active(c.Active))
                             .Raw("why", JsonTextArray(c.Why))
                             .Flag("canSend", c.CanSend)
                             .Done());
  return JsonObject()
      .Number("number", static_cast<std::int64_t>(FRunNumber))
      .Raw("components", JsonArray(components))
      .Done();
}

void PageView::AddNotes(JsonObject& o, const Notes& notes) const {
  o.Flag("dirty", Dirty()).Text("undo", notes.Undo).Text("redo", notes.Redo);
  o.Flag("running", FSession.Running());
  if (notes.LoadError.empty())
    o.Null("loadError");
  else
    o.Text("loadError", notes.LoadError).Text("fileText", notes.FileText);
  o.Text("saved", notes.Saved).Raw("warnings", JsonTextArray(notes.Warnings));
  if (notes.Disk.empty())
    o.Null("disk");
  else
    o.Raw("disk", JsonObject()
                      .Text("message", notes.Disk)
                      .Number("number", static_cast<std::int64_t>(notes.DiskChange))
                      .Done());
  o.Number("history", static_cast<std::int64_t>(notes.History));
}

std::string PageView::State(const Notes& notes) const {
  auto [root, rootClass] = RootOf(FText);
  JsonObject form;
  form.Text("path", FFormPath).Text("root", root).Text("rootClass", rootClass).Text("text", FText);
  form.Raw("components", ComponentsJson());
  JsonObject state;
  state.Raw("package", JsonObject()
                           .Text("description", FSession.Description())
                           .Text("version", FSession.Version())
                           .Done());
  state.Raw("palette", FPalette).Raw("form", form.Done());
  state.Raw("methods", JsonTextArray(FMethods)).Raw("run", RunJson());
  // What the form last read stored that did not restore here, as the command line warns.
  state.Raw("loadWarnings", JsonTextArray(FSession.LoadWarnings()));
  AddNotes(state, notes);
  return state.Done();
}

std::string PageView::Component(const std::string& name) const {
  return ComponentJson(name, std::nullopt);
}

std::string PageView::Selection(const std::vector<std::string>& names) const {
  std::vector<std::string> classes, props;
  for (const std::string& name : names)
    if (std::string c = FSession.ClassOf(name);
        std::find(classes.begin(), classes.end(), c) == classes.end())
      classes.push_back(std::move(c));
  for (const SharedPropertyView& p : FSession.SharedProperties(names))
    props.push_back(PropertyJson(p.First, &p));
  return JsonObject()
      .Number("count", static_cast<std::int64_t>(names.size()))
      .Raw("classes", JsonTextArray(classes))
      .Raw("properties", JsonArray(props))
      .Done();
}

std::string PageView::ComponentJson(const std::string& name, std::optional<int> at) const {
  JsonObject c;
  c.Text("name", name).Text("class", FSession.ClassOf(name));
  c.Raw("active", Active(FSession.IsActive(name)));
  if (at) c.Number("at", *at);
  std::vector<std::string> props;
  for (const PropertyView& p : FSession.Properties(name)) props.push_back(PropertyJson(p));
  return c.Raw("properties", JsonArray(props)).Done();
}

}  // namespace designer
