/*
 * Puts a datagram's fields into an ordered JSON object, so that members a caller adds later come
 * after the ones set here.
 */
#include "tools/common/DatagramJson.h"

#include <string>

#include "tools/common/Text.h"
#include "tools/common/Times.h"

namespace tools {

Json DatagramJson(const Datagram& d) {
  Json j = Json::object();
  j["time"] = IsoTime(d.Time);
  j["from"] = std::string(d.FromIP);
  j["port"] = d.FromPort;
  j["len"] = d.Len;
  j["hex"] = Hex(d.Bytes);
  if (d.Len < 0)
    j["cut"] = true;
  else if (IsPrintableUtf8(d.Bytes))
    j["text"] = std::string(d.Bytes);
  return j;
}

}  // namespace tools
