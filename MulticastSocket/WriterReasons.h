// What the configuration writers of both component classes say: while open they ignore a value,
// a value refused keeps the writer's rule in LastError, a value taken clears it; and the rules
// that both classes' properties share.
#pragma once

#include <skylark/MulticastError.h>
#include <skylark/core/String.h>
#include <skylark/core/TComponent.h>
#include <skylark/core/TStringList.h>
#include <skylark/core/TypeInfo.h>
#include "MulticastSocket/LastError.h"

namespace skylark {

// The property and a value as the writers' reasons name them: the value in form notation, a
// long text cut.
String Quoted(const TPropInfo& p, const TPropValue& value);

// The start of every configuration writer: while open the call is ignored, and LastError says
// so; false then.
bool Configurable(bool actived, TLastError& error, const TPropInfo& p, const TPropValue& value);

// A value refused: LastError keeps the writer's rule.
void Refused(TLastError& error, const TPropInfo& p, const TPropValue& value, const String& rule,
             TMulticastError code = TMulticastError::ValueRefused);

// The end of every configuration writer: a value taken clears LastError, one refused keeps
// the writer's rule in it.
void Decided(bool taken, TLastError& error, const TComponent& self, const TPropInfo& p,
             const TPropValue& value);

// A writer that takes every value while closed.
template <class T>
void TakeWhileClosed(bool actived, TLastError& error, const TPropInfo& p, T& field, T value) {
  if (!Configurable(actived, error, p, value)) return;
  field = value;
  error.Clear();
}

// The writer of a buffer size: 2048..63488 while closed.
void TakeBufSize(bool actived, TLastError& error, const TComponent& self, const TPropInfo& p,
                 std::int32_t& field, std::int32_t value);
// The writers of TimeToLive (0..255) and KernelRecvBufSize (0, or 2048 and more) while closed.
void TakeTimeToLive(bool actived, TLastError& error, const TComponent& self, const TPropInfo& p,
                    std::int32_t& field, std::int32_t value);
void TakeKernelRecvBufSize(bool actived, TLastError& error, const TComponent& self,
                           const TPropInfo& p, std::int32_t& field, std::int32_t value);

// "takes one of the host's <kind>addresses: a, b", or that the host lists none.
String HostAddressRule(const TStringList& addresses, const char* kind = "");

bool InBufRange(std::int32_t value);

// The rules of the properties that both classes have alike.
String BufSizeRule(const TComponent&);
String GroupPortRule(const TComponent&);
String CanReadRule(const TComponent&);
String CanWriteRule(const TComponent&);
String ActivedRule(const TComponent&);
String OnDataArriveRule(const TComponent&);
String MulticastLoopRule(const TComponent&);
String KernelRecvBufSizeRule(const TComponent&);
// What GroupPort `value` means where the open takes another port from it (the low 16 bits).
String PortEffect(std::int32_t value);

}  // namespace skylark
