// mcast send: text, a file, or each line of standard input, as datagrams to the group; or, in
// its load mode, datagrams of one size with sequence numbers at a set rate for a set time.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "tools/mcast/InputLines.h"
#include "tools/mcast/Pacer.h"
#include "tools/mcast/Sequence.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
constexpr long kDefaultLoadSize = 1400;  // with its headers, within an Ethernet frame
constexpr double kDefaultDuration = 10;

class TSender {
 public:
  TSender(TGroupSocket& socket, const SendOptions& o, std::optional<double> rate, TStopWait& stop)
      : FSocket(socket), FOptions(o), FStop(stop), FRate(rate) {
    if (!rate) return;
    // A paced wait ends up to the thread's timer slack (50 µs by default) late; at a thousand
    // datagrams a second that is a twentieth of a gap.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  // Waits for the next datagram's time; false when the run stops first, or when that time is
  // at or after `end`.
  bool Pace(std::optional<Clock::time_point> end = std::nullopt) {
    if (FStop.Stopped()) return false;
    if (!FRate) return !end || Clock::now() < *end;
    // The schedule starts with the first datagram, which goes at once.
    if (!FPacer) FPacer.emplace(*FRate, Clock::now());
    const auto at = FLastSent ? FPacer->Next(*FLastSent) : FPacer->First();
    if (end && at >= *end) return false;
    FStop.Await(at, {});
    if (FStop.Stopped()) return false;
    FLastSent = Clock::now();
    return true;
  }

  void Datagram(const std::string& payload) {
    for (long r = 0; r < FOptions.Repeat && Pace(); ++r) {
      std::string bytes = FOptions.Seq ? WithSequence(++FNumber, payload) : payload;
      if (bytes.size() > static_cast<std::size_t>(FSocket.MaxDatagram())) {
        std::fprintf(stderr, "datagram %ld not sent: %s; one datagram carries at most %d\n",
                     FSent + FRefused + 1,
                     Counted(static_cast<long long>(bytes.size()), "byte").c_str(),
                     FSocket.MaxDatagram());
        ++FRefused;
      } else {
        Go(bytes);
      }
    }
  }

  // The load mode: until `seconds` have passed since the start.
  void Load(std::size_t size, double seconds) {
    const std::string run = NewRun();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (Pace(end)) Go(LoadPayload(++FNumber, run, size));
  }

  void Go(const std::string& bytes) {
    if (FSocket.Send(bytes.data(), static_cast<std::int32_t>(bytes.size()))) {
      ++FSent;
      FBytes += static_cast<long long>(bytes.size());
    } else if (FRefused++ == 0) {
      // Told once: a refusal tends to repeat for every datagram that follows.
      std::fprintf(stderr, "datagram %ld was refused%s\n", FSent + FRefused,
                   SendRefusal(FSocket).c_str());
    }
  }

  long Sent() const { return FSent; }
  long Refused() const { return FRefused; }
  long long Bytes() const { return FBytes; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - FStart).count(); }
  // "; 3 late slots skipped", or nothing when none was.
  std::string Skipped() const {
    if (!FPacer || FPacer->Skipped() == 0) return "";
    return "; " + Counted(static_cast<long long>(FPacer->Skipped()), "slot") +
           " skipped (the sends came late)";
  }

 private:
  TGroupSocket& FSocket;
  const SendOptions& FOptions;
  TStopWait& FStop;
  const std::optional<double> FRate;
  const Clock::time_point FStart = Clock::now();
  std::optional<TPacer> FPacer;
  std::optional<Clock::time_point> FLastSent;
  long FSent = 0, FRefused = 0;
  long long FBytes = 0;
  std::uint64_t FNumber = 0;
};

// Reads at most one byte past what a datagram carries (`most`), so that a device or a pipe
// without end cannot fill the memory.
std::string ReadFile(const std::string& path, std::int32_t most) {
  const std::string shown = Shown(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(kFailure, "cannot read " + shown + ": " + tools::Reason(errno));
  std::string bytes(static_cast<std::size_t>(most) + 1, '\0');
  std::size_t have = 0;
  int error = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  struct stat about {};
  const bool regular = ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode);
  ::close(fd);
  if (error != 0) throw ToolError(kFailure, "cannot read " + shown + ": " + tools::Reason(error));
  if (have > static_cast<std::size_t>(most))
    throw ToolError(kFailure, shown + " has " +
                                  (regular ? Counted(about.st_size, "byte")
                                           : "more than " + std::to_string(have - 1) + " bytes") +
                                  "; one datagram carries at most " + std::to_string(most));
  bytes.resize(have);
  return bytes;
}

