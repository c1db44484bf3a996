// Feeds any bytes to the form reader and to each property's codec. They must raise Exception
// or read the text, never crash, leak or hang; a form it reads writes back to a text that reads
// and writes again unchanged, a form it refuses leaves the root it was read into as it was, and
// a value a codec reads writes back to a text that reads as it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>
#include "tests/framework/FormProbe.h"

using namespace skylark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (test::RegisterProbeClasses(), true);
  (void)registered;
  const String text(reinterpret_cast<const char*>(data), size);
  try {
    test::TProbeModule root;
    ReadForm(text, root);
    const String written = WriteForm(root);
    test::TProbeModule again;
    ReadForm(written, again);
    if (WriteForm(again) != written) {
      std::fprintf(stderr, "a read form does not write back the same:\n%s", written.c_str());
      std::abort();
    }
  } catch (const Exception&) {
  }
  try {
    LoadForm(text);
  } catch (const Exception&) {
  }
  {
    test::TProbeModule root;
    root.SetName("Before");
    root.SetTag(5);
    (new test::TFormProbe(&root))->SetName("Kept");
    try {
      ReadForm(text, root);
    } catch (const Exception&) {
      if (root.Name() != "Before" || root.Tag() != 5 || root.ComponentCount() != 1) {
        std::fprintf(stderr, "a refused form changed the root it was read into\n");
        std::abort();
      }
    }
  }
  test::TProbeModule root;
  for (const TPropInfo* prop : GetPropList(test::TFormProbe::StaticClassType())) {
    try {
      const TPropValue value = prop->Parse(text, &root);
      if (prop->Parse(prop->Text(value, &root), &root) != value) {
        std::fprintf(stderr, "%s does not read back what it wrote\n", prop->Name.c_str());
        std::abort();
      }
    } catch (const Exception&) {
    }
  }
  return 0;
}
