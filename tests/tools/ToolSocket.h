// A component as mcast makes it (MakeSocket), on 127.0.0.1 and an endpoint of the tests'.
#pragma once

#include <memory>

#include "tests/support/TestSupport.h"
#include "tools/mcast/Tool.h"

namespace mcast {

inline std::unique_ptr<TGroupSocket> ToolSocket(
    const skylark::test::Endpoint& at = skylark::test::FreshEndpoint()) {
  CommonOptions options;
  options.Interface = "127.0.0.1";
  options.Group = at.Group;
  options.Port = at.Port;
  return MakeSocket(options);
}

}  // namespace mcast
