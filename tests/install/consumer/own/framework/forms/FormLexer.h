// The application's own framework/forms/FormLexer.h. A library header that reached it would fail to
// build.
#pragma once
#ifndef APP_OWN_HEADERS
#error "a Skylark Multicast header included the application's framework/forms/FormLexer.h"
#endif
inline constexpr int kAppOwn_FormLexer = 1;
