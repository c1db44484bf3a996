// Which way a receiver reads, chosen once at each open (docs/receive-engine.md, "The wait and the
// reads").
#include "MulticastSocket/ReceivePath.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace skylark {
namespace {

// SKYLARK_RECEIVE_PATH=recvmmsg keeps the receivers opened meanwhile on the recvmmsg path: for
// the tests of both paths, for the benchmark's rows of both, and for a user who wants it.
bool UringAllowed() {
  const char* path = std::getenv("SKYLARK_RECEIVE_PATH");
  return path == nullptr || std::string_view(path) != "recvmmsg";
}

}  // namespace

std::shared_ptr<TReceivePath> MakeReceivePath(const TReadSockets& sockets,
                                              const std::shared_ptr<TReceiveSlots>& slots,
                                              String& step) {
#ifdef SKYLARK_HAVE_URING
  // A kernel without it (before Linux 6.1), a seccomp filter or kernel.io_uring_disabled refuses
  // the ring; the open then takes the recvmmsg path. Asked at every open: a refusal costs one
  // system call, and a process may gain the right meanwhile.
  if (UringAllowed())
    if (auto path = MakeUringPath(sockets, slots, step)) return path;
#else
  (void)UringAllowed;
#endif
  return MakeEpollPath(sockets, slots, step);
}

}  // namespace skylark
