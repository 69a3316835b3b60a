#include "util/wait_clock.h"

#include <algorithm>
#include <mutex>

orv_wait_clock::time_point orv_wait_clock::now() {
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  static duration counted{0};
  std::lock_guard<std::mutex> guard(lock);
  const auto steady = std::chrono::steady_clock::now();
  // The steady clock never goes back; the step is what passed since the last look, capped.
  counted += std::min<duration>(steady - last, kMaxStep);
  last = steady;
  return time_point(counted);
}
