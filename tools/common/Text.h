// Text for people and for the terminal, as every tool writes it: printable UTF-8, hex, one
// line, counts and the system's reasons.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// Valid UTF-8 without control characters other than tab, line feed and carriage return.
bool IsPrintableUtf8(std::string_view bytes);
// "68656c6c6f", or with `spaced` "68 65 6c 6c 6f".
std::string Hex(std::string_view bytes, bool spaced = false);
// The text on one line: tab, line feed, carriage return and backslash as \t \n \r \\.
std::string OneLine(std::string_view text);
// Text from elsewhere (a process name, a word typed) made safe for a terminal: OneLine, and
// every other control byte as \xNN.
std::string Shown(std::string_view text);

// "1 datagram", "2 datagrams", "0 datagrams".
std::string Counted(long long n, std::string_view noun);
// The system's reason for `error` as a sentence part: "no such file or directory".
std::string Reason(int error);

}  // namespace tools
