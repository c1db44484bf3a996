// The list of contenders that this build has; libraries that were not found are left out
// with a note.
#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {

#ifdef SKYLARK_BENCH_LIBUV
// Each of these optional factories is declared under the same macro as its entry in the list
// below, so a build without the library holds no reference that the linker would have to resolve.
std::unique_ptr<Receiver> MakeLibuv(const Where& at, bool mmsg);
#endif
#ifdef SKYLARK_BENCH_ASIO
std::unique_ptr<Receiver> MakeAsio(const Where& at);
#endif
#ifdef SKYLARK_BENCH_URING
std::unique_ptr<Receiver> MakeUring(const Where& at);
#endif

// The order of the list matters: DrawCharts draws entry 0 in black and thicker, and reads the data
// columns of entry i from 2 + 3i, so index 3, raw recvfrom, has columns 11 to 13. A new entry in
// the middle shifts the columns of those after it. `notes` stays untouched when all three macros
// are defined.
std::vector<Contender> Contenders([[maybe_unused]] std::vector<std::string>& notes) {
  std::vector<Contender> list = {
      {"component", "component", [](const Where& at) { return MakeComponent(at, kReceiveBuffer); }},
      {"component, recvmmsg path", "componentmmsg",
       [](const Where& at) { return MakeComponent(at, kReceiveBuffer, true); }},
      {"component, 16 KiB buffer", "component16k",
       [](const Where& at) { return MakeComponent(at, 16384); }},
      {"raw recvfrom", "recvfrom", MakeRawRecvfrom},
      {"raw recvmmsg (32)", "recvmmsg", MakeRawRecvmmsg},
      {"raw UDP_GRO (recvmmsg, 64 × 64 KiB)", "gro", MakeRawGro},
  };
#ifdef SKYLARK_BENCH_URING
  list.push_back({"raw io_uring multishot", "uring", MakeUring});
#else
  notes.push_back("raw io_uring multishot left out: liburing-dev was not found at build time");
#endif
#ifdef SKYLARK_BENCH_LIBUV
  list.push_back({"libuv", "libuv", [](const Where& at) { return MakeLibuv(at, false); }});
  list.push_back({"libuv + UV_UDP_RECVMMSG", "libuvmmsg",
                  [](const Where& at) { return MakeLibuv(at, true); }});
#else
  notes.push_back("libuv left out: libuv1-dev was not found at build time");
#endif
#ifdef SKYLARK_BENCH_ASIO
  list.push_back({"Asio", "asio", MakeAsio});
#else
  notes.push_back("Asio left out: libasio-dev was not found at build time");
#endif
  return list;
}

}  // namespace bench
