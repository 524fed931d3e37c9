/*
 * Takes the controller lock by listening on the loopback port; any thrown Error means the port is
 * held elsewhere.
 */
#include "launcher/startup/controller_lock.h"

#include "launcher/platform/errors.h"

namespace palvorn::startup {

std::optional<ControllerLock> acquire_controller_lock() {
  platform::ListenOptions options;
  options.backlog = 1;
  // Without address reuse, any socket already bound to the port makes listen_tcp fail.
  options.reuse_address = false;
  try {
    return ControllerLock(platform::listen_tcp("127.0.0.1", CONTROLLER_LOCK_PORT, options));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace palvorn::startup
