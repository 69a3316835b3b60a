#pragma once

// Arithmetic on times that come from a recording (picture times, start times, frame periods).
// A recording may hold any 64-bit value there, so every sum, difference and product is checked:
// a result that cannot be represented is no time at all, never a wrapped value. The one value
// that already means no time (FFmpeg's AV_NOPTS_VALUE, INT64_MIN) gives no time in every
// operation, and no operation gives it as a result.

#include <cstdint>
#include <limits>
#include <optional>

// A time that is not known (AV_NOPTS_VALUE).
constexpr int64_t kOrvNoTime = std::numeric_limits<int64_t>::min();

inline std::optional<int64_t> orv_time_result(bool overflow, int64_t value) {
  if (overflow || value == kOrvNoTime) return std::nullopt;
  return value;
}

// a + b; nullopt when either is no time or the sum cannot be represented.
inline std::optional<int64_t> orv_time_add(int64_t a, int64_t b) {
  if (a == kOrvNoTime || b == kOrvNoTime) return std::nullopt;
  int64_t r = 0;
  const bool overflow = __builtin_add_overflow(a, b, &r);
  return orv_time_result(overflow, r);
}

// a - b; nullopt when either is no time or the difference cannot be represented.
inline std::optional<int64_t> orv_time_sub(int64_t a, int64_t b) {
  if (a == kOrvNoTime || b == kOrvNoTime) return std::nullopt;
  int64_t r = 0;
  const bool overflow = __builtin_sub_overflow(a, b, &r);
  return orv_time_result(overflow, r);
}

// a * b; nullopt when either is no time or the product cannot be represented.
inline std::optional<int64_t> orv_time_mul(int64_t a, int64_t b) {
  if (a == kOrvNoTime || b == kOrvNoTime) return std::nullopt;
  int64_t r = 0;
  const bool overflow = __builtin_mul_overflow(a, b, &r);
  return orv_time_result(overflow, r);
}

// |a - b| <= limit, for any two times (limit >= 0); false when either is no time. Exact where
// the difference itself cannot be represented.
inline bool orv_time_within(int64_t a, int64_t b, int64_t limit) {
  if (a == kOrvNoTime || b == kOrvNoTime || limit < 0) return false;
  const uint64_t hi = static_cast<uint64_t>(a > b ? a : b);
  const uint64_t lo = static_cast<uint64_t>(a > b ? b : a);
  return hi - lo <= static_cast<uint64_t>(limit);  // modulo 2^64: the true distance, < 2^64
}
