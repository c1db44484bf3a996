// TMulticastError: the codes of TMulticastSocket::LastErrorCode() for a failure that is not a
// system call's: a value that a writer refused, or an operation in a state that does not
// allow it. A failed system call gives the system's own code instead (std::system_category()).
//
//   socket.SetSendBufSize(100);
//   if (socket.LastErrorCode() == skylark::TMulticastError::ValueRefused) ...
//   socket.SetActived(true);
//   if (socket.LastErrorCode() == std::errc::address_in_use) ...  // EADDRINUSE: the port is held
//
// Branch on the codes; LastError() says the same for people, with the values, and its words
// may change.
#pragma once

#include <system_error>

#include <skylark/Export.h>

namespace skylark {

enum class TMulticastError {
  // 0 is no error, as for every std::error_code.
  ValueRefused = 1,  // a writer refused the value: outside the property's rule
  IgnoredWhileOpen,  // a configuration writer while open; OnDataArrive while open with a handler
  AlreadyOpen,       // AddToGroup or Connect on a component that holds its sockets already
  NotOpen,           // Send on a component that is closed
  WriteDisabled,     // Send on a component opened with CanWrite False
  DatagramRefused,   // Send of a count outside 0 to 65507, or of a count without bytes behind it
  NoHostAddress,     // LocalAddress: the host lists no IPv4 address at all
  NoUdpProtocol,     // the open: the host's protocol database has no entry "UDP"
  InterfaceDown,     // the open: the interface that carries LocalAddress is down
  NoReceiveThread,   // the receive thread could not be started, for a reason not the system's
  // Not a failure: the open succeeded, but the kernel granted the group socket less buffer
  // than KernelRecvBufSize asked for (at most net.core.rmem_max).
  RecvBufCapped,
};

// The category of TMulticastError codes, named "skylark.multicast"; its message() is a short
// phrase for each code ("value refused").
SKYLARK_API const std::error_category& MulticastCategory();

SKYLARK_API std::error_code make_error_code(TMulticastError error);

}  // namespace skylark

template <>
struct std::is_error_code_enum<skylark::TMulticastError> : std::true_type {};
