/*
 * Builds the shared datagram object, adds the component's name to it and returns the whole as
 * text.
 */
#include "tools/designer/ArrivalJson.h"

#include <cstdint>

#include "tools/common/DatagramJson.h"

namespace designer {

std::string ArrivalJson(const Arrival& a) {
  tools::Json j = tools::DatagramJson(
      {a.Time, a.FromIP, static_cast<std::uint16_t>(a.FromPort), a.Len, a.Bytes});
  j["component"] = a.Component;
  return tools::JsonText(j);
}

}  // namespace designer
