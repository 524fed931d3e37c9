// Placeholder until the update module lands.
#include "launcher/update/update_check.h"

namespace palvorn::update {

UpdateStatus check_for_update(const std::string&, const std::string& current_version,
                              const std::optional<config::PackagedConfig>&) {
  UpdateStatus s = UpdateStatus::object();
  s["currentVersion"] = current_version;
  return s;
}

}  // namespace palvorn::update
