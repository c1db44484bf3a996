/*
 * Builds the texts that configuration writers leave in the last error, and holds the writers for
 * values with a range. A writer first asks Configurable, which ends the call while the component
 * is open; then it tests the value, stores it only if it passes, and hands the verdict to Decided.
 * Decided clears the error or has Refused record the property's rule, so a refused or ignored
 * value leaves the field as it was.
 */
#include "MulticastSocket/WriterReasons.h"

#include <string>
#include <variant>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/KernelLimits.h"

namespace skylark {

String Quoted(const TPropInfo& p, const TPropValue& value) {
  // Null for a value that holds no String; such a value takes the property's own text form
  // instead.
  const auto* text = std::get_if<String>(&value);
  return p.Name + " " + (text != nullptr ? FormQuoteShort(*text) : p.Text(value));
}

bool Configurable(bool actived, TLastError& error, const TPropInfo& p, const TPropValue& value) {
  if (!actived) return true;
  // The caller must return on false without reaching Decided, which would replace this message or
  // clear it.
  error.Set(Quoted(p, value) + " ignored: the component is open",
            TMulticastError::IgnoredWhileOpen);
  return false;
}

void Refused(TLastError& error, const TPropInfo& p, const TPropValue& value, const String& rule,
             TMulticastError code) {
  error.Set(Quoted(p, value) + " refused: " + rule, code);
}

// Stores nothing itself: the caller sets the field first and passes the same verdict here. The
// rule is asked for only on a refusal.
void Decided(bool taken, TLastError& error, const TComponent& self, const TPropInfo& p,
             const TPropValue& value) {
  if (taken) {
    error.Clear();
    return;
  }
  Refused(error, p, value, p.Rule(self));
}

// `kind` goes directly before "addresses", so a nonempty one must bring its own trailing blank.
String HostAddressRule(const TStringList& addresses, const char* kind) {
  if (addresses.Count() == 0)
    return String("takes one of the host's ") + kind + "addresses, and the host lists none";
  String list;
  for (const String& a : addresses.Items()) list += (list.empty() ? "" : ", ") + a;
  return String("takes one of the host's ") + kind + "addresses: " + list;
}

bool InBufRange(std::int32_t value) {
  return value >= TMulticastSocket::kMinBufSize && value <= TMulticastSocket::kMaxBufSize;
}

void TakeBufSize(bool actived, TLastError& error, const TComponent& self, const TPropInfo& p,
                 std::int32_t& field, std::int32_t value) {
  if (!Configurable(actived, error, p, value)) return;
  if (InBufRange(value)) field = value;
  Decided(InBufRange(value), error, self, p, value);
}

void TakeTimeToLive(bool actived, TLastError& error, const TComponent& self, const TPropInfo& p,
                    std::int32_t& field, std::int32_t value) {
  if (!Configurable(actived, error, p, value)) return;
  const bool taken = value >= 0 && value <= 255;
  if (taken) field = value;
  Decided(taken, error, self, p, value);
}

void TakeKernelRecvBufSize(bool actived, TLastError& error, const TComponent& self,
                           const TPropInfo& p, std::int32_t& field, std::int32_t value) {
  if (!Configurable(actived, error, p, value)) return;
  // Zero passes apart from the range, while 1 to 2047 and negatives are refused. There is no upper
  // test, since the kernel caps the size itself.
  const bool taken = value == 0 || value >= TMulticastSocket::kMinBufSize;
  if (taken) field = value;
  Decided(taken, error, self, p, value);
}

String BufSizeRule(const TComponent&) {
  return "takes " + std::to_string(TMulticastSocket::kMinBufSize) + " to " +
         std::to_string(TMulticastSocket::kMaxBufSize);
}

String GroupPortRule(const TComponent&) {
  return "takes any 32-bit integer, of which the open uses the low 16 bits";
}

String PortEffect(std::int32_t value) {
  // The cast keeps the value modulo 65536: 70000 gives 4464, -1 gives 65535 and 65536 gives 0.
  const auto port = static_cast<std::uint16_t>(value);
  // Empty means that the port is used as written; 0 is left out because it has an effect to report
  // although the cast keeps it.
  if (value == port && port != 0) return String();
  if (port == 0) return "the open uses port 0 (the low 16 bits): the system picks a free port";
  return "the open uses port " + std::to_string(port) + " (the low 16 bits)";
}

String CanReadRule(const TComponent&) {
  return "takes True or False: whether the open joins the group and receives";
}

String CanWriteRule(const TComponent&) {
  return "takes True or False: whether the open prepares for sending to the group";
}

String ActivedRule(const TComponent&) {
  return "takes True to open on LocalAddress:GroupPort and join GroupAddress, False to close";
}

String OnDataArriveRule(const TComponent&) {
  return "takes a method of the form's root, or none; while open with a handler it keeps that "
         "handler";
}

String MulticastLoopRule(const TComponent&) {
  return "takes True or False: whether this host's own sockets may get what the component sends "
         "to the group";
}

String KernelRecvBufSizeRule(const TComponent&) {
  String rule = "takes 0 (the group socket's buffer is RecvBufSize) or " +
                std::to_string(TMulticastSocket::kMinBufSize) + " to " + std::to_string(INT32_MAX) +
                " bytes, of which the kernel grants at most net.core.rmem_max";
  // The limit is looked up at each call, and the rule goes without it when none is returned.
  if (const auto limit = RecvBufLimit()) rule += " (" + std::to_string(*limit) + " here)";
  return rule;
}

}  // namespace skylark
