#include "MulticastSocket/Delivery.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace skylark {
namespace {

constexpr int kLongestPauseMs = 1000;

// An IPv6 sender as getnameinfo(NI_NUMERICHOST) writes it: with the zone of a link-local one,
// by its interface's name ("fe80::1%eth0"), or its number where no interface has it any more.
String SenderText6(const sockaddr_in6& from) {
  String text = sys::inet_ntop6(from.sin6_addr);
  if (from.sin6_scope_id == 0) return text;
  std::string zone;
  if (sys::if_indextoname(from.sin6_scope_id, zone) != 0) zone = std::to_string(from.sin6_scope_id);
  return text + "%" + zone;
}

}  // namespace

TDelivery::TDelivery(const TThread& thread, TUDPOnRecv handler, std::int32_t receiveLength)
    : FThread(thread),
      FHandler(handler),
      FReceiveLength(static_cast<std::size_t>(receiveLength)),
      FFromText(sys::inet_ntoa(in_addr{0})) {}

bool TDelivery::Message(const char* bytes, std::size_t length, std::size_t segment, bool cut,
                        const sockaddr* from, socklen_t fromLength) {
  // Tested before every call: once the stop is asked, the rest of the read is dropped.
  if (FThread.Terminated()) return false;
  // A read of the shut read side, which only the stop does: never a datagram, and the reads
  // after it would all return at once.
  if (fromLength == 0) return false;
  if (!FHandler) return true;
  TakeSender(from);
  if (segment == 0 || segment >= length) {
    Call(bytes, length, cut);
    return true;
  }
  // All but the last datagram are one whole segment each, with the same length for every
  // call; only the last may be shorter, and only the last can have been cut (what did not fit
  // the buffer is lost with it). The loop keeps its values in locals, which the handler cannot
  // change, so that a call per datagram costs little beyond the call itself.
  const TThread& thread = FThread;
  const TUDPOnRecv handler = FHandler;
  const String& fromText = FFromText;
  const std::uint16_t fromPort = FFromPort;
  const std::int32_t len = segment <= FReceiveLength ? static_cast<std::int32_t>(segment) : -1;
  const std::size_t last = (length - 1) / segment * segment;  // where the last one starts
  for (std::size_t at = 0; at < last; at += segment) {
    if (at != 0 && thread.Terminated()) return false;
    handler(bytes + at, len, fromText, fromPort);
  }
  if (thread.Terminated()) return false;
  Call(bytes + last, length - last, cut);
  return true;
}

void TDelivery::TakeSender(const sockaddr* from) {
  // Most datagrams come from the sender of the one before: format only a new address.
  if (from->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    if (!FFromV6 || std::memcmp(&in6->sin6_addr, &FFromAddress6, sizeof FFromAddress6) != 0 ||
        in6->sin6_scope_id != FFromScope) {
      FFromV6 = true;
      FFromAddress6 = in6->sin6_addr;
      FFromScope = in6->sin6_scope_id;
      FFromText = SenderText6(*in6);
    }
    FFromPort = ntohs(in6->sin6_port);
    return;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(from);
  if (FFromV6 || in->sin_addr.s_addr != FFromAddress) {
    FFromV6 = false;
    FFromAddress = in->sin_addr.s_addr;
    FFromText = sys::inet_ntoa(in->sin_addr);  // at most 15 characters: no allocation
  }
  FFromPort = ntohs(in->sin_port);
}

void TDelivery::Call(const char* bytes, std::size_t length, bool cut) {
  const bool whole = !cut && length <= FReceiveLength;
  FHandler(bytes, whole ? static_cast<std::int32_t>(length) : -1, FFromText, FFromPort);
}

void TDelivery::Failed(const char* buffer) {
  if (FHandler && !FThread.Terminated()) FHandler(buffer, -1, FFromText, FFromPort);
}

void TBackoff::Failed() {
  ++FFailures;
  if (FFailures < 2) return;
  const int ms = std::min(kLongestPauseMs, 1 << std::min(FFailures - 2, 10));
  pollfd stop{FStopSide, POLLRDHUP, 0};
  sys::poll(&stop, 1, ms);  // its result says nothing: the loop tests the flag next
}

String StoppedBy(const String& what, int error) {
  return what + ": " + std::strerror(error) + "; the receiver has stopped";
}

}  // namespace skylark
