// The real OS calls under skylark::sys::os, for the double to forward to.
#define SKYLARK_SOCKETS_REAL_NS skylark::sys::os
#include "platform/adapters_linux.cpp"
#include "platform/sockets_posix.cpp"
