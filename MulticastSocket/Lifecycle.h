// The open, the close, the receiver's start and the handler's writer of a component class:
// one body for TMulticastSocket and TMulticastSocket6, which differ only in their endpoint's
// steps (AddToGroup, Leave). C has FActived, FCanRead, FOnDataArrive, FSendBufSize, FEndpoint
// (a TGroupEndpoint with Leave) and AddToGroup.
#pragma once

#include <system_error>

#include <skylark/MulticastError.h>
#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include "MulticastSocket/GroupEndpoint.h"

namespace skylark {

template <class C>
struct TSocketLifecycle {
  static void SetActived(C& c, bool value) {
    if (value == c.FActived) {
      c.FEndpoint->LastError.Clear();  // it holds already: taken
      return;
    }
    // The results are dropped on purpose: Actived reading back false is the report, and
    // LastError the reason. Connect starts the receiver last, so nothing may follow it.
    if (value) {
      Connect(c);
      return;
    }
    DisConnect(c);
    c.FEndpoint->LastError.Clear();
  }

  static bool Connect(C& c) {
    auto& e = *c.FEndpoint;
    if (e.SocketHandle != sys::kNoSocket) {
      e.LastError.Set(e.OpenAlready("Connect"), TMulticastError::AlreadyOpen);
      return false;
    }
    // A new open forgets what ended the last one's receiver.
    e.Open = e.ReceiveError->Renew();
    if (c.AddToGroup() != 0) return false;
    // Open before the receiver runs: its handler may clear Actived or destroy the component on
    // its very first call, so starting it is the last step and nothing here follows it.
    c.FActived = true;
    if (!c.FCanRead || !c.FOnDataArrive) return true;
    String why;
    if (const std::error_code code = e.StartReceiver(c.FOnDataArrive, c.FSendBufSize, why)) {
      DisConnect(c);  // no thread could be started: do not stay half open
      e.LastError.Set(why, code);
      return false;
    }
    return true;
  }

  static bool DisConnect(C& c) {
    bool closed = Close(c);
    if (closed) c.FActived = false;
    return closed;
  }

  static bool Close(C& c) {
    c.FEndpoint->StopReceiver();
    c.FEndpoint->Leave();
    c.FEndpoint->CloseSockets();
    return true;
  }

  static void StartReceive(C& c) {
    String why;
    // SendBufSize, not RecvBufSize, is the receive length.
    if (const std::error_code code =
            c.FEndpoint->StartReceiver(c.FOnDataArrive, c.FSendBufSize, why))
      c.FEndpoint->LastError.Set(why, code);
  }

  // `name` is the property's published name, for the reasons.
  static void SetOnRecv(C& c, TUDPOnRecv value, const String& name) {
    auto& e = *c.FEndpoint;
    if (c.FActived && c.FOnDataArrive) {
      e.LastError.Set(name + " ignored: the component is open with a handler assigned",
                      TMulticastError::IgnoredWhileOpen);
      return;
    }
    c.FOnDataArrive = value;
    e.LastError.Clear();
    // The start comes last; when no thread could be started, the assignment can be tried again.
    if (!c.FActived || !c.FCanRead || !value) return;
    String why;
    if (const std::error_code code = e.StartReceiver(value, c.FSendBufSize, why)) {
      c.FOnDataArrive = {};
      e.LastError.Set(name + " refused: " + why, code);
    }
  }
};

}  // namespace skylark
