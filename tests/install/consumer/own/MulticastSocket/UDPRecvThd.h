// The application's own MulticastSocket/UDPRecvThd.h. A library header that reached it would fail
// to build.
#pragma once
#ifndef APP_OWN_HEADERS
#error "a Skylark Multicast header included the application's MulticastSocket/UDPRecvThd.h"
#endif
inline constexpr int kAppOwn_UDPRecvThd = 1;
