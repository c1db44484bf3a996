// Sending to the group: one datagram a call, or a batch, whose runs of equal datagrams go as
// one segmented message each where the kernel and the device take that (docs/receive-engine.md,
// "Coalescing").
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "MulticastSocket/GroupEndpoint.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// What Send hands to the socket layer at all: a count that one datagram can carry, and bytes
// behind it. Empty when it may go, else why not.
String Unsendable(const void* buffer, std::int32_t count, std::int32_t most) {
  if (count < 0 || count > most)
    return "count " + std::to_string(count) + " is outside 0 to " + std::to_string(most);
  if (buffer == nullptr && count != 0) return "no buffer behind count " + std::to_string(count);
  return String();
}

// The same test without the reason: a batch asks it of every datagram.
bool Sendable(const TDatagram& d, std::int32_t most) {
  return d.Count >= 0 && d.Count <= most && (d.Buffer != nullptr || d.Count == 0);
}

// Why a Send cannot go at all.
void NotSending(bool canWrite, TLastError& error) {
  if (canWrite)
    error.Set("Send: the component is not open", TMulticastError::NotOpen);
  else
    error.Set("Send: CanWrite is False", TMulticastError::WriteDisabled);
}

// The kernel's limit of segments in one message (UDP_MAX_SEGMENTS, 64 before Linux 6.10).
constexpr std::size_t kMaxSegments = 64;
// What a batch hands to one sendmmsg call, all on the stack: a batch allocates nothing,
// whatever its length.
constexpr std::size_t kMessages = 64;
constexpr std::size_t kParts = 256;
// The kernel copies one part per call of its copy, which costs more for many small parts than
// the bytes themselves: a run of small datagrams goes as one contiguous part, gathered into
// this much room on the stack (docs/benchmarks.md, "Batch Send").
constexpr std::size_t kGatherBytes = 16 * 1024;

// memcpy for the small datagrams of a gathered run: 16 to 64 bytes as two fixed-size copies
// that overlap, which the compiler makes a few moves; a call of memcpy for each datagram took
// 3 % of a batch's time (docs/benchmarks.md, "Batch Send").
inline void CopySmall(char* to, const char* from, std::size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n > 32 && n <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else {
    std::memcpy(to, from, n);
  }
}

// One sendmmsg's worth of a batch: messages of one datagram each, and segmented ones that
// carry a run of datagrams of one size (the last may be shorter), each datagram its own part.
class TChunk {
 public:
  TChunk(const TDestination& to, std::int32_t most) : FTo(to), FMost(most) {}

  // Takes the datagrams from `first` on, as many as fit, up to the first that Send would
  // refuse (its reason in `refused`). Runs go segmented when their size is below
  // `segmentBelow`.
  void Fill(std::span<const TDatagram> datagrams, std::size_t first, std::int32_t segmentBelow,
            String& refused) {
    FCount = 0;
    FGathered = 0;
    std::size_t parts = 0;
    std::size_t i = first;
    while (i < datagrams.size() && FCount < kMessages && parts < kParts) {
      if (!Sendable(datagrams[i], FMost)) {
        refused = Unsendable(datagrams[i].Buffer, datagrams[i].Count, FMost);
        break;
      }
      const std::int32_t size = datagrams[i].Count;
      const TDatagram* const d = datagrams.data() + i;
      std::size_t run = 1;
      std::size_t bytes = static_cast<std::size_t>(size);
      // Whether each datagram's bytes follow the one before's in memory.
      bool contiguous = true;
      if (size > 0 && size < segmentBelow) {
        // As many as one message carries in segments, the parts left and the batch hold...
        const std::size_t most = std::min({kMaxSegments, kParts - parts, datagrams.size() - i});
        // ...of which equal ones as far as one datagram's room goes: a tight loop over locals,
        // since it runs for every datagram of a batch.
        const std::size_t equal = std::min(most, static_cast<std::size_t>(FMost / size));
        const char* const base = static_cast<const char*>(d[0].Buffer);
        while (run < equal && d[run].Count == size && d[run].Buffer != nullptr) {
          contiguous = contiguous && d[run].Buffer == base + bytes;
          bytes += static_cast<std::size_t>(size);
          ++run;
        }
        // Then one shorter (not empty: a segment has bytes) may end the run.
        if (run < most && d[run].Count > 0 && d[run].Count < size && d[run].Buffer != nullptr &&
            bytes + static_cast<std::size_t>(d[run].Count) <= static_cast<std::size_t>(FMost)) {
          contiguous = contiguous && d[run].Buffer == base + bytes;
          bytes += static_cast<std::size_t>(d[run].Count);
          ++run;
        }
      }
      Add(datagrams.subspan(i, run), run > 1 ? static_cast<std::uint16_t>(size) : 0, parts, bytes,
          contiguous);
      parts += run;
      i += run;
    }
  }

