// The hardware addresses of the host's network adapters.
#include <cstdio>

#include <skylark/MulticastSocket.h>
#include "platform/adapters.h"

namespace skylark {

void TMulticastSocket::LocalMAC(TStringList& list) {
  std::vector<int> numbers;
  if (sys::AdapterEnum(numbers) != 0) return;
  for (int number : numbers) {
    sys::AdapterReset(number);  // the status query follows whatever the reset says
    std::uint8_t a[6];
    if (sys::AdapterStatus(number, a) != 0) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    list.Add(text);
  }
}

}  // namespace skylark
