// How mcast writes datagrams: local time, text or hex, JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcast {

// "14:03:27.512" and, for JSON, "2026-12-22T14:03:27.512", in local time.
std::string ClockTime(std::chrono::system_clock::time_point t);
std::string IsoTime(std::chrono::system_clock::time_point t);

// Valid UTF-8 without control characters other than tab, line feed and carriage return.
bool IsPrintableUtf8(std::string_view bytes);
std::string Hex(std::string_view bytes, bool spaced = false);
// The text on one line: tab, line feed, carriage return and backslash as \t \n \r \\.
std::string OneLine(std::string_view text);
// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// Text from elsewhere (a process name, a word typed) made safe for a terminal: OneLine, and
// every other control byte as \xNN.
std::string Shown(std::string_view text);

// "1 datagram", "2 datagrams", "0 datagrams".
std::string Counted(long long n, std::string_view noun);
// The system's reason for `error` as a sentence part: "no such file or directory".
std::string Reason(int error);

// The sequence number that `mcast send --seq` puts in front ("#42 "), if there is one.
std::optional<std::uint64_t> SequenceNumber(std::string_view payload);
std::string WithSequence(std::uint64_t n, std::string_view payload);

}  // namespace mcast
