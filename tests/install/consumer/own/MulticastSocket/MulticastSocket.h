// The application's own MulticastSocket/MulticastSocket.h. A library header that reached it would
// fail to build.
#pragma once
#ifndef APP_OWN_HEADERS
#error "a Skylark Multicast header included the application's MulticastSocket/MulticastSocket.h"
#endif
inline constexpr int kAppOwn_MulticastSocket = 1;
