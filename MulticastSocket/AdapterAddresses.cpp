// The hardware addresses of the host's network adapters.
#include <cstdio>

#include <skylark/MulticastSocket.h>
#include "platform/adapters.h"

namespace skylark {
namespace {

// Calls `visit(number, text)` for each adapter that has a hardware address, in enumeration
// order, with the address as "0A-1B-2C-3D-4E-5F".
template <class Visit>
void ForEachHardwareAddress(Visit visit) {
  std::vector<int> numbers;
  if (sys::AdapterEnum(numbers) != 0) return;
  for (int number : numbers) {
    sys::AdapterReset(number);  // the status query follows whatever the reset says
    std::uint8_t a[6];
    if (sys::AdapterStatus(number, a) != 0) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    visit(number, String(text));
  }
}

}  // namespace

void TMulticastSocket::LocalMAC(TStringList& list) {
  ForEachHardwareAddress([&](int, String text) { list.Add(std::move(text)); });
}

std::vector<TMulticastSocket::THardwareAddress> TMulticastSocket::HardwareAddresses() {
  std::vector<THardwareAddress> out;
  ForEachHardwareAddress([&](int number, String text) {
    std::string name;
    if (sys::AdapterName(number, name) != 0) name.clear();
    out.push_back({std::move(text), std::move(name)});
  });
  return out;
}

}  // namespace skylark
