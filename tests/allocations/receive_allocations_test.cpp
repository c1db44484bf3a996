// The receive path allocates nothing per datagram. Linked against the library itself, not the
// recording double (which allocates to record each call), so every allocation counted is the
// component's own. Only 127.0.0.1 is used; the test skips when it is not the host's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <skylark/MulticastSocket.h>
#include "tests/support/TestSupport.h"

namespace {

// Allocations made by the calling thread.
thread_local long tAllocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace skylark {
namespace {

using namespace std::chrono_literals;

struct TCounting {
  std::atomic<int> Calls{0};
  std::atomic<long> AtFirst{0}, AtLast{0};
  void DataArrive(const void*, std::int32_t, String fromIP, std::uint16_t) {
    // The handler takes fromIP by value: that copy is the handler's, and at most 15
    // characters long, so it allocates nothing either.
    (void)fromIP;
    if (Calls.load() == 0) AtFirst = tAllocations;
    AtLast = tAllocations;
    Calls.fetch_add(1);
  }
};

int LoopbackSender(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr lo{htonl(INADDR_LOOPBACK)};
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = ::inet_addr(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return fd;
}

TEST(ReceiveAllocations, NonePerDatagramWhateverTheSenderOrTheCut) {
  TCounting counting;
  TMulticastSocket s(nullptr);
  s.SetLocalIP("127.0.0.1");
  if (s.LocalAddress() != "127.0.0.1") GTEST_SKIP() << "127.0.0.1 is not an address of this host";
  const test::Endpoint at = test::FreshEndpoint();
  s.SetGroupAddress(at.Group);
  s.SetGroupPort(at.Port);
  s.SetCanWrite(false);
  s.SetSendBufSize(2048);
  s.SetRecvBufSize(TMulticastSocket::kMaxBufSize);
  s.SetOnRecv(TUDPOnRecv::Bind<&TCounting::DataArrive>(&counting));
  s.SetActived(true);
  ASSERT_TRUE(s.Actived());

  // Senders on two addresses, so that the sender text changes; every fifth datagram is cut.
  const int senders[] = {LoopbackSender("127.0.0.1"), LoopbackSender("127.0.0.2")};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(at.Port));
  to.sin_addr.s_addr = ::inet_addr(at.Group.c_str());
  const std::string small(64, 's'), cut(3000, 'c');
  constexpr int kDatagrams = 2000;
  int sent = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string& bytes = i % 5 == 4 ? cut : small;
    sent += ::sendto(senders[i % 2], bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);  // room for the reader: no loss
  }
  for (int fd : senders) ::close(fd);
  // Loss is not what this test is about: it needs enough datagrams to show, not all of them.
  test::WaitUntil([&] { return counting.Calls.load() >= sent; }, 2s);
  ASSERT_GT(counting.Calls.load(), kDatagrams / 2) << "of " << sent << " sent";
  s.SetActived(false);
  EXPECT_EQ(counting.AtLast.load() - counting.AtFirst.load(), 0)
      << "allocations on the receive thread between its first and its last handler call";
}

}  // namespace
}  // namespace skylark
