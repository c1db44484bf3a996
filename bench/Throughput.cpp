// Receive throughput: every contender under the same senders, in alternating order.
#include <cmath>
#include <map>
#include <thread>

#include "bench/Suites.h"

namespace bench {
namespace {

// Runs each receiver under the same load of sender processes and prints its rate, loss and CPU
// cost as Markdown tables. The suites built on Measure share one shape: every round visits the
// contenders in the order given by Order, files each Run under the contender's own index, and
// hands the full set to the collectors, which form ratios inside that round. Medians are taken
// only when the rows are printed. GroupsSuite has a loop of its own because it needs many
// receivers open at once. Index positions tie runs, ratios, table rows and data-file columns
// together, so a contender list must not change while a suite is using it.
constexpr const char* kGroup = "239.255.77.1";
// The other suites that call Measure add 3, 5, 7 or 9 to this and use groups of their own, so a
// new suite needs an offset outside that set.
constexpr int kPort = 31611;  // below the ephemeral range

// Rate is datagrams per second, Loss a percentage and CpuNs nanoseconds per delivered datagram. A
// receiver that fails to open yields the all-zero value, which is why the ratio code tests its
// denominators.
struct Run {
  double Rate = 0, Loss = 0, CpuNs = 0;
  long Delivered = 0, Allocations = 0;
};

// One contender under `senders` processes sending `total` datagrams in all.
Run Measure(const Settings& s, const Contender& c, const Where& at, int senders, long total,
            std::size_t size, long intervalNs = 0, Senders::Way way = Senders::Way::Sendto) {
  // The receiver is opened before any sender starts and lives until the return, so it is still
  // reading while the last datagrams drain.
  auto receiver = c.Make(at);
  if (!receiver->Ok()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // into its wait
  // Integer division drops the remainder, so Loss is worked out from each * senders, not from
  // total: 400000 over 3 senders is 133333 each, and 399999 are expected.
  const long each = total / senders;
  // Both baselines are read after the receiver has opened and settled, which keeps its set-up cost
  // out of the figures.
  const double cpu0 = ProcessCpuSeconds();
  const long alloc0 = Allocations();
  Senders run({GroupAddress(at.Group, at.Port)}, senders, each, size, s.Cpus.Senders, intervalNs,
              way);
  // The time covers the sending only. Datagrams still queued in the receiver are then given time
  // to drain before they are counted, and that quiet period adds to the count and the CPU time but
  // not to the seconds.
  const double seconds = run.Wait();
  WaitQuiet(receiver->Delivered());
  Run r;
  r.Delivered = receiver->Delivered().load();
  r.Allocations = Allocations() - alloc0;
  // With 0.1 s of CPU for 200000 delivered datagrams this gives 500 ns. Nothing delivered gives 0,
  // which the ratio code treats as no figure.
  r.CpuNs = r.Delivered > 0 ? (ProcessCpuSeconds() - cpu0) * 1e9 / r.Delivered : 0;
  r.Rate = r.Delivered / seconds;
  r.Loss = 100.0 * (1.0 - static_cast<double>(r.Delivered) / static_cast<double>(each * senders));
  return r;
}

// The index of the contender with `key`, or of the first one.
std::size_t IndexOf(const std::vector<Contender>& contenders, const std::string& key) {
  for (std::size_t i = 0; i < contenders.size(); ++i)
    if (contenders[i].Key == key) return i;
  return 0;
}

// Per contender, each round's figures, with its rates as ratios to two contenders of the same
// round.
struct TRounds {
  // The outer index is the contender and the inner one follows the rounds. The ratio lists can be
  // shorter than the others, since a round whose base has no rate adds no ratio.
  std::vector<std::vector<double>> Rate, Loss, Cpu, ToFirst, ToSecond;
  explicit TRounds(std::size_t n) : Rate(n), Loss(n), Cpu(n), ToFirst(n), ToSecond(n) {}
  // Entries of runs must stand in contender order, whatever order they were measured in, and there
  // may be no more of them than the n given to the constructor.
  void Add(const std::vector<Run>& runs, std::size_t first, std::size_t second) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Rate[i].push_back(runs[i].Rate);
      Loss[i].push_back(runs[i].Loss);
      Cpu[i].push_back(runs[i].CpuNs);
      // Dividing within the round compares two runs made close together, so a slow spell of the
      // machine that hits the whole round largely cancels out. 300000/s against 200000/s in the
      // same round records 1.5.
      if (runs[first].Rate > 0) ToFirst[i].push_back(runs[i].Rate / runs[first].Rate);
      if (runs[second].Rate > 0) ToSecond[i].push_back(runs[i].Rate / runs[second].Rate);
    }
  }
  // The table row of contender `i`: rate, loss, CPU and the ratios (the second when `both`).
  void Row(FILE* out, const std::string& name, std::size_t i, bool both = true) const {
    std::fprintf(out, "| %s | %s | %s | %s | %s |", name.c_str(),
                 Cell(Summarise(Rate[i]), "%.0f").c_str(), Cell(Summarise(Loss[i]), "%.1f").c_str(),
                 Cell(Summarise(Cpu[i]), "%.0f").c_str(),
                 Cell(Summarise(ToFirst[i]), "%.2f").c_str());
    // The caller's table header has to match: six columns with the second ratio, five without it.
    if (both) std::fprintf(out, " %s |", Cell(Summarise(ToSecond[i]), "%.2f").c_str());
    std::fprintf(out, "\n");
  }
};

// Each contender's CPU per datagram as ratios, taken inside each round, to those of the raw and
// library receivers that the component must match: a table after each throughput table.
class TCpuRatios {
 public:
  // Only a reference to the contenders is kept, so the list must outlive this object and keep its
  // order.
  explicit TCpuRatios(const std::vector<Contender>& contenders) : FContenders(contenders) {
    // The order of these keys sets the order of the columns, and a key that no contender has
    // simply gets no column.
    for (const char* key : {"recvmmsg", "uring", "libuv", "libuvmmsg"})
      for (std::size_t i = 0; i < contenders.size(); ++i)
        if (contenders[i].Key == key) FBases.push_back(i);
    // This has to follow the search above, because the inner size is the number of bases found.
    FRatios.assign(contenders.size(), std::vector<std::vector<double>>(FBases.size()));
  }
  void Add(const std::vector<Run>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i)
      for (std::size_t b = 0; b < FBases.size(); ++b)
        if (runs[FBases[b]].CpuNs > 0 && runs[i].CpuNs > 0)
          FRatios[i][b].push_back(runs[i].CpuNs / runs[FBases[b]].CpuNs);
  }
  void Print(FILE* out) const {
    std::fprintf(out, "\nReceiver CPU per datagram as a ratio, in each round, to\n\n| contender |");
    for (std::size_t b : FBases) std::fprintf(out, " %s |", FContenders[b].Name.c_str());
    std::fprintf(out, "\n|---|");
    for (std::size_t b = 0; b < FBases.size(); ++b) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (std::size_t i = 0; i < FContenders.size(); ++i) {
      // Finding the text at position 0 is a prefix test, so every component variant gets a row.
      // The other contenders appear only as columns, if they are bases.
      if (FContenders[i].Key.rfind("component", 0) != 0) continue;
      std::fprintf(out, "| %s |", FContenders[i].Name.c_str());
      for (std::size_t b = 0; b < FBases.size(); ++b)
        std::fprintf(out, " %s |", Cell(Summarise(FRatios[i][b]), "%.2f").c_str());
      std::fprintf(out, "\n");
    }
  }

