#pragma once

// Times in microseconds carried in a struct timeval, as the decoder's buffers carry them, there
// and back for any 64-bit time. A time that is not known (kOrvNoTime, FFmpeg's AV_NOPTS_VALUE)
// travels as a timeval that no time gives, and comes back as no time: never as a wrapped value
// or as 0.

#include <sys/time.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "util/time_math.h"

// The timeval that stands for no time: its seconds lie below those of any 64-bit microsecond
// count.
inline struct timeval orv_no_timeval() {
  struct timeval t;
  t.tv_sec = std::numeric_limits<time_t>::min();
  t.tv_usec = 0;
  return t;
}

inline struct timeval orv_timeval_from_us(int64_t us) {
  if (us == kOrvNoTime) return orv_no_timeval();
  struct timeval t;
  // Whole seconds rounded down, and the microseconds left over (0 to 999999).
  int64_t seconds = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_usec = static_cast<suseconds_t>(rest);
  return t;
}

// kOrvNoTime for the timeval of no time, and for any that no 64-bit microsecond count gives.
inline int64_t orv_us_from_timeval(const struct timeval& t) {
  if (t.tv_usec < 0 || t.tv_usec >= 1000000) return kOrvNoTime;
  const int64_t seconds = static_cast<int64_t>(t.tv_sec);
  const int64_t rest = static_cast<int64_t>(t.tv_usec);
  // Below zero, a second less and a million microseconds more keep the product in range where
  // the time itself is.
  const bool borrow = seconds < 0 && rest > 0;
  const std::optional<int64_t> whole = orv_time_mul(borrow ? seconds + 1 : seconds, 1000000);
  if (!whole) return kOrvNoTime;
  const std::optional<int64_t> us = orv_time_add(*whole, borrow ? rest - 1000000 : rest);
  return us ? *us : kOrvNoTime;
}
