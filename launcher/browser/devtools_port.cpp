#include "launcher/browser/devtools_port.h"

namespace palvorn::browser {

namespace {

std::string foreign_port_message(int port, platform::ListenerOwner owner) {
  const std::string where = "port " + std::to_string(port) + " of 127.0.0.1";
  const std::string advice = " Close that program, or start PalVorn with another --debug-port.";
  // UNKNOWN gets its own wording. Every other owner value passed here gets the other-user message.
  if (owner == platform::ListenerOwner::UNKNOWN) {
    return "PalVorn cannot tell which user's program listens on " + where +
           ", so it sends it nothing." + advice;
  }
  return "A program of another user listens on " + where +
         ", where the browser's debug port should be. PalVorn sends it nothing." + advice;
}

}  // namespace

ForeignDevToolsPort::ForeignDevToolsPort(int port, platform::ListenerOwner owner)
    : Error(foreign_port_message(port, owner)), port_(port) {}

void require_own_devtools_port(int port, ListenerOwnerLookup lookup) {
  const platform::ListenerOwner owner = lookup(platform::LoopbackHost::IPV4, port);
  // NONE passes because a connection to an empty port is then refused anyway. Any owner other than
  // NONE or OWN_USER throws.
  if (owner == platform::ListenerOwner::NONE || owner == platform::ListenerOwner::OWN_USER) return;
  throw ForeignDevToolsPort(port, owner);
}

}  // namespace palvorn::browser
