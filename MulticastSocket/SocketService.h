// The MulticastSocket unit's start-up and shut-down of the socket service.
//
// Loading the library runs the initialization once and unloading it the finalization, so
// applications never call these; a package loader that runs the unit's table calls them too,
// and the use count keeps the service started until the last finalization.
#pragma once

namespace skylark {

// Raises the use count; the first one starts the service and throws
// Exception("Cannot use the socket service!") when it cannot.
void MulticastSocketInitialization();
// Lowers the use count; the last one stops the service. Never fails.
void MulticastSocketFinalization();
// The initializations not yet matched by a finalization.
int SocketServiceUseCount();

}  // namespace skylark
