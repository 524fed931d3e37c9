// Waits for a condition that another process brings about: polls it every 50 ms until it holds
// or `seconds` have passed, and looks once more at the end, so a condition that holds just as
// the time runs out still counts.
#pragma once

#include <chrono>
#include <thread>

namespace palvorn::test_support {

template <typename Condition>
bool eventually(Condition holds, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

}  // namespace palvorn::test_support
