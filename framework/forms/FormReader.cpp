// ReadForm, LoadForm and LoadFormFile: a form text checked whole, then built.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>
#include "framework/core/RegularFile.h"
#include "framework/forms/FormJournal.h"
#include "framework/forms/FormParser.h"
#include "framework/forms/FormSizeError.h"

namespace skylark {
namespace {

String Label(const TComponent& c) {
  return c.Name().empty() ? c.ClassType().ClassName : c.Name();
}

// What building needs of one object, every name already resolved.
struct TPlannedValue {
  const TPropInfo* Prop;
  TPropValue Value;
  TFormPlace At;
  bool Last;      // no later value of the object sets the property
  int FirstLine;  // of the object's first value of the property, 0 when this is the first
};
struct TPlannedObject {
  const TClassInfo* Class = nullptr;
  String Name;
  String FinalName;  // after the stored Name values, if any
  TFormPlace At, NameAt;
  std::vector<TPlannedValue> Values;
  std::vector<TPlannedObject> Children;
};

const TPropInfo* FindProperty(const TClassInfo& cls, const String& name) {
  for (const TPropInfo* p : GetPropList(cls))
    if (strcasecmp(p->Name.c_str(), name.c_str()) == 0) return p;
  return nullptr;
}

const TPropInfo& NameProperty() {
  static const TPropInfo& name = *GetPropInfo(TComponent::StaticClassType(), "Name");
  return name;
}

bool SameName(const String& a, const String& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Looks up every class, property and method of the parsed form, checks every value's kind
// and every name, and creates nothing.
class TFormPlanner {
 public:
  explicit TFormPlanner(TComponent& root)
      : FRoot(root), FModule(dynamic_cast<TDataModule*>(&root)), FRootName(root.Name()) {}

  TPlannedObject PlanRoot(const TFormObject& form) {
    CheckRootClass(form);
    TPlannedObject plan;
    plan.Class = &FRoot.ClassType();
    plan.Name = form.Name;
    plan.At = form.At;
    plan.NameAt = form.NameAt;
    FRootLabel = form.Name.empty() ? Label(FRoot) : form.Name;
    PlanValues(form, plan);
    // Names in the order the builder gives them: the root's header and stored names, then
    // each object's, depth first, so that every SetName of the build is known to succeed.
    if (!plan.Name.empty()) ClaimName(plan.Name, FRootName, plan.NameAt, String(), true);
    for (const TPlannedValue& v : plan.Values)
      if (v.Prop == &NameProperty())
        ClaimName(std::get<String>(v.Value), FRootName, v.At, String(), true);
    plan.FinalName = FRootName;
    PlanChildren(form, plan);
    return plan;
  }

 private:
  void CheckRootClass(const TFormObject& form) {
    if (!RootClassFits(form)) FailAt(form.ClassAt, "class " + form.ClassName + " not found");
  }

  bool RootClassFits(const TFormObject& form) const {
    const TClassInfo& own = FRoot.ClassType();
    String expected = FModule != nullptr ? FModule->FormClassName() : own.ClassName;
    if (form.ClassName == expected || form.ClassName == own.ClassName) return true;
    if (const TClassInfo* named = FindClass(form.ClassName)) {
      if (own.InheritsFrom(*named)) return true;
      FailAt(form.ClassAt, "the form's root class " + form.ClassName + " does not fit " +
                               Label(FRoot) + ", a " + own.ClassName);
    }
    // A plain data module (a host's) stands in for an application's module class that it
    // cannot know.
    return FModule != nullptr && &own == &TDataModule::StaticClassType();
  }

  static void CheckIdent(const String& name, TFormPlace at) {
    if (!name.empty() && !IsValidIdent(name))
      FailAt(at, "Name " + FormQuoteShort(name) + " refused: " + TComponent::NameRule());
  }

  // Where `name` is taken in the form as it will be, as a refusal says it: by the root, by a
  // component that the root's form holds already, or by one read before. Empty when it is
  // free.
  String TakenBy(const String& name, bool rootToo) const {
    if (rootToo && SameName(name, FRootName)) return ": it is the form's root";
    if (const TComponent* held = FRoot.FindInForm(name); held != nullptr && held != &FRoot)
      return " in " + (held->Owner() != nullptr ? Label(*held->Owner()) : String("the form"));
    auto read = FNames.find(name);
    return read != FNames.end() ? " in " + read->second : String();
  }

  // `current` is the object's name so far; `owner` the label of the object it is read into. The
  // root's names come before any other is read, so only what the root's form holds can take
  // them.
  void ClaimName(const String& name, String& current, TFormPlace at, const String& owner,
                 bool isRoot) {
    CheckIdent(name, at);
    if (!isRoot && !current.empty()) FNames.erase(current);
    if (!name.empty()) {
      const String holder = TakenBy(name, !isRoot);
      if (!holder.empty()) FailAt(at, "a component named " + name + " already exists" + holder);
      if (!isRoot) FNames.emplace(name, owner);
    }
    current = name;
  }

  void PlanChildren(const TFormObject& form, TPlannedObject& plan) {
    const String owner = form.Name.empty() ? form.ClassName : form.Name;
    for (const TFormObject& child : form.Children) {
      TPlannedObject planned = PlanChild(child);
      String current;
      if (!planned.Name.empty()) ClaimName(planned.Name, current, planned.NameAt, owner, false);
      for (const TPlannedValue& v : planned.Values)
        if (v.Prop == &NameProperty())
          ClaimName(std::get<String>(v.Value), current, v.At, owner, false);
      planned.FinalName = current;
      PlanChildren(child, planned);
      plan.Children.push_back(std::move(planned));
    }
  }

  TPlannedObject PlanChild(const TFormObject& form) {
    const TClassInfo* cls = FindClass(form.ClassName);
    if (cls == nullptr) FailAt(form.ClassAt, "class " + form.ClassName + " not found");
    if (!cls->InheritsFrom(TComponent::StaticClassType()))
      FailAt(form.ClassAt, "class " + form.ClassName + " is not a component");
    if (cls->Create == nullptr)
      FailAt(form.ClassAt, "class " + form.ClassName + " cannot be created by name");
    TPlannedObject plan;
    plan.Class = cls;
    plan.Name = form.Name;
    plan.At = form.At;
    plan.NameAt = form.NameAt;
    PlanValues(form, plan);
    return plan;
  }

  void PlanValues(const TFormObject& form, TPlannedObject& plan) {
    for (const TFormProperty& stored : form.Properties) {
      const TPropInfo* prop = FindProperty(*plan.Class, stored.Name);
      if (prop == nullptr)
        FailAt(stored.At, plan.Class->ClassName + " has no property " + stored.Name);
      plan.Values.push_back({prop, Convert(*prop, stored.Value), stored.Value.At, false, 0});
    }
    std::set<const TPropInfo*> later;
    for (auto v = plan.Values.rbegin(); v != plan.Values.rend(); ++v)
      v->Last = later.insert(v->Prop).second;
    std::map<const TPropInfo*, int> first;
    for (TPlannedValue& v : plan.Values)
      if (auto [at, fresh] = first.emplace(v.Prop, v.At.Line); !fresh) v.FirstLine = at->second;
  }

  TPropValue Convert(const TPropInfo& prop, const TFormValue& v) {
    try {
      return LiteralValue(prop, v, FModule, FRootLabel);
    } catch (const std::exception& e) {
      FailAt(v.At, e.what());
    }
  }

  TComponent& FRoot;
  TDataModule* FModule;
  String FRootLabel;
  String FRootName;  // the root's name as the build will have given it so far
  // The names read so far, each with the label of the object it is read into.
  std::map<String, String, TextLess> FNames;
};

// Creates and fills the planned objects; undoes everything it did when any step throws: what
// it created is destroyed, and the root gets back its name, its form's class name and every
// value it had before.
class TFormBuilder {
 public:
  TFormBuilder(TComponent& root, std::vector<TRefusedValue>* refused,
               std::vector<TRepeatedValue>* repeated, const String& formClass)
      : FRoot(root),
        FModule(dynamic_cast<TDataModule*>(&root)),
        FOldName(root.Name()),
        FOldFormClass(FModule != nullptr ? FModule->FormClassName() : String()),
        FFormClass(formClass),
        FRefused(refused),
        FRepeated(repeated) {}

  void Build(const TPlannedObject& plan) {
    try {
      for (const TPlannedValue& v : plan.Values)
        if (v.Prop != &NameProperty() && FSaved.insert(v.Prop).second)
          FOldValues.push_back({v.Prop, v.Prop->Get(FRoot)});
      if (FModule != nullptr) FModule->SetFormClassName(FFormClass);
      // Every object is made and given the name it ends with before any value is applied, so
      // that a form whose text would be too large to be written back is refused before
      // anything opens. The planner has checked every name in the order stored, and the
      // names that the objects end with are free in this order too.
      if (plan.FinalName != FRoot.Name()) Step(plan.NameAt, [&] { FRoot.SetName(plan.FinalName); });
      for (const TPlannedObject& child : plan.Children) Create(child, FRoot);
      CheckWrittenSize(plan);
      Apply(FRoot, plan);
      for (const TCreated& created : FLoaded) Apply(*created.Component, *created.Plan);
      Step(plan.At, [&] { FRoot.Loaded(); });
      for (const TCreated& created : FLoaded)
        Step(created.At, [&] { created.Component->Loaded(); });
    } catch (...) {
      Undo();
      if (FRefused != nullptr) FRefused->clear();
      if (FRepeated != nullptr) FRepeated->clear();
      throw;
    }
  }

 private:
  // Runs one step; what it throws leaves as Exception with the step's place in the form.
  template <class F>
  void Step(TFormPlace at, F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      FailAt(at, e.what());
    }
  }

  // The stored values but Name, which the object has been given already.
  void Apply(TComponent& c, const TPlannedObject& plan) {
    for (const TPlannedValue& v : plan.Values) {
      if (v.Prop == &NameProperty()) continue;
      Step(v.At, [&] {
        TSetResult result = v.Prop->Set(c, v.Value);
        if (!result.Taken && FRefused != nullptr)
          FRefused->push_back(
              {c.Name(), &c, v.Prop, v.At.Line, std::move(result), v.Value, v.Last});
        if (v.FirstLine != 0 && FRepeated != nullptr)
          FRepeated->push_back({c.Name(), &c, v.Prop, v.At.Line, v.FirstLine});
      });
    }
  }

  void Create(const TPlannedObject& plan, TComponent& owner) {
    TComponent* c = nullptr;
    Step(plan.At, [&] {
      c = plan.Class->Create(&owner);
      if (c == nullptr) throw Exception("class " + plan.Class->ClassName + " created nothing");
    });
    // Owned by the owner from here; the top-level ones are destroyed on failure, and they
    // destroy what they own.
    if (&owner == &FRoot) FTop.push_back(c);
    FLoaded.push_back({c, plan.At, &plan});
    if (!plan.FinalName.empty()) Step(plan.NameAt, [&] { c->SetName(plan.FinalName); });
    for (const TPlannedObject& child : plan.Children) Create(child, *c);
  }

  // The text that the writer would write of the root now, with each property that the form
  // sets as the form stores it and every other as a new component holds it (what a host
  // writes back, THeldValue), must be within kMaxFormBytes: so whatever is read can be
  // written again and read back. A text that the writer refuses for another reason (a class
  // name, a handler that the root's own components hold) is no matter of size.
  void CheckWrittenSize(const TPlannedObject& plan) {
    std::vector<THeldValue> held;
    auto hold = [&](const TComponent& c, const TPlannedObject& p) {
      for (const TPlannedValue& v : p.Values)
        if (v.Last && v.Prop != &NameProperty()) held.push_back({&c, v.Prop, v.Value});
    };
    hold(FRoot, plan);
    for (const TCreated& created : FLoaded) hold(*created.Component, *created.Plan);
    try {
      WriteForm(FRoot, held);
    } catch (const TFormSizeError& e) {
      FailAt(plan.At, "the form is too large: written back, its text would be " +
                          String(e.Whole ? "" : "more than ") + std::to_string(e.Size) +
                          " bytes, over the limit of " + std::to_string(kMaxFormBytes) + " bytes");
    } catch (const std::exception&) {
    }
  }

  void Undo() noexcept {
    for (auto it = FTop.rbegin(); it != FTop.rend(); ++it) delete *it;
    FTop.clear();
    for (auto it = FOldValues.rbegin(); it != FOldValues.rend(); ++it) {
      try {
        it->first->Set(FRoot, it->second);
      } catch (...) {
        // The value was the root's own a moment ago; a writer that now refuses it leaves the
        // root as close to before as it allows.
      }
    }
    try {
      FRoot.SetName(FOldName);
    } catch (...) {
      // The old name was valid before; nothing read can have taken it from the root's form.
    }
    if (FModule != nullptr) FModule->SetFormClassName(FOldFormClass);
  }

  TComponent& FRoot;
  TDataModule* FModule;
  String FOldName;
  String FOldFormClass;
  String FFormClass;
  std::vector<TRefusedValue>* FRefused;
  std::vector<TRepeatedValue>* FRepeated;
  // The root's values that the form sets, as they were before, in the order first set.
  std::set<const TPropInfo*> FSaved;
  std::vector<std::pair<const TPropInfo*, TPropValue>> FOldValues;
  std::vector<TComponent*> FTop;
  struct TCreated {
    TComponent* Component;
    TFormPlace At;
    const TPlannedObject* Plan;
  };
  std::vector<TCreated> FLoaded;  // in the order created
};

// Plans and builds `form` into `root`. A data module writes its form back under the root class
// that it was read with.
void BuildForm(const TFormObject& form, TComponent& root, std::vector<TRefusedValue>* refused,
               std::vector<TRepeatedValue>* repeated) {
  TPlannedObject plan = TFormPlanner(root).PlanRoot(form);
  if (refused != nullptr) refused->clear();
  if (repeated != nullptr) repeated->clear();
  TFormBuilder(root, refused, repeated, form.ClassName).Build(plan);
}

}  // namespace

void ReadForm(const String& text, TComponent& root, std::vector<TRefusedValue>* refused,
              std::vector<TRepeatedValue>* repeated) {
  BuildForm(ParseForm(text), root, refused, repeated);
}

std::unique_ptr<TDataModule> LoadForm(const String& text) {
  TFormObject form = ParseForm(text);
  const TClassInfo* cls = FindClass(form.ClassName);
  if (cls == nullptr) FailAt(form.ClassAt, "class " + form.ClassName + " not found");
  if (!cls->InheritsFrom(TDataModule::StaticClassType()) || cls->Create == nullptr)
    FailAt(form.ClassAt, "class " + form.ClassName + " is not a data module that can be created");
  std::unique_ptr<TComponent> made;
  try {
    made.reset(cls->Create(nullptr));
  } catch (const std::exception& e) {
    FailAt(form.At, e.what());
  }
  auto* module = dynamic_cast<TDataModule*>(made.get());
  if (module == nullptr)
    FailAt(form.ClassAt, "class " + form.ClassName + " created no data module");
  made.release();
  std::unique_ptr<TDataModule> root(module);
  BuildForm(form, *root, nullptr, nullptr);
  return root;
}

String FormFileText(const std::string& path) {
  auto fail = [&](const String& why) {
    throw Exception("Cannot read form file " + FormQuoteShort(path, kPathQuoteLength) + ": " + why);
  };
  String why;
  const int fd = OpenRegularFile(path, O_RDONLY, why);
  if (fd < 0) fail(why);
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  // A save in place that was cut short left the new text whole at the end (FormJournal.h).
  if (sized)
    if (std::optional<String> journal =
            ReadFormJournal(fd, static_cast<std::uint64_t>(st.st_size), kMaxFormBytes)) {
      ::close(fd);
      return *journal;
    }
  // Refused unread beyond one byte past the limit, whatever the file is.
  String text;
  char buffer[65536];
  int error = 0;
  while (error == 0 && text.size() <= kMaxFormBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) fail(std::strerror(error));
  // The room that such a save had taken, or the start of its journal: no form text holds NUL.
  text.resize(std::min(text.size(), text.find('\0')));
  if (text.size() > kMaxFormBytes) {
    const bool known = sized && static_cast<std::size_t>(st.st_size) >= text.size();
    throw Exception("Form file " + FormQuoteShort(path, kPathQuoteLength) +
                    (known ? " of " + std::to_string(st.st_size) + " bytes" : String()) +
                    " is over the limit of " + std::to_string(kMaxFormBytes) + " bytes");
  }
  return text;
}

std::unique_ptr<TDataModule> LoadFormFile(const std::string& path) {
  return LoadForm(FormFileText(path));
}

void ReadForm(const String& text, TComponent& root, std::vector<TRefusedValue>* refused) {
  ReadForm(text, root, refused, nullptr);
}

void ReadFormFile(const std::string& path, TComponent& root) {
  ReadForm(FormFileText(path), root);
}

}  // namespace skylark
