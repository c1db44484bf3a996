// The published properties of TMulticastSocket by their place in its table (StaticClassType),
// so that each writer and the constructor find their own description without naming it again.
#pragma once

#include <cstddef>

#include <skylark/MulticastSocket.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

enum TSocketProperty : std::size_t {
  kLocalAddress,
  kCanRead,
  kCanWrite,
  kSendBufSize,
  kRecvBufSize,
  kGroupAddress,
  kGroupPort,
  kSourceAddress,
  kTimeToLive,
  kMulticastLoop,
  kKernelRecvBufSize,
  kActived,
  kOnDataArrive,
  kPropertyCount
};

inline const TPropInfo& Property(TSocketProperty p) {
  return TMulticastSocket::StaticClassType().Properties[p];
}

}  // namespace skylark
