// Waits for a condition that another process or thread brings about: polls it every `interval`
// (50 ms unless told) until it holds or `seconds` have passed, and looks once more at the end,
// so a condition that holds just as the time runs out still counts.
#pragma once

#include <chrono>
#include <thread>

namespace palvorn::test_support {

template <typename Condition>
bool eventually(Condition holds, double seconds,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(interval);
  }
  return holds();
}

}  // namespace palvorn::test_support
