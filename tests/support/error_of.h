// The message of the failure that an action raises, for tests that compare exact texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace palvorn::test_support {

// what() of the exception `action` throws, or "(no error)" when it throws none.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "(no error)";
}

}  // namespace palvorn::test_support
