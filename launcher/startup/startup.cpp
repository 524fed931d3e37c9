// Placeholder until the start-up module lands.
#include "launcher/startup/startup.h"

namespace palvorn::startup {

int run_launcher(int, char**) { return 0; }

}  // namespace palvorn::startup
