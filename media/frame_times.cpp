#include "media/frame_times.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "util/time_math.h"

double orv_nominal_interval(const std::vector<int64_t>& all, int64_t unit) {
  std::vector<int64_t> times;
  times.reserve(std::min(all.size(), kOrvRateFrames));
  for (size_t i = 0; i < all.size() && i < kOrvRateFrames; ++i)
    if (all[i] != kOrvNoTime) times.push_back(all[i]);
  std::sort(times.begin(), times.end());
  std::vector<int64_t> intervals;
  for (size_t i = 1; i < times.size(); ++i) {
    // Sorted, so never negative; a difference 64 bits cannot hold is left out.
    if (const std::optional<int64_t> d = orv_time_sub(times[i], times[i - 1])) intervals.push_back(*d);
  }
  if (intervals.empty()) return 0;
  std::vector<int64_t> order(intervals);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2), order.end());
  const int64_t median = order[order.size() / 2];
  if (median <= 0) return 0;
  double sum = 0;
  size_t count = 0;
  const int64_t within = median / 2 + std::clamp<int64_t>(unit, 0, std::numeric_limits<int64_t>::max() / 2);
  for (int64_t d : intervals) {
    // Within half the median and the unit: |d - median| <= within, exact for any two intervals.
    // A repeated time is no interval.
    if (d <= 0 || !orv_time_within(d, median, within)) continue;
    sum += static_cast<double>(d);
    ++count;
  }
  return count ? sum / static_cast<double>(count) : 0;
}

int64_t orv_display_order::next(int32_t poc, bool idr) {
  if (!started_ || idr) {
    // The first picture of the new count is shown after every picture counted before it.
    if (started_) base_ += (last_ - first_ + step_ - 1) / step_ + 1;
    started_ = true;
    first_ = last_ = poc;
  }
  last_ = std::max<int64_t>(last_, poc);
  const int64_t apart = poc - first_;  // counts are 32-bit: no overflow
  // Rounded to the nearest place, halves away from the first picture.
  const int64_t places = apart >= 0 ? (apart + step_ / 2) / step_ : -((-apart + step_ / 2) / step_);
  return base_ + places;
}

void orv_display_order::idr_lost() {
  if (started_) base_ += (last_ - first_ + step_ - 1) / step_ + 1;
  started_ = true;
  first_ = last_ = 0;
}

int64_t orv_display_order::highest() const {
  if (!started_) return -1;
  return base_ + (last_ - first_ + step_ / 2) / step_;
}

int64_t orv_picture_order_step(const std::vector<int32_t>& pocs, const std::vector<bool>& idr) {
  std::vector<int64_t> counts;
  for (size_t i = 0; i < pocs.size() && i < kOrvRateFrames; ++i) {
    if (i > 0 && i < idr.size() && idr[i]) break;
    counts.push_back(pocs[i]);
  }
  const double step = orv_nominal_interval(counts);
  if (!(step >= 0.5) || step > (1u << 30)) return 2;
  return static_cast<int64_t>(std::llround(step));
}

bool orv_leading_frames::next(int64_t time, bool key, bool idr) {
  switch (state_) {
    case state::before_key:
      // The frames before the first I-frame cannot be decoded; they lead nothing.
      if (!key) return false;
      first_ = time;
      state_ = idr || time == kOrvNoTime ? state::over : state::after_key;
      return false;
    case state::after_key:
      if (!key && time != kOrvNoTime && time < first_) return true;
      state_ = state::over;  // a picture shown after the I-frame, or another key frame
      return false;
    case state::over:
      break;
  }
  return false;
}

bool orv_trimmed_frames::next(bool marked, bool key) {
  if (over_) return false;
  if (key && shown_) {
    over_ = true;
    return false;
  }
  if (!marked) shown_ = true;
  return marked;
}
