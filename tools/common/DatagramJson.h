// One datagram as every tool writes it in JSON, `mcast listen --json` as `designer run --json`
// and the design page:
//
//   {"time":"2026-12-22T14:03:27.512","from":"127.0.0.1","port":7123,"len":5,
//    "hex":"68656c6c6f","text":"hello"}
//
// time: local time of arrival; from, port: the sender; len: what the handler was given, -1 for
// a datagram longer than the receive length; hex: the bytes received (for a cut datagram its
// first part); text: the bytes as text, only when they are printable UTF-8 and whole; cut:
// true, only for a cut datagram. A tool may add members after these (the designer adds
// "component").
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tools/common/Json.h"

namespace tools {

struct Datagram {
  std::chrono::system_clock::time_point Time;
  std::string_view FromIP;
  std::uint16_t FromPort = 0;
  std::int32_t Len = 0;
  std::string_view Bytes;  // what the handler's buffer held of it
};

Json DatagramJson(const Datagram& d);

}  // namespace tools
