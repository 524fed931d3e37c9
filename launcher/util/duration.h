// Time-outs and pauses travel as std::chrono::milliseconds. Where a time arrives as a number of
// seconds (the command line, JSON, a caller's own setting), it becomes a duration once, here.
#pragma once

#include <chrono>

namespace palvorn::util {

// `seconds` rounded to the nearest millisecond; a negative value stays negative (callers use it
// for "without end").
inline std::chrono::milliseconds from_seconds(double seconds) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace palvorn::util
