#include "MulticastSocket/ReceiveSlots.h"

#include <netinet/udp.h>

#include <cstring>
#include <new>

namespace skylark {
namespace {

constexpr std::align_val_t kPageAlignment{TReceiveSlots::kPage};

}  // namespace

// The buffers start on a page boundary, and so does every slot, because where they lie decides
// what the kernel's copy into them costs. Measured on this machine (AMD EPYC, whose kernel
// copies with `rep movsb`), 60 KB datagrams read into slots that start 8, 16 or 24 bytes past a
// 2 KiB boundary cost about 20 µs each, against 7 to 8 µs at 0, 32 and more bytes past it. A
// plain new[] of this size is a glibc mmap chunk, which starts 16 bytes into its page.
TReceiveSlots::TReceiveSlots()
    : FBuffers(static_cast<char*>(::operator new(kBuffers* kSlotSize, kPageAlignment))),
      FSenders(new TSenderRecord[kSlots]()),
      FParts(new iovec[kSlots]()),
      FMessages(new mmsghdr[kSlots]()),
      FControls(new std::max_align_t[kSlots * kControlSize / sizeof(std::max_align_t)]()) {
  for (unsigned i = 0; i < kSlots; ++i) {
    // Not written here: the kernel writes each buffer before anyone reads it, and pages that
    // no datagram reaches are never touched.
    FParts[i].iov_base = FBuffers + i * kSlotSize;
    FParts[i].iov_len = kSlotSize;
    msghdr& m = FMessages[i].msg_hdr;
    m.msg_name = &FSenders[i];
    m.msg_namelen = sizeof(TSenderRecord);
    m.msg_iov = &FParts[i];
    m.msg_iovlen = 1;
    m.msg_control = reinterpret_cast<char*>(FControls.get()) + i * kControlSize;
    m.msg_controllen = kControlSize;
  }
}

TReceiveSlots::~TReceiveSlots() {
  ::operator delete(FBuffers, kPageAlignment);
}

std::size_t TReceiveSlots::SegmentSize(unsigned slot) const {
  msghdr& m = FMessages[slot].msg_hdr;
  if (m.msg_controllen == 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

}  // namespace skylark
