// The application's own platform/sockets.h. A library header that reached it would fail to build.
#pragma once
#ifndef APP_OWN_HEADERS
#error "a Skylark Multicast header included the application's platform/sockets.h"
#endif
inline constexpr int kAppOwn_sockets = 1;
