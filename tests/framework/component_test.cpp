/*
 * Checks how components own, order and name each other, and how classes and properties are found
 * by name. A small probe component reports its destruction through a counter that the test lends
 * it, which makes ownership visible. The tests build trees by passing an owner to the constructor,
 * and the owner then deletes its children. The class registry is shared by the whole process, so
 * the test that registers the probe also removes it.
 */
#include <skylark/core/TComponent.h>

#include <gtest/gtest.h>

#include <vector>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>

namespace skylark {
namespace {

// Counts its destructions, so that a test sees who destroyed what.
class TProbe : public TComponent {
 public:
  // The counter belongs to the test and must outlive the component. A null pointer leaves the
  // destruction uncounted.
  explicit TProbe(TComponent* owner, int* destroyed = nullptr)
      : TComponent(owner), FDestroyed(destroyed) {}
  ~TProbe() override {
    if (FDestroyed) ++*FDestroyed;
  }
  static const TClassInfo& StaticClassType() {
    static const TClassInfo info{
        "TProbe", &TComponent::StaticClassType(), {}, [](TComponent* o) -> TComponent* {
          // Components created by name get no counter, since the registry passes nothing but the
          // owner.
          return new TProbe(o);
        }};
    return info;
  }
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  int* FDestroyed;
};

TEST(TComponent, OwnerDestroysWhatItOwnsAndAChildDestroyedFirstLeavesTheList) {
  int destroyed = 0;
  auto* owner = new TProbe(nullptr);
  auto* a = new TProbe(owner, &destroyed);
  auto* b = new TProbe(owner, &destroyed);
  auto* grandchild = new TProbe(b, &destroyed);
  ASSERT_EQ(owner->ComponentCount(), 2);
  // Children are listed in the order they were created.
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(grandchild->Owner(), b);

  // A child deleted directly must take itself off its owner's list, or the owner would delete it a
  // second time.
  delete a;
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), b);

  delete owner;  // b and, through b, the grandchild
  // One from a, then two from b and the grandchild. The owner was given no counter, so it does not
  // add to the three.
  EXPECT_EQ(destroyed, 3);
}

TEST(TComponent, SettingComponentIndexMovesAComponentAndKeepsTheOthersInOrder) {
  // The owner lives on the stack and deletes the four children when the test ends.
  TProbe owner(nullptr);
  std::vector<TProbe*> c;
  for (int i = 0; i < 4; ++i) c.push_back(new TProbe(&owner));
  auto order = [&] {
    std::vector<TComponent*> got;
    for (int i = 0; i < owner.ComponentCount(); ++i) got.push_back(owner.Components(i));
    return got;
  };
  struct Move {
    int From, To;
    std::vector<int> Then;  // indices into c
  };
  // Each row starts from the order 0 1 2 3.
  const Move moves[] = {{3, 0, {3, 0, 1, 2}}, {0, 3, {1, 2, 3, 0}},  {1, 2, {0, 2, 1, 3}},
                        {2, 2, {0, 1, 2, 3}}, {0, 99, {1, 2, 3, 0}}, {3, -5, {3, 0, 1, 2}}};
  for (const Move& m : moves) {
    // Going upwards restores the starting order, because putting a component at place i leaves
    // those already at 0 to i - 1 where they are.
    for (int i = 0; i < 4; ++i) c[static_cast<std::size_t>(i)]->SetComponentIndex(i);
    c[static_cast<std::size_t>(m.From)]->SetComponentIndex(m.To);
    std::vector<TComponent*> want;
    for (int i : m.Then) want.push_back(c[static_cast<std::size_t>(i)]);
    EXPECT_EQ(order(), want) << m.From << " to " << m.To;
    EXPECT_EQ(c[static_cast<std::size_t>(m.Then[0])]->ComponentIndex(), 0);
  }
  // A component without an owner is in no list, which -1 expresses.
  EXPECT_EQ(owner.ComponentIndex(), -1);
}

