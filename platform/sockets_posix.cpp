// The sockets calls on Linux. Compiled once into the library; the test build compiles it a
// second time with SKYLARK_SOCKETS_REAL_NS set, so that its double can forward to these.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <unistd.h>

#ifdef SKYLARK_HAVE_URING
#include <liburing.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#ifdef SKYLARK_SOCKETS_REAL_NS
namespace SKYLARK_SOCKETS_REAL_NS {
using namespace skylark::sys;
#include "platform/sockets_calls.inc"
}  // namespace SKYLARK_SOCKETS_REAL_NS
// The definitions below are compiled into this second namespace, whose declarations come from the
// same list. The test build can then link these functions next to its double's functions of the
// same names.
#define SKYLARK_SOCKETS_NS SKYLARK_SOCKETS_REAL_NS
#else
#define SKYLARK_SOCKETS_NS skylark::sys
#endif

namespace SKYLARK_SOCKETS_NS {

using skylark::sys::HostEntry;
using skylark::sys::InterfaceAddress;
using skylark::sys::InterfaceAddress6;
using skylark::sys::InterfaceLink;
using skylark::sys::ProtoEntry;
using skylark::sys::ServiceRecord;
using skylark::sys::Socket;

namespace {

// One socket that asks for coalescing, held while the service is up, keeps Linux's UDP
// encapsulation path on, which each open and close would otherwise switch at about 100 µs
// (docs/receive-engine.md, "Coalescing"). The start-up and the clean-up run one at a time, at
// load and unload.
int gCoalescingHold = -1;

}  // namespace

// A null `record` is allowed and only skips the report. Both version fields echo the version asked
// for, so no negotiation takes place, and the result is 0 whatever becomes of the coalescing
// socket.
int ServiceStartup(std::uint16_t version, ServiceRecord* record) {
  if (record != nullptr) {
    record->Version = version;
    record->HighVersion = version;
    std::snprintf(record->Description, sizeof record->Description, "%s", "Berkeley sockets");
  }
  // A repeated start-up keeps the socket it already holds. Start-ups are not counted, so a single
  // clean-up releases it.
  if (gCoalescingHold < 0) {
    gCoalescingHold = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Without it (a kernel before 5.0, no descriptor left) the components work all the same,
    // only their opens and closes cost more: its result is ignored on purpose.
    if (gCoalescingHold >= 0) ::setsockopt(gCoalescingHold, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  return 0;
}

int ServiceCleanup() {
  // The exchange resets the variable as it closes the socket: a second clean-up does nothing, and
  // a later start-up opens a new one.
  if (gCoalescingHold >= 0) ::close(std::exchange(gCoalescingHold, -1));
  return 0;
}

int gethostname(char* name, std::size_t length) {
  // The leading :: matters here and in the wrappers below. Without it the name would find the
  // enclosing function itself, which would then call itself without end.
  return ::gethostname(name, length);
}

namespace {

// Runs a reentrant host lookup, `lookup(entry, buffer, size, result, herr)`, growing its scratch
// space while it says ERANGE.
template <class Lookup>
int LookUpHost(HostEntry& out, Lookup lookup) {
  // The entry's pointers lead into this buffer, so they hold only as long as `out.Storage` is
  // neither resized nor destroyed. A copy of `out` still points into the original's storage.
  out.Storage.resize(1024);
  for (;;) {
    hostent* result = nullptr;
    int herr = 0;
    // The error comes back as the return value, not through errno. A host that is not found can
    // also show as 0 with a null `result`, so both are checked below.
    int rc = lookup(&out.Entry, out.Storage.data(), out.Storage.size(), &result, &herr);
    // The buffer doubles from 1,024 bytes up to 1,048,576, ten doublings at most. An ERANGE at
    // that size falls through and is reported as a failure, which keeps the loop finite.
    if (rc == ERANGE && out.Storage.size() < (1u << 20)) {
      out.Storage.resize(out.Storage.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) {
      // Restores the seam's convention of -1 and errno: the lookup's own code where there is one,
      // ENOENT where it merely found nothing.
      errno = rc != 0 ? rc : ENOENT;
      return -1;
    }
    return 0;
  }
}

}  // namespace

int gethostbyname(const char* name, HostEntry& out) {
  return LookUpHost(
      out, [name](hostent* entry, char* buffer, std::size_t size, hostent** result, int* herr) {
        return ::gethostbyname_r(name, entry, buffer, size, result, herr);
      });
}

int gethostbyname6(const char* name, HostEntry& out) {
  return LookUpHost(
      out, [name](hostent* entry, char* buffer, std::size_t size, hostent** result, int* herr) {
        return ::gethostbyname2_r(name, AF_INET6, entry, buffer, size, result, herr);
      });
}

int getifaddrs6(std::vector<InterfaceAddress6>& out) {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return -1;
  // Frees the list on every way out, including an exception from growing `out`.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, ::freeifaddrs);
  // Cleared only once the list is in hand, so after a failure `out` still has its former contents.
  out.clear();
  for (ifaddrs* i = first; i != nullptr; i = i->ifa_next) {
    // An interface without an address can be listed with a null `ifa_addr`, so that test must come
    // before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* at = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    InterfaceAddress6 entry;
    entry.Interface = i->ifa_name;
    entry.Flags = i->ifa_flags;
    entry.Index = ::if_nametoindex(i->ifa_name);
    entry.Address = at->sin6_addr;
    entry.ScopeId = at->sin6_scope_id;
    out.push_back(std::move(entry));
  }
  return 0;
}

// Gives one entry per address, not per interface: an interface with two IPv4 addresses appears
// twice, and one with none does not appear.
int getifaddrs(std::vector<InterfaceAddress>& out) {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return -1;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, ::freeifaddrs);
  out.clear();
  for (ifaddrs* i = first; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.Interface = i->ifa_name;
    entry.Flags = i->ifa_flags;
    entry.Address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    out.push_back(std::move(entry));
  }
  return 0;
}

int getiflinks(std::vector<InterfaceLink>& out) {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return -1;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, ::freeifaddrs);
  out.clear();
  // Selecting the AF_PACKET entries is what brings in interfaces that have no IP address.
  for (ifaddrs* i = first; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_PACKET)
      out.push_back({i->ifa_name, i->ifa_flags});
  return 0;
}

int getprotobyname(const char* name, ProtoEntry& out) {
  protoent* result = nullptr;
  // The buffer has a fixed size, so unlike the host lookup this one does not retry: ERANGE goes to
  // the caller in errno. The entry's pointers lead into `out.Storage`, so `out` must outlive their
  // use.
  int rc = ::getprotobyname_r(name, &out.Entry, out.Storage, sizeof out.Storage, &result);
  if (rc != 0 || result == nullptr) {
    errno = rc != 0 ? rc : ENOENT;
    return -1;
  }
  return 0;
}

Socket socket(int domain, int type, int protocol) {
  // The close-on-exec flag is set in the creating call itself, so no other thread can fork and
  // exec between the two and pass the descriptor on.
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int setsockopt(Socket s, int level, int option, const void* value, socklen_t length) {
  return ::setsockopt(s, level, option, value, length);
}

int bind(Socket s, const sockaddr* address, socklen_t length) {
  return ::bind(s, address, length);
}

int getsockopt(Socket s, int level, int option, void* value, socklen_t* length) {
  return ::getsockopt(s, level, option, value, length);
}

ssize_t sendto(Socket s, const void* data, std::size_t count, int flags, const sockaddr* to,
               socklen_t length) {
  return ::sendto(s, data, count, flags, to, length);
}

ssize_t recvmsg(Socket s, msghdr* message, int flags) {
  return ::recvmsg(s, message, flags);
}

ssize_t sendmsg(Socket s, const msghdr* message, int flags) {
  return ::sendmsg(s, message, flags);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  return ::poll(fds, count, timeout);
}

int epoll_create() {
  return ::epoll_create1(EPOLL_CLOEXEC);
}

int epoll_ctl(int epoll, int operation, Socket s, epoll_event* event) {
  return ::epoll_ctl(epoll, operation, s, event);
}

int epoll_wait(int epoll, epoll_event* events, int count, int timeout) {
  return ::epoll_wait(epoll, events, count, timeout);
}

int close(Socket s) {
  return ::close(s);
}

Socket duplicate(Socket s) {
  // A plain dup would clear close-on-exec on the new descriptor. Both descriptors share one socket
  // with its options and binding, and each needs its own close.
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
}

int shutdown(Socket s, int how) {
  return ::shutdown(s, how);
}

in_addr_t inet_addr(const char* text) {
  return ::inet_addr(text);
}

std::string inet_ntoa(in_addr address) {
  // By hand: glibc's inet_ntop formats through printf, which costs more than the receive.
  char text[INET_ADDRSTRLEN];
  char* out = text;
  // The address is in network byte order, so its bytes lie in memory in the order they are
  // printed, on any host.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    // The remainder keeps an inner zero: 105 gives '1', then 10 % 10 = '0', then '5'. For 7 both
    // tests fail and only the last digit is written.
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
    *out++ = '.';
  }
  // Leaves out the dot after the fourth number.
  return std::string(text, static_cast<std::size_t>(out - text - 1));
}

// Returns 1 for a valid address and 0 for text that is none, so comparing with -1 does not detect
// bad text.
int inet_pton6(const char* text, in6_addr& out) {
  return ::inet_pton(AF_INET6, text, &out);
}

std::string inet_ntop6(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr ? text : "";
}

unsigned int if_nametoindex(const char* name) {
  return ::if_nametoindex(name);
}

int if_indextoname(unsigned int index, std::string& name) {
  char text[IF_NAMESIZE];
  // On failure `name` is left as it was.
  if (::if_indextoname(index, text) == nullptr) return -1;
  name = text;
  return 0;
}

int recvmmsg(Socket s, mmsghdr* messages, unsigned int count, int flags) {
  return ::recvmmsg(s, messages, count, flags, nullptr);
}

// The result counts messages, not bytes, and can be less than `count` when a later message fails;
// the caller has to go on from there.
int sendmmsg(Socket s, mmsghdr* messages, unsigned int count, int flags) {
  return ::sendmmsg(s, messages, count, flags);
}

#ifdef SKYLARK_HAVE_URING

namespace {

// liburing gives -errno; the seam gives -1 and errno, as the OS calls do.
int Result(int rc) {
  if (rc >= 0) return rc;
  errno = -rc;
  return -1;
}

}  // namespace

int uring_setup(unsigned entries, unsigned completions, io_uring* ring, unsigned flags) {
  io_uring_params params{};
  // Without IORING_SETUP_CQSIZE the kernel ignores `cq_entries` and picks the completion queue's
  // size itself.
  params.flags = flags | IORING_SETUP_CQSIZE;
  params.cq_entries = completions;
  const int rc = ::io_uring_queue_init_params(entries, ring, &params);
  // Success gives the ring's descriptor, which belongs to the ring and is closed by `uring_exit`.
  return rc < 0 ? Result(rc) : ring->ring_fd;
}

int uring_register_buffers(io_uring* ring, void* entries, unsigned count, int group) {
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<unsigned long>(entries);
  reg.ring_entries = count;
  reg.bgid = static_cast<unsigned short>(group);
  return Result(::io_uring_register_buf_ring(ring, &reg, 0));
}

// The raw system call already reports -1 and errno, so it does not go through `Result`.
int uring_enable(io_uring* ring) {
  // liburing 2.3 has no call of its own for it.
  return static_cast<int>(
      ::syscall(__NR_io_uring_register, ring->ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
}

int uring_submit_and_wait(io_uring* ring, unsigned waitFor) {
  return Result(::io_uring_submit_and_wait(ring, waitFor));
}

// Only looks, without waiting or consuming: the entries stay in the queue until the caller marks
// them seen.
unsigned uring_completions(io_uring* ring, io_uring_cqe** cqes, unsigned count) {
  return ::io_uring_peek_batch_cqe(ring, cqes, count);
}

// Cancels every request in the ring and waits until the last has completed, discarding the
// completions it reads. `inFlight` must be the exact number of unfinished requests: one too many
// and the wait never ends. Their memory must stay valid until this returns 0; after an error some
// may still be running.
int uring_cancel(io_uring* ring, int inFlight) {
  constexpr std::uint64_t kCancel = ~std::uint64_t{0};
  io_uring_sqe* sqe = ::io_uring_get_sqe(ring);
  // No free entry means that the submission queue is full; submitting hands its entries to the
  // kernel and makes room for the cancel.
  if (sqe == nullptr) {
    ::io_uring_submit(ring);
    sqe = ::io_uring_get_sqe(ring);
  }
  if (sqe == nullptr) return Result(-EBUSY);
  ::io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
  ::io_uring_sqe_set_data64(sqe, kCancel);
  bool cancelled = false;
  // The cancel's own completion can come before or after those of the requests it ends, so both
  // conditions are needed. With `inFlight` at 0 the loop still waits for the cancel itself.
  while (inFlight > 0 || !cancelled) {
    const int rc = ::io_uring_submit_and_wait(ring, 1);
    // An interrupted wait is no failure: whatever has arrived is drained and the loop waits again.
    if (rc < 0 && rc != -EINTR) return Result(rc);
    io_uring_cqe* cqe = nullptr;
    // A multishot request posts many completions, flagged IORING_CQE_F_MORE except for the last,
    // so only the one without the flag counts it as finished. With two requests in flight, three
    // flagged completions leave the count at 2, and each final one lowers it by one.
    while (::io_uring_peek_cqe(ring, &cqe) == 0 && cqe != nullptr) {
      if (cqe->user_data == kCancel)
        cancelled = true;
      else if ((cqe->flags & IORING_CQE_F_MORE) == 0)
        --inFlight;
      ::io_uring_cqe_seen(ring, cqe);
    }
  }
  return 0;
}

void uring_exit(io_uring* ring) {
  ::io_uring_queue_exit(ring);
}

#else

// Built without liburing, the ring calls keep their signatures and fail with ENOSYS, so callers
// link unchanged and learn at set-up that there is no ring.
int uring_setup(unsigned, unsigned, io_uring*, unsigned) {
  errno = ENOSYS;
  return -1;
}
int uring_register_buffers(io_uring*, void*, unsigned, int) {
  errno = ENOSYS;
  return -1;
}
int uring_enable(io_uring*) {
  errno = ENOSYS;
  return -1;
}
int uring_submit_and_wait(io_uring*, unsigned) {
  errno = ENOSYS;
  return -1;
}
unsigned uring_completions(io_uring*, io_uring_cqe**, unsigned) {
  return 0;
}
int uring_cancel(io_uring*, int) {
  errno = ENOSYS;
  return -1;
}
void uring_exit(io_uring*) {}

#endif

}  // namespace SKYLARK_SOCKETS_NS
