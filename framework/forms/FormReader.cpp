// ReadForm, LoadForm and LoadFormFile: a form text checked whole, then built.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>
#include "framework/forms/FormParser.h"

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
};
struct TPlannedObject {
  const TClassInfo* Class = nullptr;
  String Name;
  TFormPlace At, NameAt;
  std::vector<TPlannedValue> Values;
  std::vector<TPlannedObject> Children;
};

const TPropInfo* FindProperty(const TClassInfo& cls, const String& name) {
  for (const TPropInfo* p : GetPropList(cls))
    if (strcasecmp(p->Name.c_str(), name.c_str()) == 0) return p;
  return nullptr;
}

// Looks up every class, property and method of the parsed form, checks every value's kind
// and every name, and creates nothing.
class TFormPlanner {
 public:
  explicit TFormPlanner(TComponent& root)
      : FRoot(root), FModule(dynamic_cast<TDataModule*>(&root)) {}

  TPlannedObject PlanRoot(const TFormObject& form) {
    CheckRootClass(form);
    TPlannedObject plan;
    plan.Class = &FRoot.ClassType();
    plan.Name = form.Name;
    plan.At = form.At;
    plan.NameAt = form.NameAt;
    FRootLabel = form.Name.empty() ? Label(FRoot) : form.Name;
    PlanValues(form, plan);
    PlanChildren(form, plan, &FRoot);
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

  void PlanChildren(const TFormObject& form, TPlannedObject& plan, const TComponent* owner) {
    std::set<String, TextLess> seen;  // names compare without case
    for (const TFormObject& child : form.Children) {
      if (!child.Name.empty()) {
        bool taken = !seen.insert(child.Name).second ||
                     (owner != nullptr && owner->FindComponent(child.Name) != nullptr);
        if (taken)
          FailAt(child.NameAt, "a component named " + child.Name + " already exists in " +
                                   (form.Name.empty() ? form.ClassName : form.Name));
      }
      plan.Children.push_back(PlanChild(child));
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
    PlanChildren(form, plan, nullptr);
    return plan;
  }

  void PlanValues(const TFormObject& form, TPlannedObject& plan) {
    for (const TFormProperty& stored : form.Properties) {
      const TPropInfo* prop = FindProperty(*plan.Class, stored.Name);
      if (prop == nullptr)
        FailAt(stored.At, plan.Class->ClassName + " has no property " + stored.Name);
      plan.Values.push_back({prop, Convert(*prop, stored.Value), stored.Value.At});
    }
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
};

// Creates and fills the planned objects; undoes everything it did when any step throws.
class TFormBuilder {
 public:
  TFormBuilder(TComponent& root, std::vector<TRefusedValue>* refused)
      : FRoot(root), FOldName(root.Name()), FRefused(refused) {}

  void Build(const TPlannedObject& plan) {
    try {
      if (!plan.Name.empty()) Step(plan.NameAt, [&] { FRoot.SetName(plan.Name); });
      Apply(FRoot, plan);
      for (const TPlannedObject& child : plan.Children) Create(child, FRoot);
      Step(plan.At, [&] { FRoot.Loaded(); });
      for (const TCreated& created : FLoaded)
        Step(created.At, [&] { created.Component->Loaded(); });
    } catch (...) {
      Undo();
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

  void Apply(TComponent& c, const TPlannedObject& plan) {
    for (const TPlannedValue& v : plan.Values)
      Step(v.At, [&] {
        TSetResult result = v.Prop->Set(c, v.Value);
        if (!result.Taken && FRefused != nullptr)
          FRefused->push_back({c.Name(), v.Prop, v.At.Line, std::move(result)});
      });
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
    FLoaded.push_back({c, plan.At});
    if (!plan.Name.empty()) Step(plan.NameAt, [&] { c->SetName(plan.Name); });
    Apply(*c, plan);
    for (const TPlannedObject& child : plan.Children) Create(child, *c);
  }

  void Undo() noexcept {
    for (auto it = FTop.rbegin(); it != FTop.rend(); ++it) delete *it;
    FTop.clear();
    try {
      FRoot.SetName(FOldName);
    } catch (...) {
      // The old name was valid before; nothing read can have taken it from the root's owner.
    }
  }

  TComponent& FRoot;
  String FOldName;
  std::vector<TRefusedValue>* FRefused;
  std::vector<TComponent*> FTop;
  struct TCreated {
    TComponent* Component;
    TFormPlace At;
  };
  std::vector<TCreated> FLoaded;  // in the order created
};

// Plans and builds `form` into `root`. A data module writes its form back under the root class
// that it was read with.
void BuildForm(const TFormObject& form, TComponent& root, std::vector<TRefusedValue>* refused) {
  TPlannedObject plan = TFormPlanner(root).PlanRoot(form);
  if (refused != nullptr) refused->clear();
  TFormBuilder(root, refused).Build(plan);
  if (auto* m = dynamic_cast<TDataModule*>(&root)) m->SetFormClassName(form.ClassName);
}

}  // namespace

void ReadForm(const String& text, TComponent& root, std::vector<TRefusedValue>* refused) {
  BuildForm(ParseForm(text), root, refused);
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
  BuildForm(form, *root, nullptr);
  return root;
}

namespace {

// The file's text, refused unread beyond one byte past the limit, whatever the file is.
String ReadFormText(const std::string& path) {
  auto fail = [&](int error) {
    throw Exception("Cannot read form file " + FormQuoteShort(path, 200) + ": " +
                    std::strerror(error));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  String text;
  char buffer[65536];
  int error = 0;
  while (text.size() <= kMaxFormBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) fail(error);
  if (text.size() > kMaxFormBytes)
    throw Exception("Form file " + FormQuoteShort(path, 200) + " is over the limit of " +
                    std::to_string(kMaxFormBytes) + " bytes");
  return text;
}

}  // namespace

std::unique_ptr<TDataModule> LoadFormFile(const std::string& path) {
  return LoadForm(ReadFormText(path));
}

void ReadFormFile(const std::string& path, TComponent& root) {
  ReadForm(ReadFormText(path), root);
}

}  // namespace skylark
