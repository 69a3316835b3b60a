#include "stitcher/frame_instant.h"

#include <algorithm>
#include <cmath>

#include "util/time_math.h"

namespace {

// |a - b| exactly, for any two times (the true distance fits 64 unsigned bits).
uint64_t instant_distance(int64_t a, int64_t b) {
  const uint64_t hi = static_cast<uint64_t>(std::max(a, b));
  const uint64_t lo = static_cast<uint64_t>(std::min(a, b));
  return hi - lo;
}

// The time most lenses agree on (`agreeing(t)`: how many lie within half a period of t), on a
// tie the first lens's: where no time on the rig's timeline is known at all.
template <typename Agreeing>
std::optional<int64_t> agreed_instant(const std::vector<std::optional<int64_t>>& at, Agreeing agreeing) {
  std::optional<int64_t> instant;
  size_t best = 0;
  for (const auto& a : at) {
    if (!a) continue;
    const size_t count = agreeing(*a);
    if (count > best) {
      best = count;
      instant = *a;
    }
  }
  return instant;
}

}  // namespace

std::optional<int64_t> frame_offset(int64_t picture_us, int64_t start_us) {
  return orv_time_sub(picture_us, start_us);
}

std::optional<int64_t> frame_grid_time(uint32_t set, int64_t period_us) {
  return orv_time_mul(static_cast<int64_t>(set), period_us);
}

bool frame_times_near(int64_t a, int64_t b, int64_t period_us) {
  // 2 d <= period, for a whole d, is d <= period / 2 rounded down.
  return orv_time_within(a, b, std::max<int64_t>(period_us, 0) / 2);
}

frame_instant find_frame_instant(const std::vector<std::optional<int64_t>>& at, uint32_t set, int64_t period_us,
                                 const std::optional<int64_t>& previous) {
  frame_instant r;
  auto agreeing = [&](int64_t t) {
    size_t count = 0;
    for (const auto& a : at) count += a && frame_times_near(*a, t, period_us);
    return count;
  };
  // A period after the instant before; without it (or where that cannot be represented), where
  // frame `set` lies from the rig's start.
  std::optional<int64_t> expected = previous ? orv_time_add(*previous, period_us) : std::nullopt;
  if (!expected) expected = frame_grid_time(set, period_us);
  std::optional<int64_t> instant;
  if (expected) {
    // A lens's time near it that most lenses agree on, else that time itself.
    instant = expected;
    size_t best = 0;
    for (const auto& a : at) {
      if (!a || !frame_times_near(*a, *expected, period_us)) continue;
      const size_t count = agreeing(*a);
      if (count > best || (count == best && instant_distance(*a, *expected) < instant_distance(*instant, *expected))) {
        best = count;
        instant = *a;
      }
    }
  } else {
    instant = agreed_instant(at, agreeing);
  }
  r.instant = instant;
  r.places.reserve(at.size());
  for (const auto& a : at) {
    if (!a || !instant)
      r.places.push_back(frame_place::no_time);
    else if (frame_times_near(*a, *instant, period_us))
      r.places.push_back(frame_place::on);
    else
      r.places.push_back(*a > *instant ? frame_place::ahead : frame_place::behind);
  }
  return r;
}

std::optional<int64_t> frame_next_time(const std::optional<int64_t>& last, bool first, int64_t period_us) {
  if (first) return 0;
  if (!last) return std::nullopt;
  return orv_time_add(*last, period_us);
}

bool frame_follows(const std::optional<int64_t>& expected, int64_t at, int64_t period_us) {
  return expected && frame_times_near(at, *expected, period_us);
}

bool frame_rates_agree(double a, double a_precision, double b, double b_precision) {
  if (!(a > 0) || !(b > 0) || !std::isfinite(a) || !std::isfinite(b)) return false;
  const auto off = [](double precision) { return std::isfinite(precision) && precision > 0 ? precision : 0.0; };
  return std::fabs(a - b) <= kFrameRateTolerance * std::max(a, b) + off(a_precision) * a + off(b_precision) * b;
}
