// designer palette PACKAGE [--glyph CLASS FILE.bmp]
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <skylark/core/TypeInfo.h>
#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"

namespace designer {
namespace {

struct PaletteOptions {
  std::string Package;
  // CLI11 fills this with exactly two values when --glyph is given, because of expected(2) below,
  // and leaves it empty otherwise. A non-empty vector therefore has both [0] and [1].
  std::vector<std::string> Glyph;  // CLASS FILE
};

int Palette(const PaletteOptions& o) {
  DesignSession session(o.Package);
  const std::vector<PaletteEntry> palette = session.Palette();
  if (!o.Glyph.empty()) {
    const std::string &className = o.Glyph[0], &file = o.Glyph[1];
    for (const PaletteEntry& e : palette) {
      if (e.ClassName != className) continue;
      if (e.Glyph.empty())
        throw DesignError("The package has no glyph for " + skylark::ShownText(className));
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(e.Glyph.data(), static_cast<std::streamsize>(e.Glyph.size()));
      // Closing flushes what the stream still buffers, so a disk that fills up at the last moment
      // shows in the test below. Testing before the close could miss it.
      out.close();
      if (!out) throw DesignError("Cannot write the glyph to " + file);
      std::printf("Wrote the glyph of %s to %s (%zu bytes)\n", className.c_str(), file.c_str(),
                  e.Glyph.size());
      return 0;
    }
    throw DesignError("The palette has no class " + skylark::ShownText(className));
  }
  std::printf("Package:     %s\n", o.Package.c_str());
  std::printf("Description: %s\n", session.Description().c_str());
  std::printf("Version:     %s\n", session.Version().c_str());
  std::string page;
  for (const PaletteEntry& e : palette) {
    // A heading appears when the page differs from the entry before, so entries of one page share
    // a heading only when they are adjacent. Entries with an empty page at the start get none.
    if (e.Page != page) std::printf("Page %s\n", (page = e.Page).c_str());
    std::printf("  %s\n", e.ClassName.c_str());
  }
  return 0;
}

}  // namespace

void AddPaletteCommand(CLI::App& app, Command& chosen) {
  auto o = std::make_shared<PaletteOptions>();
  auto* cmd = app.add_subcommand(
      "palette", "load a package, run its Initialize and Register, list its palette");
  cmd->add_option("PACKAGE", o->Package, "the package (a shared library)")->required();
  cmd->add_option("--glyph", o->Glyph, "write the glyph of CLASS to FILE as a BMP file")
      ->expected(2)
      ->type_name("CLASS FILE");
  // Parsing only stores the job, and the caller runs it later. Both lambdas hold the shared
  // pointer, which keeps the options alive after this function returns.
  cmd->callback([o, &chosen] { chosen = [o] { return Palette(*o); }; });
}

}  // namespace designer
