// Charts from the suite's data files, drawn by gnuplot from a script left beside them, so that
// anyone can redraw them with `gnuplot charts.gp` in that folder.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "bench/Suites.h"

namespace bench {
namespace {

// gnuplot's own colours repeat after eight lines, which gave the first contender (the
// component) and the ninth the same colour. The first is drawn black and thicker; the rest
// take ten colours that stay apart.
const char* Colour(std::size_t contender) {
  static constexpr const char* kOthers[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                            "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  if (contender == 0) return "#000000";
  return kOthers[(contender - 1) % std::size(kOthers)];
}

// Runs `gnuplot charts.gp` in `dir`, with no shell between, so that no character of the folder's
// name (it may come from --out) is read as shell text. 0 when gnuplot drew, ENOENT when it is not
// installed, another value when it could not start or failed.
int Gnuplot(const std::string& dir) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return EAGAIN;
  int error = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  char program[] = "gnuplot";
  char script[] = "charts.gp";
  char* argv[] = {program, script, nullptr};
  pid_t child = -1;
  if (error == 0) error = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return error;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return errno;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

}  // namespace

bool DrawCharts(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const std::string script = s.Dir + "/charts.gp";
  FILE* f = std::fopen(script.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "# Drawn by skylark_bench from rate-*.dat and cpu-*.dat in this folder.\n"
               "set terminal pngcairo size 900,560 font 'DejaVu Sans,10' noenhanced\n"
               "set key outside right top\nset grid\nset xtics (1, 2, 4, 8)\n"
               "set xlabel 'sender processes'\nset logscale x 2\nset xrange [0.8:10]\n");
  // Only the sizes that this run measured have data files.
  for (int sizeValue : s.Sizes) {
    const std::string sizeText = std::to_string(sizeValue);
    const char* size = sizeText.c_str();
    for (const char* kind : {"rate", "cpu"}) {
      const bool rate = std::string(kind) == "rate";
      std::fprintf(f, "set output '%s-%s.png'\n", kind, size);
      std::fprintf(f, "set title '%s, %s-byte datagrams (median, bars: lowest-highest)'\n",
                   rate ? "Delivered datagrams per second" : "Receiver CPU per datagram", size);
      std::fprintf(f, "set ylabel '%s'\nset yrange [0:*]\n",
                   rate ? "datagrams/s" : "ns per datagram");
      std::fprintf(f, "plot ");
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        const std::size_t col = 2 + 3 * i;
        std::fprintf(f,
                     "%s'%s-%s.dat' using 1:%zu:%zu:%zu with yerrorlines lw %d lc rgb '%s' "
                     "title '%s'",
                     i ? ", \\\n     " : "", kind, size, col, col + 1, col + 2, i == 0 ? 3 : 2,
                     Colour(i), contenders[i].Name.c_str());
      }
      std::fprintf(f, "\n");
    }
  }
  std::fclose(f);
  const int drawn = Gnuplot(s.Dir);
  if (drawn == ENOENT) {
    std::fprintf(out,
                 "\nCharts not drawn: gnuplot is not installed (gnuplot-nox); the script "
                 "is %s\n",
                 script.c_str());
    return false;
  }
  const bool ok = drawn == 0;
  std::string sizes;
  for (int size : s.Sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
  if (s.Sizes.size() > 1) sizes = "{" + sizes + "}";
  std::fprintf(out, "\nCharts %s: %s/{rate,cpu}-%s.png from %s\n",
               ok ? "drawn" : "NOT drawn (gnuplot failed)", s.Dir.c_str(), sizes.c_str(),
               script.c_str());
  return ok;
}

}  // namespace bench
