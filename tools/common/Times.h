// Times as the tools print them, in local time with milliseconds.
#pragma once

#include <chrono>
#include <string>

namespace tools {

// "14:03:27.512"
std::string ClockTime(std::chrono::system_clock::time_point t);
// "2026-12-22T14:03:27.512", as JSON carries it.
std::string IsoTime(std::chrono::system_clock::time_point t);

}  // namespace tools
