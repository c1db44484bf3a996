/*
 * Formats a wall-clock time in the local zone with strftime and appends the milliseconds, for
 * which strftime has no field; the two public functions differ only in their pattern.
 */
#include "tools/common/Times.h"

#include <cstdio>
#include <ctime>

namespace tools {
namespace {

std::string Stamp(std::chrono::system_clock::time_point t, const char* format) {
  using namespace std::chrono;
  // Whole seconds towards the past, so that a time before 1970 keeps milliseconds 0 to 999.
  const auto seconds = floor<std::chrono::seconds>(t);
  // One millisecond before 1970 floors to second -1, which leaves 999 here.
  const auto ms = duration_cast<milliseconds>(t - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  std::snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(ms));
  return text;
}

}  // namespace

std::string ClockTime(std::chrono::system_clock::time_point t) {
  return Stamp(t, "%H:%M:%S");
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  return Stamp(t, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace tools
