// The component as a receiver of the suite, with a handler that only counts.
#include <cstdio>
#include <cstdlib>

#include <skylark/MulticastSocket.h>
#include "bench/Receivers.h"

namespace bench {
namespace {

class ComponentReceiver final : public Receiver {
 public:
  ComponentReceiver(const Where& at, int receiveBuffer, bool recvmmsgPath) {
    FSocket.SetLocalIP("127.0.0.1");
    if (FSocket.LocalAddress() != "127.0.0.1") {
      std::fprintf(stderr, "127.0.0.1 is not an address of this host: loopback only\n");
      return;
    }
    FSocket.SetGroupAddress(at.Group);
    FSocket.SetGroupPort(at.Port);
    FSocket.SetCanWrite(false);
    FSocket.SetRecvBufSize(receiveBuffer);
    FSocket.SetOnRecv(skylark::TUDPOnRecv::Bind<&ComponentReceiver::DataArrive>(this));
    // The open chooses the receive path; the variable is read then, on this thread.
    if (recvmmsgPath) setenv("SKYLARK_RECEIVE_PATH", "recvmmsg", 1);
    FSocket.SetActived(true);
    if (recvmmsgPath) unsetenv("SKYLARK_RECEIVE_PATH");
    if (!FSocket.Actived())
      std::fprintf(stderr, "cannot open the component on %s:%d\n", at.Group.c_str(), at.Port);
  }
  ~ComponentReceiver() override { FSocket.SetActived(false); }
  bool Ok() const override { return FSocket.Actived(); }

 private:
  // The length is not looked at, so a call with len -1 (a datagram too long, or a failed read)
  // counts like any other.
  void DataArrive(const void*, std::int32_t, const skylark::String&, std::uint16_t) { Count(); }
  skylark::TMulticastSocket FSocket{nullptr};
};

}  // namespace

std::unique_ptr<Receiver> MakeComponent(const Where& at, int receiveBuffer, bool recvmmsgPath) {
  return std::make_unique<ComponentReceiver>(at, receiveBuffer, recvmmsgPath);
}

}  // namespace bench