  unsigned Count() const { return FCount; }
  mmsghdr* Messages() { return FMessages; }
  // The datagrams that messages [from, from + n) carry.
  std::size_t Datagrams(unsigned from, unsigned n) const {
    std::size_t total = 0;
    for (unsigned m = from; m < from + n; ++m) total += FDatagrams[m];
    return total;
  }
  // The segment size of a message, 0 when it carries one datagram.
  std::uint16_t Segment(unsigned m) const { return FSegment[m]; }

 private:
  // A message of `run`, its `bytes` in all; `contiguous` when they lie one after another.
  void Add(std::span<const TDatagram> run, std::uint16_t segment, std::size_t firstPart,
           std::size_t bytes, bool contiguous) {
    const unsigned m = FCount++;
    msghdr& h = FMessages[m].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(FTo.Address());
    h.msg_namelen = FTo.Length;
    h.msg_iov = &FParts[firstPart];
    h.msg_iovlen = run.size();
    if (segment != 0 && contiguous) {
      FParts[firstPart] = {const_cast<void*>(run[0].Buffer), bytes};
      h.msg_iovlen = 1;
    } else if (segment != 0 && bytes <= kGatherBytes - FGathered) {
      char* at = FGather + FGathered;
      for (const TDatagram& d : run) {
        CopySmall(at, static_cast<const char*>(d.Buffer), static_cast<std::size_t>(d.Count));
        at += d.Count;
      }
      FParts[firstPart] = {FGather + FGathered, bytes};
      h.msg_iovlen = 1;
      FGathered += bytes;
    } else {
      for (std::size_t k = 0; k < run.size(); ++k)
        FParts[firstPart + k] = {const_cast<void*>(run[k].Buffer),
                                 static_cast<std::size_t>(run[k].Count)};
    }
    FMessages[m].msg_len = 0;
    FSegment[m] = segment;
    FDatagrams[m] = static_cast<std::uint32_t>(run.size());
    if (segment == 0) return;
    // The segment size travels as a control message: the kernel splits the message into
    // datagrams of that size, each with its own UDP and IP header.
    h.msg_control = FControls[m];
    h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }

  const TDestination& FTo;
  const std::int32_t FMost;
  mmsghdr FMessages[kMessages];
  iovec FParts[kParts];
  alignas(cmsghdr) char FControls[kMessages][CMSG_SPACE(sizeof(std::uint16_t))];
  std::uint16_t FSegment[kMessages];
  std::uint32_t FDatagrams[kMessages];
  unsigned FCount = 0;
  char FGather[kGatherBytes];
  std::size_t FGathered = 0;
};

// Below which size runs may go segmented on socket `s`. A kernel without UDP_SEGMENT (before
// Linux 4.18) would ignore the control message and send a whole run as one datagram, so the
// first batch of each open asks the kernel whether it knows the option.
std::int32_t SegmentLimit(sys::Socket s, std::atomic<std::int32_t>& below,
                          const std::int32_t unknown, std::int32_t most) {
  std::int32_t limit = below.load(std::memory_order_relaxed);
  if (limit != unknown) return limit;
  int size = 0;
  socklen_t length = sizeof size;
  limit = sys::getsockopt(s, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? most + 1 : 0;
  // Another thread's batch may have lowered it meanwhile: that stays.
  std::int32_t seen = unknown;
  if (!below.compare_exchange_strong(seen, limit, std::memory_order_relaxed)) return seen;
  return limit;
}

// Whether `error`, given for a message of `segment`-byte segments, says that the kernel or the
// device refuses segmentation; if so, lowers what may go segmented on the socket.
bool Refuses(int error, std::uint16_t segment, std::atomic<std::int32_t>& below) {
  if (error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP) {
    // No checksum offload on the device, or no segmentation at all: never again here.
    below.store(0, std::memory_order_relaxed);
    return true;
  }
  if (error == EINVAL || error == EMSGSIZE) {
    // Segments of this size do not fit the route (its MTU): smaller ones still may.
    std::int32_t limit = below.load(std::memory_order_relaxed);
    while (limit > segment &&
           !below.compare_exchange_weak(limit, segment, std::memory_order_relaxed)) {
    }
    return true;
  }
  return false;
}

// sendmmsg, or sendmsg for one message, which costs less than a sendmmsg of one: the messages
// sent, or -1 and errno.
int SendMessages(sys::Socket s, mmsghdr* messages, unsigned count) {
  if (count != 1) return sys::sendmmsg(s, messages, count, 0);
  return sys::sendmsg(s, &messages[0].msg_hdr, 0) < 0 ? -1 : 1;
}

}  // namespace

