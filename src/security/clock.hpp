// Wall-clock time in whole Unix seconds, passed in as a function so that tests can move time
// without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace folio::security {

using UnixClock = std::function<std::int64_t()>;

// The system clock, cut down to the whole second toward the past.
inline std::int64_t UnixSecondsNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

}  // namespace folio::security