 private:
  const std::vector<Contender>& FContenders;
  std::vector<std::size_t> FBases;
  // Indexed by contender, then by position in FBases, then by recorded round.
  std::vector<std::vector<std::vector<double>>> FRatios;
};

// The order of round `round`: rotated by the round, reversed every other round.
std::vector<std::size_t> Order(std::size_t n, int round) {
  // Each index appears exactly once, so every slot of runs gets filled. For n = 4, round 0 gives 0
  // 1 2 3, round 1 rotates to 1 2 3 0 and reverses to 0 3 2 1, and round 2 gives 2 3 0 1.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) order.push_back((i + static_cast<std::size_t>(round)) % n);
  if (round % 2) std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

void ThroughputSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const Where at{kGroup, kPort};
  long allocations = 0, delivered = 0;
  const std::size_t baseline = IndexOf(contenders, "recvmmsg");
  const std::size_t recvfrom = IndexOf(contenders, "recvfrom");
  for (int sizeValue : s.Sizes) {
    const auto size = static_cast<std::size_t>(sizeValue);
    // The total is for all senders together, so more senders mean fewer datagrams each. At scale
    // 0.5, 1400-byte datagrams give 100000 in all, which is 25000 each for 4 senders.
    const long total = std::lround((size <= 64 ? 400000 : size <= 1400 ? 200000 : 40000) * s.Scale);
    // rows: senders; per contender the medians, for the charts
    std::map<int, std::vector<Spread>> rates, cpus;
    for (int senders : s.SenderCounts) {
      const std::size_t n = contenders.size();
      TRounds rounds(n);
      TCpuRatios cpuRatios(contenders);
      for (int round = 0; round < s.Rounds; ++round) {
        std::vector<Run> runs(n);
        for (std::size_t i : Order(n, round)) {
          // Stored by contender index, not by turn, because the collectors look the baselines up
          // by index.
          runs[i] = Measure(s, contenders[i], at, senders, total, size);
          if (contenders[i].Key.rfind("component", 0) == 0) {
            allocations += runs[i].Allocations;
            delivered += runs[i].Delivered;
          }
        }
        rounds.Add(runs, baseline, recvfrom);
        cpuRatios.Add(runs);
      }
      std::fprintf(out,
                   "\n%zu-byte datagrams, %d sender%s, %ld datagrams per round, median of %d "
                   "rounds (lowest–highest)\n\n",
                   size, senders, senders > 1 ? "s" : "", total, s.Rounds);
      std::fprintf(out,
                   "| contender | delivered/s | loss %% | receiver CPU ns/datagram | ratio to raw "
                   "recvmmsg | ratio to raw recvfrom |\n|---|---|---|---|---|---|\n");
      for (std::size_t i = 0; i < n; ++i) {
        rounds.Row(out, contenders[i].Name, i);
        // Pushed in contender order, which is the only thing that links a data-file column to its
        // contender.
        rates[senders].push_back(Summarise(rounds.Rate[i]));
        cpus[senders].push_back(Summarise(rounds.Cpu[i]));
      }
      cpuRatios.Print(out);
      std::fflush(out);
    }
    // Each line holds the sender count and then three fields per contender, so contender 0 fills
    // fields 2 to 4 and contender 1 fields 5 to 7. The map keeps the lines in ascending sender
    // count.
    for (auto [name, table] : {std::pair{"rate", &rates}, std::pair{"cpu", &cpus}}) {
      std::string path = s.Dir + "/" + name + "-" + std::to_string(size) + ".dat";
      FILE* f = std::fopen(path.c_str(), "w");
      // A data file that cannot be opened is skipped, and the tables already printed are not
      // affected.
      if (f == nullptr) continue;
      std::fprintf(f, "# senders, then per contender: median lowest highest\n");
      for (const auto& [senders, row] : *table) {
        std::fprintf(f, "%d", senders);
        for (const Spread& v : row) std::fprintf(f, " %.1f %.1f %.1f", v.Median, v.Min, v.Max);
        std::fprintf(f, "\n");
      }
      std::fclose(f);
    }
  }
  std::fprintf(out,
               "\nAllocations on receiving threads during the component's rounds: %ld for %ld "
               "datagrams (%.6f per datagram)\n",
               allocations, delivered, delivered > 0 ? double(allocations) / delivered : 0.0);
}

void MmsgSendersSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const Where at{"239.255.77.5", kPort + 5};
  // At scale 1 each of the 8 senders has 200000 datagrams to send, which is 3125 calls of 64.
  const long total = std::lround(1600000 * s.Scale);
  constexpr int kSenders = 8;
  std::vector<Contender> picked;
  for (const auto& c : contenders)
    if (c.Key.rfind("component", 0) == 0 || c.Key == "recvmmsg" || c.Key == "uring" ||
        c.Key == "libuvmmsg")
      picked.push_back(c);
  const std::size_t n = picked.size();
  TRounds rounds(n);
  TCpuRatios cpuRatios(picked);
  for (int round = 0; round < s.Rounds; ++round) {
    std::vector<Run> runs(n);
    for (std::size_t i : Order(n, round))
      runs[i] = Measure(s, picked[i], at, kSenders, total, 64, 0, Senders::Way::Sendmmsg);
    // The indexes are looked up in picked, not in contenders, because runs follows the filtered
    // list.
    rounds.Add(runs, IndexOf(picked, "recvmmsg"), IndexOf(picked, "uring"));
    cpuRatios.Add(runs);
  }
  std::fprintf(out,
               "\n%d senders, each a sendmmsg of 64 datagrams of 64 bytes a call (the receiver is "
               "the limit), %ld datagrams per round, median of %d rounds (lowest–highest)\n\n"
               "| receiver | delivered/s | loss %% | receiver CPU ns/datagram | ratio to raw "
               "recvmmsg | ratio to raw io_uring |\n|---|---|---|---|---|---|\n",
               kSenders, total, s.Rounds);
  for (std::size_t i = 0; i < n; ++i) rounds.Row(out, picked[i].Name, i);
  cpuRatios.Print(out);
  std::fflush(out);
}

void LightLoadSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const Where at{"239.255.77.4", kPort + 3};
  const long count = std::lround(10000 * s.Scale);
  // The interval is in nanoseconds: 10000 datagrams at 50000 ns apart keep a round going for about
  // half a second.
  constexpr long kInterval = 50000;  // 20,000 datagrams a second, each one alone
  const std::size_t n = contenders.size();
  const std::size_t recvfrom = IndexOf(contenders, "recvfrom");
  // TRounds is not used here because its ratios compare rates, and a paced sender fixes the rate.
  // The ratio that matters is that of CPU cost.
  std::vector<std::vector<double>> cpu(n), loss(n), ratio(n);
  for (int round = 0; round < s.Rounds; ++round) {
    std::vector<Run> runs(n);
    for (std::size_t i : Order(n, round))
      runs[i] = Measure(s, contenders[i], at, 1, count, 64, kInterval);
    for (std::size_t i = 0; i < n; ++i) {
      cpu[i].push_back(runs[i].CpuNs);
      loss[i].push_back(runs[i].Loss);
      if (runs[recvfrom].CpuNs > 0) ratio[i].push_back(runs[i].CpuNs / runs[recvfrom].CpuNs);
    }
  }
  std::fprintf(out,
               "\nLight load: one sender, one 64-byte datagram every 50 µs (%ld per round), median "
               "of %d rounds (lowest–highest)\n\n| contender | receiver CPU ns/datagram | ratio to "
               "raw recvfrom | loss %% |\n|---|---|---|---|\n",
               count, s.Rounds);
  for (std::size_t i = 0; i < n; ++i)
    std::fprintf(out, "| %s | %s | %s | %s |\n", contenders[i].Name.c_str(),
                 Cell(Summarise(cpu[i]), "%.0f").c_str(), Cell(Summarise(ratio[i]), "%.2f").c_str(),
                 Cell(Summarise(loss[i]), "%.1f").c_str());
  std::fflush(out);
}

void CoalescingSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const Where at{"239.255.77.7", kPort + 7};
  const long total = std::lround(4000000 * s.Scale);
  // The receivers compared: the component, raw UDP_GRO and raw recvmmsg without coalescing.
  std::vector<Contender> picked;
  // The outer loop runs over the keys, so the rows follow this order. The match is exact, so other
  // component variants stay out.
  for (const char* key : {"component", "gro", "recvmmsg"})
    for (const auto& c : contenders)
      if (c.Key == key) picked.push_back(c);
  const std::size_t n = picked.size();
  const std::size_t gro = IndexOf(picked, "gro"), mmsg = IndexOf(picked, "recvmmsg");
  const std::pair<const char*, Senders::Way> ways[] = {
      {"component batch Send (64 × 64 B)", Senders::Way::ComponentBatch},
      {"raw UDP_SEGMENT (64 × 64 B)", Senders::Way::Segmented},
  };
  for (const auto& [wayName, way] : ways) {
    for (int senders : s.SenderCounts) {
      // A fresh collector for each pair of sending way and sender count keeps one table's rounds
      // out of the next.
      TRounds rounds(n);
      for (int round = 0; round < s.Rounds; ++round) {
        std::vector<Run> runs(n);
        for (std::size_t i : Order(n, round))
          runs[i] = Measure(s, picked[i], at, senders, total, 64, 0, way);
        rounds.Add(runs, gro, mmsg);
      }
      std::fprintf(out,
                   "\nCoalescing: %d sender%s, each a %s, %ld datagrams per round, median of %d "
                   "rounds (lowest–highest)\n\n| receiver | delivered/s | loss %% | receiver CPU "
                   "ns/datagram | ratio to raw UDP_GRO | ratio to raw recvmmsg |\n"
                   "|---|---|---|---|---|---|\n",
                   senders, senders > 1 ? "s" : "", wayName, total, s.Rounds);
      for (std::size_t i = 0; i < n; ++i) rounds.Row(out, picked[i].Name, i);
      std::fflush(out);
    }
  }
}

void PlacementSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out) {
  const Where at{"239.255.77.9", kPort + 9};
  const long total = std::lround(40000 * s.Scale);
  std::vector<Contender> picked;
  // recvfrom has to stay first, since the ratios below use index 0 as their base.
  for (const char* key : {"recvfrom", "component"})
    for (const auto& c : contenders)
      if (c.Key == key) picked.push_back(c);
  // A negative offset stands for slots from a plain new char[]; the others are byte offsets from
  // the start of a page. The lambda captures the offset by value because it is called long after
  // this loop has ended.
  for (long offset : {-1L, 0L, 8L, 16L, 24L, 32L, 64L, 2048L, 2064L})
    picked.push_back({offset < 0 ? std::string("raw recvmmsg, slots from new char[]")
                                 : "raw recvmmsg, slots at page + " + std::to_string(offset),
                      "placed", [offset](const Where& w) { return MakeRawPlaced(w, offset); }});
  const std::size_t n = picked.size();
  TRounds rounds(n);
  for (int round = 0; round < s.Rounds; ++round) {
    std::vector<Run> runs(n);
    for (std::size_t i : Order(n, round)) runs[i] = Measure(s, picked[i], at, 4, total, 60000);
    // Both bases are the raw recvfrom row, and the second ratio is never printed because Row is
    // called with both set to false.
    rounds.Add(runs, 0, 0);
  }
  std::fprintf(out,
               "\nSlot placement: 4 senders, 60,000-byte datagrams, %ld per round, median of %d "
               "rounds (lowest–highest)\n\n| receiver | delivered/s | loss %% | receiver CPU "
               "ns/datagram | ratio to raw recvfrom |\n|---|---|---|---|---|\n",
               total, s.Rounds);
  for (std::size_t i = 0; i < n; ++i) rounds.Row(out, picked[i].Name, i, false);
  std::fflush(out);
}

void GroupsSuite(const Settings& s, FILE* out) {
  std::fprintf(out,
               "\nMany groups: 4 senders spread 400,000 64-byte datagrams over the groups (every "
               "receiver reads with a thread of its own); total "
               "delivered/s and loss, median of %d rounds (lowest–highest)\n\n| groups | ports | "
               "components | raw recvfrom bound to its group | ratio | components' loss %% | raw "
               "loss %% |\n|---|---|---|---|---|---|---|\n",
               s.Rounds);
  const long total = std::lround(400000 * s.Scale);
  for (int groups : {1, 4, 16, 64}) {
    for (bool onePort : {true, false}) {
      std::vector<Where> where;
      std::vector<sockaddr_in> targets;
      // Group g gets the address ending in g + 1. With separate ports, 64 groups take 31700 to
      // 31763.
      for (int g = 0; g < groups; ++g) {
        where.push_back({"239.255.78." + std::to_string(g + 1), onePort ? 31700 : 31700 + g, true});
        targets.push_back(GroupAddress(where.back().Group, where.back().Port));
      }
      std::vector<double> comp, raw, ratio, compLoss, rawLoss;
      for (int round = 0; round < s.Rounds; ++round) {
        double rates[2] = {0, 0};
        double losses[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
          // The component goes first in even rounds and the raw receivers in odd ones, so neither
          // side always has the same turn.
          const bool component = (round + turn) % 2 == 0;
          // Local to the turn, so one side's receivers are destroyed before the other side opens
          // on the same groups and ports.
          std::vector<std::unique_ptr<Receiver>> receivers;
          for (const Where& w : where)
            receivers.push_back(component ? MakeComponent(w, kReceiveBuffer) : MakeRawRecvfrom(w));
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          Senders run(targets, 4, total / 4, 64, s.Cpus.Senders);
          const double seconds = run.Wait();
          long delivered = 0;
          for (auto& r : receivers) {
            // The wait is made for each receiver in turn, so its length counts up to 64 times in a
            // turn.
            WaitQuiet(r->Delivered(), std::chrono::milliseconds(50));
            delivered += r->Delivered().load();
          }
          // Slot 0 is always the component and slot 1 the raw receivers, whichever ran first.
          rates[component ? 0 : 1] = delivered / seconds;
          losses[component ? 0 : 1] =
              100.0 * (1.0 - static_cast<double>(delivered) / static_cast<double>(total / 4 * 4));
        }
        comp.push_back(rates[0]);
        raw.push_back(rates[1]);
        ratio.push_back(rates[0] / rates[1]);
        compLoss.push_back(losses[0]);
        rawLoss.push_back(losses[1]);
      }
      std::fprintf(out, "| %d | %s | %s | %s | %s | %s | %s |\n", groups,
                   onePort ? "one" : "one each", Cell(Summarise(comp), "%.0f").c_str(),
                   Cell(Summarise(raw), "%.0f").c_str(), Cell(Summarise(ratio), "%.2f").c_str(),
                   Cell(Summarise(compLoss), "%.2f").c_str(),
                   Cell(Summarise(rawLoss), "%.2f").c_str());
      std::fflush(out);
    }
  }
}

}  // namespace bench
