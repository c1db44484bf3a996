// TReceiveSlots: the receive thread's working storage for reading many datagrams per call.
//
// Made once when the thread starts and reused for every batch, so that receiving allocates
// nothing per datagram. Each slot has a buffer of the receive length and a sender record of
// its own, so every datagram of a batch keeps its own bytes and its own sender.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace skylark {

class TReceiveSlots {
 public:
  // Sized by the receive length: as many slots as fit in a fixed budget, within bounds that
  // keep a batch worth the call without holding much more than a receive buffer can queue.
  static constexpr std::size_t kBudget = 2u << 20;
  static constexpr unsigned kMinSlots = 16;
  static constexpr unsigned kMaxSlots = 64;
  static unsigned SlotsFor(std::int32_t receiveLength);

  // Throws std::bad_alloc when the storage cannot be had.
  explicit TReceiveSlots(std::int32_t receiveLength);

  unsigned Count() const { return FCount; }
  // The array to hand to recvmmsg; every slot is armed when made, and Rearm(n) after a read
  // that used the first n.
  mmsghdr* Messages() { return FMessages.get(); }
  // Gives the first `used` slots back their full sender-record length; a read changes nothing
  // else of a slot that the next read needs.
  void Rearm(unsigned used) {
    for (unsigned i = 0; i < used && i < FCount; ++i)
      FMessages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }

  const char* Buffer(unsigned slot) const { return FBuffers.get() + slot * FLength; }
  const sockaddr_in& Sender(unsigned slot) const { return FSenders[slot]; }
  // False for a slot that the read filled without a datagram: every datagram has a sender,
  // but a read of a socket whose read side was shut returns 0 bytes and no sender.
  bool HasSender(unsigned slot) const { return FMessages[slot].msg_hdr.msg_namelen != 0; }
  // The slot's byte count, or -1 when its datagram was longer than the receive length (the
  // buffer then holds its first bytes).
  std::int32_t Len(unsigned slot) const {
    const mmsghdr& m = FMessages[slot];
    return (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 ? -1 : static_cast<std::int32_t>(m.msg_len);
  }

 private:
  const std::size_t FLength;
  const unsigned FCount;
  std::unique_ptr<char[]> FBuffers;
  std::unique_ptr<sockaddr_in[]> FSenders;
  std::unique_ptr<iovec[]> FParts;
  std::unique_ptr<mmsghdr[]> FMessages;
};

}  // namespace skylark
