// The component that a command of mcast works with: TMulticastSocket for an IPv4 group,
// TMulticastSocket6 for an IPv6 one, behind the calls that the commands make of either, under
// the components' own names.
#pragma once

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <skylark/MulticastSocket.h>

namespace mcast {

using skylark::String;

class TGroupSocket {
 public:
  // A closed component of the family, with its defaults.
  static std::unique_ptr<TGroupSocket> Make(bool ipv6);
  virtual ~TGroupSocket() = default;
  TGroupSocket(const TGroupSocket&) = delete;
  TGroupSocket& operator=(const TGroupSocket&) = delete;

  virtual bool IPv6() const = 0;
  // The most bytes that one datagram of the family carries.
  virtual std::int32_t MaxDatagram() const = 0;
  // The component itself, whose published properties describe themselves.
  virtual const skylark::TComponent& Component() const = 0;

  virtual String LocalAddress() const = 0;
  virtual String GroupAddress() const = 0;
  virtual std::int32_t GroupPort() const = 0;
  virtual String SourceAddress() const = 0;
  virtual std::int32_t SendBufSize() const = 0;
  virtual bool CanRead() const = 0;
  virtual bool Actived() const = 0;
  virtual void SetLocalIP(const String& value) = 0;
  virtual void SetGroupAddress(const String& value) = 0;
  virtual void SetGroupPort(std::int32_t value) = 0;
  virtual void SetSourceAddress(const String& value) = 0;
  virtual void SetSendBufSize(std::int32_t value) = 0;
  virtual void SetRecvBufSize(std::int32_t value) = 0;
  virtual void SetKernelRecvBufSize(std::int32_t value) = 0;
  virtual void SetTimeToLive(std::int32_t value) = 0;
  virtual void SetMulticastLoop(bool value) = 0;
  virtual void SetCanRead(bool value) = 0;
  virtual void SetCanWrite(bool value) = 0;
  virtual void SetActived(bool value) = 0;
  virtual void SetOnRecv(skylark::TUDPOnRecv value) = 0;
  virtual bool Send(const void* buffer, std::int32_t count) = 0;
  virtual String LastError() const = 0;
  virtual std::error_code LastErrorCode() const = 0;
  virtual String ReceiveError() const = 0;

 protected:
  TGroupSocket() = default;
};

// One of the host's addresses of a family, as the component lists it.
struct THostAddress {
  String Address;
  String Interface;  // empty when none carries it
  bool FromResolver;
  bool Multicast;  // its interface carries multicast (always true for IPv4)
};
std::vector<THostAddress> HostAddressesOf(bool ipv6);

}  // namespace mcast
