// The identity check of a DevTools endpoint. The browser's debug port listens on 127.0.0.1, a
// loopback port that any user of the machine could hold instead, and whoever answers there is
// sent the injection with the controller secret. So before any DevTools request or connection
// the launcher asks the system who owns the listener on 127.0.0.1 of that port, and sends
// nothing unless it is the launcher's own user: a browser left open by an earlier run of the
// same user is still used.
#pragma once

#include <string>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket_owner.h"

namespace palvorn::browser {

// The owner lookup that the checks use; tests give their own.
using ListenerOwnerLookup = platform::ListenerOwner (*)(platform::LoopbackHost, int);

// The listener on 127.0.0.1 of a DevTools port belongs to another user, or its owner cannot be
// told. The message names the port.
class ForeignDevToolsPort : public Error {
 public:
  ForeignDevToolsPort(int port, platform::ListenerOwner owner);
  int port() const { return port_; }

 private:
  int port_;
};

// Fails with ForeignDevToolsPort unless nothing listens on 127.0.0.1 at `port` (a connection
// will then be refused, as it always was) or the listener is this user's.
void require_own_devtools_port(int port, ListenerOwnerLookup lookup);

}  // namespace palvorn::browser
