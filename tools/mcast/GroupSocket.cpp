/*
 * Gives the commands one interface to the IPv4 and the IPv6 multicast component, with the family
 * chosen at run time. A class template holds one component and hands each virtual call on to it,
 * so the two component classes need no common multicast base, only members of the same names. Make
 * picks the instance, and callers then work through TGroupSocket alone. HostAddressesOf makes the
 * same choice for the host's addresses and brings both kinds into one record type.
 */
#include "tools/mcast/GroupSocket.h"

#include <type_traits>

namespace mcast {
namespace {

using skylark::TMulticastSocket;
using skylark::TMulticastSocket6;

// Make instantiates this for both classes, so a member that one of them lacks stops the build
// rather than failing at run time. A new call needs a pure virtual in TGroupSocket and one line
// here.
template <class C>
class TSocketOf final : public TGroupSocket {
 public:
  bool IPv6() const override { return std::is_same_v<C, TMulticastSocket6>; }
  std::int32_t MaxDatagram() const override { return C::kMaxDatagram; }
  // The reference points into this object and is good only as long as the wrapper lives.
  const skylark::TComponent& Component() const override { return F; }

  String LocalAddress() const override { return F.LocalAddress(); }
  String GroupAddress() const override { return F.GroupAddress(); }
  std::int32_t GroupPort() const override { return F.GroupPort(); }
  String SourceAddress() const override { return F.SourceAddress(); }
  std::int32_t SendBufSize() const override { return F.SendBufSize(); }
  bool CanRead() const override { return F.CanRead(); }
  bool Actived() const override { return F.Actived(); }
  void SetLocalIP(const String& value) override { F.SetLocalIP(value); }
  void SetGroupAddress(const String& value) override { F.SetGroupAddress(value); }
  void SetGroupPort(std::int32_t value) override { F.SetGroupPort(value); }
  void SetSourceAddress(const String& value) override { F.SetSourceAddress(value); }
  void SetSendBufSize(std::int32_t value) override { F.SetSendBufSize(value); }
  void SetRecvBufSize(std::int32_t value) override { F.SetRecvBufSize(value); }
  void SetKernelRecvBufSize(std::int32_t value) override { F.SetKernelRecvBufSize(value); }
  void SetTimeToLive(std::int32_t value) override { F.SetTimeToLive(value); }
  void SetMulticastLoop(bool value) override { F.SetMulticastLoop(value); }
  void SetCanRead(bool value) override { F.SetCanRead(value); }
  void SetCanWrite(bool value) override { F.SetCanWrite(value); }
  void SetActived(bool value) override { F.SetActived(value); }
  void SetOnRecv(skylark::TUDPOnRecv value) override { F.SetOnRecv(value); }
  bool Send(const void* buffer, std::int32_t count) override { return F.Send(buffer, count); }
  String LastError() const override { return F.LastError(); }
  std::error_code LastErrorCode() const override { return F.LastErrorCode(); }
  String ReceiveError() const override { return F.ReceiveError(); }

 private:
  // Held by value, so the component is destroyed together with its wrapper.
  C F{nullptr};
};

}  // namespace

std::unique_ptr<TGroupSocket> TGroupSocket::Make(bool ipv6) {
  if (ipv6) return std::make_unique<TSocketOf<TMulticastSocket6>>();
  return std::make_unique<TSocketOf<TMulticastSocket>>();
}

std::vector<THostAddress> HostAddressesOf(bool ipv6) {
  std::vector<THostAddress> out;
  if (ipv6) {
    for (const auto& a : TMulticastSocket6::HostAddresses())
      out.push_back({a.Address, a.Interface, a.FromResolver, a.Multicast});
  } else {
    for (const auto& a : TMulticastSocket::HostAddresses())
      out.push_back({a.Address, a.Interface, a.FromResolver, true});
  }
  return out;
}

}  // namespace mcast