bool Positive(double value) {
  return value > 0 && std::isfinite(value);
}

// The rate of the load mode, from --rate or --bitrate.
double LoadRate(const SendOptions& o, std::size_t size) {
  if (o.Rate && o.Bitrate) throw ToolError(kUsage, "give either --rate or --bitrate, not both");
  if (o.Rate) return *o.Rate;
  if (!o.Bitrate) throw ToolError(kUsage, "the load mode needs --rate or --bitrate");
  const auto bits = ParseBitrate(*o.Bitrate);
  if (!bits)
    throw ToolError(kUsage, "--bitrate " + Shown(*o.Bitrate) +
                                ": give bits per second above 0, with k, M or G for "
                                "thousands, millions, billions (800k, 10M)");
  return *bits / (8.0 * static_cast<double>(size));
}

}  // namespace

int Send(const CommonOptions& common, const SendOptions& o, TStopWait& stop) {
  const bool load = o.Size || o.Bitrate || o.Duration;
  const std::int32_t most =
      UsesIPv6(common) ? TMulticastSocket6::kMaxDatagram : TMulticastSocket::kMaxDatagram;
  if (o.Repeat < 1) throw ToolError(kUsage, "--repeat must be at least 1");
  if (o.Rate && !Positive(*o.Rate)) throw ToolError(kUsage, "--rate must be a number above 0");
  std::size_t size = 0;
  double rate = 0, seconds = 0;
  if (load) {
    if (o.File || !o.Text.empty())
      throw ToolError(kUsage,
                      "the load mode (--size, --bitrate, --duration) sends datagrams of "
                      "its own: give no TEXT or --file");
    if (o.Repeat != 1)
      throw ToolError(kUsage, "--repeat does not go with the load mode: --duration sets how long");
    const long given = o.Size.value_or(kDefaultLoadSize);
    if (given < static_cast<long>(kLoadHeader) || given > most)
      throw ToolError(kUsage, "--size must be " + std::to_string(kLoadHeader) + " to " +
                                  std::to_string(most) +
                                  " bytes (the sequence number's header takes " +
                                  std::to_string(kLoadHeader) + ")");
    size = static_cast<std::size_t>(given);
    rate = LoadRate(o, size);
    if (!Positive(rate)) throw ToolError(kUsage, "--rate must be a number above 0");
    seconds = o.Duration.value_or(kDefaultDuration);
    if (!Positive(seconds)) throw ToolError(kUsage, "--duration must be a number above 0");
  } else {
    if (o.File && !o.Text.empty()) throw ToolError(kUsage, "give either --file or TEXT, not both");
    if (!o.File && o.Text.empty())
      throw ToolError(kUsage, "nothing to send: give TEXT or --file, or --duration for a load");
  }
  std::string text;
  for (const auto& word : o.Text) text += (text.empty() ? "" : " ") + word;
  std::string file = o.File && *o.File != "-" ? ReadFile(*o.File, most) : "";

  auto socket = MakeSocket(common, false, true);
  Open(*socket);
  TSender sender(*socket, o, load ? std::optional<double>(rate) : o.Rate, stop);
  if (load) {
    sender.Load(size, seconds);
  } else if (o.File && *o.File == "-") {
    TInputLines input(STDIN_FILENO, stop);
    for (std::string line; input.Next(line);) sender.Datagram(line);
  } else {
    sender.Datagram(o.File ? file : text);
  }
  const double took = sender.Seconds();
  socket->SetActived(false);
  if (load) {
    char figures[128];
    std::snprintf(figures, sizeof figures, "%.0f datagrams/s, %.3f Mbit/s",
                  took > 0 ? static_cast<double>(sender.Sent()) / took : 0.0,
                  took > 0 ? static_cast<double>(sender.Bytes()) * 8 / took / 1e6 : 0.0);
    std::printf("sent %s of %zu bytes to %s in %.1f s: %s, %ld refused%s\n",
                Counted(sender.Sent(), "datagram").c_str(), size, Describe(*socket).c_str(), took,
                figures, sender.Refused(), sender.Skipped().c_str());
  } else {
    std::printf("sent %s to %s, %ld refused%s\n", Counted(sender.Sent(), "datagram").c_str(),
                Describe(*socket).c_str(), sender.Refused(), sender.Skipped().c_str());
  }
  return sender.Refused() == 0 ? kOk : kFailure;
}

}  // namespace mcast
