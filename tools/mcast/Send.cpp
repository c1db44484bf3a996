// mcast send: text, a file, or each line of standard input, as datagrams to the group.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "tools/mcast/InputLines.h"
#include "tools/mcast/Sequence.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

// Holds references only, so the socket, the options and the stop must outlive it. The counters run
// on from one Datagram call to the next, so pace and numbering continue over the lines of standard
// input.
class TSender {
 public:
  TSender(TMulticastSocket& socket, const SendOptions& o, TStopWait& stop)
      : FSocket(socket), FOptions(o), FStop(stop) {}

  // A datagram that is too long or refused is counted and the loop goes on; only a stop ends it
  // early.
  void Datagram(const std::string& payload) {
    for (long r = 0; r < FOptions.Repeat && !FStop.Stopped(); ++r) {
      // Refused datagrams take up a slot too: at a rate of 10, with 2 sent and 1 refused, the next
      // is due 300 ms after FStart.
      if (FOptions.Rate) {
        // Paced from the start, so a slow moment does not lower the rate over the run.
        const auto at = FStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(
                                         static_cast<double>(FSent + FRefused) / *FOptions.Rate));
        FStop.Await(at, {});
        // The wait can end by a stop before the datagram is due, and then nothing more may leave.
        if (FStop.Stopped()) return;
      }
      // Numbered before the size check, since the prefix counts: 65505 bytes behind "#1 " make
      // 65508, one too many. A refused datagram keeps its number, so the receiver sees a gap
      // there.
      std::string bytes = FOptions.Seq ? WithSequence(++FNumber, payload) : payload;
      if (bytes.size() > static_cast<std::size_t>(TMulticastSocket::kMaxDatagram)) {
        // Neither counter has moved yet, hence the + 1; the refusal message further down prints
        // after FRefused was raised.
        std::fprintf(stderr, "datagram %ld not sent: %s; one datagram carries at most 65507\n",
                     FSent + FRefused + 1,
                     Counted(static_cast<long long>(bytes.size()), "byte").c_str());
        ++FRefused;
      } else {
        if (FSocket.Send(bytes.data(), static_cast<std::int32_t>(bytes.size()))) {
          ++FSent;
        } else {
          // Told once: a refusal tends to repeat for every datagram that follows.
          if (FRefused++ == 0)
            std::fprintf(stderr, "datagram %ld was refused%s\n", FSent + FRefused,
                         SendRefusal(FSocket).c_str());
        }
      }
    }
  }
  long Sent() const { return FSent; }
  long Refused() const { return FRefused; }

 private:
  TMulticastSocket& FSocket;
  const SendOptions& FOptions;
  TStopWait& FStop;
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  long FSent = 0, FRefused = 0;
  std::uint64_t FNumber = 0;
};

// Reads at most one byte past what a datagram carries, so that a device or a pipe without end
// cannot fill the memory.
std::string ReadFile(const std::string& path) {
  const std::string shown = Shown(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(kFailure, "cannot read " + shown + ": " + tools::Reason(errno));
  std::string bytes(static_cast<std::size_t>(TMulticastSocket::kMaxDatagram) + 1, '\0');
  std::size_t have = 0;
  int error = 0;
  // A pipe may hand over fewer bytes than asked for, so one read is not enough.
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside because fstat and close can overwrite errno before it is reported.
    if (n < 0) error = errno;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  struct stat about {};
  // Only a regular file has a size worth telling; for others the message gives the limit that was
  // passed.
  const bool regular = ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode);
  ::close(fd);
  if (error != 0) throw ToolError(kFailure, "cannot read " + shown + ": " + tools::Reason(error));
  if (have > static_cast<std::size_t>(TMulticastSocket::kMaxDatagram))
    throw ToolError(kFailure, shown + " has " +
                                  (regular ? Counted(about.st_size, "byte")
                                           : "more than " + std::to_string(have - 1) + " bytes") +
                                  "; one datagram carries at most 65507");
  bytes.resize(have);
  return bytes;
}

}  // namespace

int Send(const CommonOptions& common, const SendOptions& o, TStopWait& stop) {
  if (o.Repeat < 1) throw ToolError(kUsage, "--repeat must be at least 1");
  // Put as a negation so that NaN, which fails every comparison, is turned down as well.
  if (o.Rate && !(*o.Rate > 0 && std::isfinite(*o.Rate)))
    throw ToolError(kUsage, "--rate must be a number above 0");
  if (o.File && !o.Text.empty()) throw ToolError(kUsage, "give either --file or TEXT, not both");
  if (!o.File && o.Text.empty()) throw ToolError(kUsage, "nothing to send: give TEXT or --file");
  std::string text;
  for (const auto& word : o.Text) text += (text.empty() ? "" : " ") + word;
  // Read before the socket opens, so an unreadable or oversized file ends the command with nothing
  // sent.
  std::string file = o.File && *o.File != "-" ? ReadFile(*o.File) : "";

  auto socket = MakeSocket(common, false, true);
  Open(*socket);
  TSender sender(*socket, o, stop);
  if (o.File && *o.File == "-") {
    TInputLines input(STDIN_FILENO, stop);
    // With --repeat 3, a line goes out three times before the next one is read.
    for (std::string line; input.Next(line);) sender.Datagram(line);
  } else {
    sender.Datagram(o.File ? file : text);
  }
  socket->SetActived(false);
  std::printf("sent %s to %s, %ld refused\n", Counted(sender.Sent(), "datagram").c_str(),
              Describe(*socket).c_str(), sender.Refused());
  // A single refusal makes the exit code a failure, however many datagrams were sent.
  return sender.Refused() == 0 ? kOk : kFailure;
}

}  // namespace mcast
