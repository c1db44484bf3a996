#include "MulticastSocket/ReceiveSlots.h"

#include <algorithm>

namespace skylark {

unsigned TReceiveSlots::SlotsFor(std::int32_t receiveLength) {
  const std::size_t length = static_cast<std::size_t>(std::max<std::int32_t>(receiveLength, 1));
  return static_cast<unsigned>(std::clamp<std::size_t>(kBudget / length, kMinSlots, kMaxSlots));
}

TReceiveSlots::TReceiveSlots(std::int32_t receiveLength)
    : FLength(static_cast<std::size_t>(std::max<std::int32_t>(receiveLength, 0))),
      FCount(SlotsFor(receiveLength)),
      // Not value-initialised: the kernel writes each buffer before anyone reads it.
      FBuffers(new char[FLength * FCount]),
      FSenders(new sockaddr_in[FCount]()),
      FParts(new iovec[FCount]()),
      FMessages(new mmsghdr[FCount]()) {
  for (unsigned i = 0; i < FCount; ++i) {
    FParts[i].iov_base = FBuffers.get() + i * FLength;
    FParts[i].iov_len = FLength;
    msghdr& m = FMessages[i].msg_hdr;
    m.msg_name = &FSenders[i];
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_iov = &FParts[i];
    m.msg_iovlen = 1;
  }
}

}  // namespace skylark
