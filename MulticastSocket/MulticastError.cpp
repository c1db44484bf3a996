/*
 * Gives TMulticastError values an error category of their own, so that they travel as
 * std::error_code just as errno values do. make_error_code pairs an enumerator's number with the
 * one category object, and message turns that number back into words.
 */
#include <skylark/MulticastError.h>

#include <string>

namespace skylark {
namespace {

class TMulticastCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "skylark.multicast"; }

  std::string message(int code) const override {
    switch (static_cast<TMulticastError>(code)) {
      case TMulticastError::ValueRefused:
        return "value refused";
      case TMulticastError::IgnoredWhileOpen:
        return "ignored: the component is open";
      case TMulticastError::AlreadyOpen:
        return "the component is open already";
      case TMulticastError::NotOpen:
        return "the component is not open";
      case TMulticastError::WriteDisabled:
        return "CanWrite is False";
      case TMulticastError::DatagramRefused:
        return "not a datagram to send";
      case TMulticastError::NoHostAddress:
        return "the host lists no IPv4 address";
      case TMulticastError::NoUdpProtocol:
        return "UDP is not in the host's protocol database";
      case TMulticastError::InterfaceDown:
        return "the interface is down";
      case TMulticastError::NoReceiveThread:
        return "the receive thread could not be started";
      case TMulticastError::RecvBufCapped:
        return "the kernel granted a smaller receive buffer";
    }
    // An error_code can be built from any int, so a number without a case still gets a text.
    return "unknown error " + std::to_string(code);
  }
};

}  // namespace

// Categories compare by address, so every code must refer to this one object; it is built on first
// use.
const std::error_category& MulticastCategory() {
  static const TMulticastCategory category;
  return category;
}

std::error_code make_error_code(TMulticastError error) {
  return {static_cast<int>(error), MulticastCategory()};
}

}  // namespace skylark
