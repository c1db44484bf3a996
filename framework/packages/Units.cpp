/*
 * Gives three units their table entries; the tag types, never defined, exist only to select a
 * separate counter each.
 */
#include <skylark/packages/Units.h>

namespace skylark {
namespace {

struct System;
struct TypInfo;
struct Classes;

}  // namespace

TUnitEntry SystemUnit() {
  return TCountingUnit<System>::Entry("System");
}

TUnitEntry TypInfoUnit() {
  return TCountingUnit<TypInfo>::Entry("TypInfo");
}

TUnitEntry ClassesUnit() {
  return TCountingUnit<Classes>::Entry("Classes");
}

}  // namespace skylark