TEST(TComponent, NamesAreIdentifiersUniqueAmongTheOwnersComponents) {
  TProbe owner(nullptr);
  auto* a = new TProbe(&owner);
  auto* b = new TProbe(&owner);
  a->SetName("Socket1");
  EXPECT_EQ(owner.FindComponent("socket1"), a);
  try {
    // Names compare without regard to case, but the message quotes the name as it was given.
    b->SetName("SOCKET1");
    FAIL() << "duplicate name taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "A component named SOCKET1 already exists");
  }
  for (const char* bad : {"1abc", "a b", "a-b", " "})
    EXPECT_THROW(b->SetName(bad), Exception) << bad;
  b->SetName("_x9");
  EXPECT_EQ(b->Name(), "_x9");
  // An empty name is allowed and means the component has none.
  b->SetName("");
  EXPECT_EQ(b->Name(), "");

  // A name given up, by a rename or by the component's end, is free again; a rename that only
  // changes case keeps the component findable.
  a->SetName("Socket2");
  EXPECT_EQ(owner.FindComponent("socket1"), nullptr);
  b->SetName("Socket1");
  EXPECT_EQ(owner.FindComponent("SOCKET1"), b);
  delete b;
  EXPECT_EQ(owner.FindComponent("Socket1"), nullptr);
  // The check for duplicates must leave out the component itself, or this rename would collide
  // with its own old name.
  a->SetName("SOCKET2");
  EXPECT_EQ(owner.FindComponent("socket2"), a);
  auto* c = new TProbe(&owner);
  c->SetName("Socket1");
  EXPECT_EQ(owner.FindComponent("socket1"), c);
}

TEST(TComponent, ANameIsUniqueOverTheWholeFormTheRootIncluded) {
  TProbe root(nullptr);
  root.SetName("Main");
  auto* a = new TProbe(&root);
  a->SetName("A");
  auto* inner = new TProbe(a);
  inner->SetName("Inner");
  auto* b = new TProbe(&root);
  // Each taken name, in any case, from anywhere in the form: the root's, an owner's, a
  // component's below another one.
  const struct {
    TComponent* Renamed;
    const char* Name;
  } taken[] = {{a, "main"},  {inner, "MAIN"}, {&root, "a"}, {&root, "inner"},
               {b, "Inner"}, {inner, "a"},    {b, "A"}};
  for (const auto& t : taken) {
    const String before = t.Renamed->Name();
    EXPECT_THROW(t.Renamed->SetName(t.Name), Exception) << before << " -> " << t.Name;
    // A refused rename must leave the old name in place.
    EXPECT_EQ(t.Renamed->Name(), before);
  }
  EXPECT_EQ(root.FindInForm("INNER"), inner);
  EXPECT_EQ(inner->FindInForm("main"), &root);
  // The variable b has no name yet, so there is nothing to find.
  EXPECT_EQ(a->FindInForm("B"), nullptr);
  // Given up, a name is free anywhere in the form again; once its holder is destroyed too.
  inner->SetName("Deep");
  b->SetName("Inner");
  // Deleting a also destroys inner, which it owns, and that frees the name Deep for the next line.
  delete a;
  b->SetName("Deep");
  root.SetName("MAIN");  // only its case: still the root's own
  EXPECT_EQ(root.FindInForm("main"), &root);
}

TEST(ClassRegistry, CreatesByNameAndRefusesUnknownClasses) {
  RegisterClass(TProbe::StaticClassType());
  RegisterClass(TProbe::StaticClassType());  // again: no effect
  TProbe owner(nullptr);
  TComponent* made = CreateComponent("TProbe", &owner);
  // Compares addresses: a class is identified by its one info object, not by its name.
  EXPECT_EQ(&made->ClassType(), &TProbe::StaticClassType());
  EXPECT_EQ(owner.Components(0), made);
  EXPECT_TRUE(made->ClassType().InheritsFrom(TComponent::StaticClassType()));

  // The same name with a different info object is a conflict, unlike the repeated registration
  // above.
  static const TClassInfo impostor{"TProbe", nullptr, {}, nullptr};
  EXPECT_THROW(RegisterClass(impostor), Exception);
  try {
    CreateComponent("TNoSuchThing", nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Class TNoSuchThing not found");
  }
  // Takes the class out again, so that other tests in the process do not find it.
  UnRegisterClass(TProbe::StaticClassType());
  EXPECT_EQ(FindClass("TProbe"), nullptr);
}

TEST(TypeInfo, SettingAValueOfTheWrongKindNamesTheProperty) {
  TProbe c(nullptr);
  // The probe publishes no properties itself, so the lookup has to go on to the parent class to
  // find Tag.
  const TPropInfo* tag = GetPropInfo(c.ClassType(), "Tag");
  ASSERT_NE(tag, nullptr);
  tag->Set(c, std::int32_t{-7});
  EXPECT_EQ(c.Tag(), -7);
  try {
    // The value's kind is checked when the program runs, and the message gives the expected and
    // the actual type.
    tag->Set(c, String("x"));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Property Tag takes a value of type Integer, not String");
  }
}

}  // namespace
}  // namespace skylark
