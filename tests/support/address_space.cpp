/*
 * Holds the registered ports in one mutex-guarded set shared by every thread, and joins them into
 * the override text.
 */
#include "tests/support/address_space.h"

#include <mutex>
#include <set>

namespace palvorn::test_support {

namespace {

std::mutex g_mutex;
std::set<int>& public_ports() {
  static std::set<int> ports;
  return ports;
}

}  // namespace

void make_public(int port) {
  std::lock_guard lock(g_mutex);
  public_ports().insert(port);
}

std::string public_address_space_overrides() {
  std::lock_guard lock(g_mutex);
  std::string text;
  for (int port : public_ports()) {
    if (!text.empty()) text += ",";
    text += "127.0.0.1:" + std::to_string(port) + "=public";
  }
  return text;
}

}  // namespace palvorn::test_support