bool TGroupEndpoint::SendOne(bool canWrite, const void* buffer, std::int32_t count) {
  TGroupEndpoint& e = *this;
  if (!canWrite || e.SocketHandle == sys::kNoSocket) {
    NotSending(canWrite, e.LastError);
    return false;
  }
  if (String why = Unsendable(buffer, count, MaxDatagram); !why.empty()) {
    e.LastError.Set("Send: " + why, TMulticastError::DatagramRefused);
    return false;
  }
  if (sys::sendto(e.SocketHandle, buffer, static_cast<std::size_t>(count), 0,
                  e.Destination.Address(), e.Destination.Length) == sys::kSocketError) {
    const int error = errno;
    e.LastError.SetSystem("sendto " + e.Destination.Text + " (" + std::to_string(count) +
                              " bytes): " + std::strerror(error),
                          error);
    return false;
  }
  e.LastError.Clear();
  return true;
}

std::size_t TGroupEndpoint::SendBatch(bool canWrite, std::span<const TDatagram> datagrams) {
  TGroupEndpoint& e = *this;
  if (!canWrite || e.SocketHandle == sys::kNoSocket) {
    NotSending(canWrite, e.LastError);
    return 0;
  }
  auto which = [&](std::size_t i) {
    return "datagram " + std::to_string(i + 1) + " of " + std::to_string(datagrams.size());
  };
  TChunk chunk(e.Destination, MaxDatagram);
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    String refused;
    chunk.Fill(datagrams, sent,
               SegmentLimit(e.SocketHandle, e.SegmentBelow, kSegmentsUnknown, MaxDatagram),
               refused);
    bool again = false;
    for (unsigned done = 0; done < chunk.Count() && !again;) {
      const int r = SendMessages(e.SocketHandle, chunk.Messages() + done, chunk.Count() - done);
      if (r > 0) {
        sent += chunk.Datagrams(done, static_cast<unsigned>(r));
        done += static_cast<unsigned>(r);
        continue;
      }
      const int error = r < 0 ? errno : EIO;
      if (error == EINTR) continue;  // nothing of the failed message went: send it again
      // A segmented message either goes whole or not at all: where the kernel or the device
      // refuses it, the same datagrams go again one by one, and the socket remembers.
      if (chunk.Segment(done) != 0 && Refuses(error, chunk.Segment(done), e.SegmentBelow)) {
        again = true;
        continue;
      }
      const char* call = chunk.Count() - done == 1 ? "sendmsg " : "sendmmsg ";
      e.LastError.SetSystem(
          call + e.Destination.Text + " (" + which(sent) + "): " + std::strerror(error), error);
      return sent;
    }
    if (again) continue;
    if (!refused.empty()) {
      e.LastError.Set("Send: " + which(sent) + ": " + refused, TMulticastError::DatagramRefused);
      return sent;
    }
  }
  e.LastError.Clear();
  return sent;
}

bool TMulticastSocket::Send(const void* buffer, std::int32_t count) {
  return FEndpoint->SendOne(FCanWrite, buffer, count);
}

std::size_t TMulticastSocket::Send(std::span<const TDatagram> datagrams) {
  return FEndpoint->SendBatch(FCanWrite, datagrams);
}

}  // namespace skylark
