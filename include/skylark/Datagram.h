// TDatagram: one outgoing datagram of a batch Send, the address of its bytes and their count.
#pragma once

#include <cstdint>

namespace skylark {

struct TDatagram {
  const void* Buffer = nullptr;
  std::int32_t Count = 0;
};

}  // namespace skylark
