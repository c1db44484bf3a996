// Tables of forms that the reader refuses, each row a test of its own: the form's text, the
// message it must raise, and a description that names the test.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include <skylark/core/String.h>
#include "tests/framework/FormProbe.h"

namespace skylark::test {

struct RefusedForm {
  const char* What;
  String Text;
  String Message;
  friend void PrintTo(const RefusedForm& r, std::ostream* os) { *os << r.What; }
};

// A suite over such a table, with the probe classes registered.
class RefusedForms : public testing::TestWithParam<RefusedForm> {
 protected:
  void SetUp() override { RegisterProbeClasses(); }
};

// The test's name: its row's description, with '_' for whatever is not a letter or a digit.
inline String RefusedFormName(const testing::TestParamInfo<RefusedForm>& info) {
  String name;
  for (const char* c = info.param.What; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

}  // namespace skylark::test
