#include "tools/mcast/PingTally.h"

namespace mcast {

std::uint64_t TPingTally::CountProbe() {
  FAnswers.push_back(0);
  return FAnswers.size();
}

std::optional<TPingTally::TReply> TPingTally::Reply(const std::string& identity,
                                                    const std::string& from, std::uint64_t seq,
                                                    double ms) {
  if (seq < 1 || seq > FAnswers.size()) return std::nullopt;
  auto [it, first] = FResponders.try_emplace(identity);
  TReplies& r = it->second;
  if (first) {
    r.From = from;
    FOrder.push_back(identity);
  }
  if (r.Seen.size() <= seq) r.Seen.resize(FAnswers.size() + 1);
  if (r.Seen[seq]) {
    ++r.Duplicates;
    return TReply{true, false};
  }
  r.Seen[seq] = true;
  if (r.FirstSeq == 0 || seq < r.FirstSeq) r.FirstSeq = seq;
  r.Times.push_back(ms);
  ++FReceived;
  return TReply{false, FAnswers[seq - 1]++ == 0};
}

std::uint32_t TPingTally::Answers(std::uint64_t seq) const {
  return seq >= 1 && seq <= FAnswers.size() ? FAnswers[seq - 1] : 0;
}

std::vector<TPingTally::TResponder> TPingTally::ByResponder() const {
  std::vector<TResponder> out;
  for (const std::string& identity : FOrder) {
    const TReplies& r = FResponders.at(identity);
    out.push_back({identity, r.From, static_cast<long long>(r.Times.size()), r.Duplicates,
                   Summarize(r.Times), r.FirstSeq,
                   Sent() - static_cast<long long>(r.FirstSeq) + 1});
  }
  return out;
}

long long TPingTally::Counted() const {
  long long n = 0;
  for (const auto& [identity, r] : FResponders)
    n += Sent() - static_cast<long long>(r.FirstSeq) + 1;
  return n;
}

long long TPingTally::Duplicates() const {
  long long n = 0;
  for (const auto& [identity, r] : FResponders) n += r.Duplicates;
  return n;
}

std::optional<RoundTrips> TPingTally::Times() const {
  std::vector<double> all;
  for (const std::string& identity : FOrder) {
    const auto& times = FResponders.at(identity).Times;
    all.insert(all.end(), times.begin(), times.end());
  }
  return Summarize(all);
}

}  // namespace mcast
