// The application's own framework/core/String.h. A library header that reached it would fail to
// build.
#pragma once
#ifndef APP_OWN_HEADERS
#error "a Skylark Multicast header included the application's framework/core/String.h"
#endif
inline constexpr int kAppOwn_String = 1;
