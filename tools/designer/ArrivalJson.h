// One datagram of a run as JSON: the tools' datagram object (tools/common/DatagramJson.h) with
// "component" after it, as `designer run --json` prints it and the design page reads it.
#pragma once

#include <string>

#include "tools/designer/DesignSession.h"

namespace designer {

std::string ArrivalJson(const Arrival& a);

}  // namespace designer
