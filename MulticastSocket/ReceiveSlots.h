// TReceiveSlots: the receive thread's working storage for reading many datagrams per call.
//
// Made by a component's first open that reads and reused by every read of every receiver it
// starts after, so that receiving allocates nothing per datagram and an open allocates nothing
// either. Its buffers are big enough for the largest message the kernel can hand over (a
// coalesced one of UDP_GRO, up to 65,507 bytes) with what the io_uring path keeps ahead of it
// (the sender and the segment size). The recvmmsg path reads into the first kSlots of them, each
// with a sender record and room for the segment size; the io_uring path gives the others to its
// ring, and reads a busy socket through the slots as well. 96 buffers of 72 KiB: 6.75 MiB, of which
// only the pages that datagrams reach are ever touched. One receiver reads them at a time: a
// component's next receiver begins only once the one before is done with the handler and its reads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>

namespace skylark {

// A datagram's sender, of either family: sin_family says which.
union TSenderRecord {
  sockaddr_in V4;
  sockaddr_in6 V6;
};

class TReceiveSlots {
 public:
  static constexpr unsigned kSlots = 32;
  static constexpr unsigned kBuffers = 96;
  // A page multiple: every buffer starts on a page boundary (see ReceiveSlots.cpp for why).
  static constexpr std::size_t kSlotSize = 72 * 1024;
  static constexpr std::size_t kPage = 4096;

  // Throws std::bad_alloc when the storage cannot be had.
  TReceiveSlots();
  ~TReceiveSlots();
  TReceiveSlots(const TReceiveSlots&) = delete;
  TReceiveSlots& operator=(const TReceiveSlots&) = delete;

  unsigned Count() const { return kSlots; }
  // The array to hand to recvmmsg; every slot is armed when made, and Rearm(n) after a read
  // that used the first n (Rearm(Count()) before the first read of a receiver).
  mmsghdr* Messages() { return FMessages.get(); }
  // Gives the first `used` slots back their full sender-record and control lengths; a read
  // changes nothing else of a slot that the next read needs.
  void Rearm(unsigned used) {
    for (unsigned i = 0; i < used && i < kSlots; ++i) {
      FMessages[i].msg_hdr.msg_namelen = sizeof(TSenderRecord);
      FMessages[i].msg_hdr.msg_controllen = kControlSize;
    }
  }

  const char* Buffer(unsigned slot) const { return FBuffers + slot * kSlotSize; }
  // Buffer `id` (below kBuffers) whole, for a reader that fills it as it likes.
  char* Storage(unsigned id) const { return FBuffers + id * kSlotSize; }
  // The sender record, of either family.
  const sockaddr* Sender(unsigned slot) const {
    return reinterpret_cast<const sockaddr*>(&FSenders[slot]);
  }
  // 0 for a slot that the read filled without a datagram: every datagram has a sender, but a
  // read of a socket whose read side was shut returns 0 bytes and no sender.
  socklen_t SenderLength(unsigned slot) const { return FMessages[slot].msg_hdr.msg_namelen; }
  // The bytes the slot holds: one datagram, or the datagrams of a coalesced message.
  std::size_t Length(unsigned slot) const { return FMessages[slot].msg_len; }
  // True when the message did not fit its slot: the kernel dropped what did not fit.
  bool Cut(unsigned slot) const { return (FMessages[slot].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The size of each datagram of a coalesced message (the last may be shorter), or 0 for a
  // slot that holds one datagram.
  std::size_t SegmentSize(unsigned slot) const;

 private:
  // Room for one control message carrying an int (UDP_GRO's segment size).
  static constexpr std::size_t kControlSize = 32;

  char* const FBuffers;
  std::unique_ptr<TSenderRecord[]> FSenders;
  std::unique_ptr<iovec[]> FParts;
  std::unique_ptr<mmsghdr[]> FMessages;
  std::unique_ptr<std::max_align_t[]> FControls;
};

}  // namespace skylark
