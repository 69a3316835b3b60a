#include "media/frame_times.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "util/time_math.h"

namespace {

// The intervals the nominal interval counts: their sum, their number, and the runs of
// neighbouring ones they make (each run's times lie at its two ends).
struct counted_intervals {
  double sum = 0;
  size_t count = 0;
  size_t runs = 0;
};

counted_intervals count_intervals(const std::vector<int64_t>& all, int64_t unit) {
  std::vector<int64_t> times;
  times.reserve(std::min(all.size(), kOrvRateFrames));
  for (size_t i = 0; i < all.size() && i < kOrvRateFrames; ++i)
    if (all[i] != kOrvNoTime) times.push_back(all[i]);
  std::sort(times.begin(), times.end());
  // Each interval, or none where 64 bits cannot hold it (sorted, so never negative).
  std::vector<std::optional<int64_t>> intervals;
  std::vector<int64_t> known;
  for (size_t i = 1; i < times.size(); ++i) {
    intervals.push_back(orv_time_sub(times[i], times[i - 1]));
    if (intervals.back()) known.push_back(*intervals.back());
  }
  counted_intervals out;
  if (known.empty()) return out;
  std::nth_element(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(known.size() / 2), known.end());
  const int64_t median = known[known.size() / 2];
  if (median <= 0) return out;
  const int64_t within = median / 2 + std::clamp<int64_t>(unit, 0, std::numeric_limits<int64_t>::max() / 2);
  bool in_run = false;
  for (const std::optional<int64_t>& d : intervals) {
    // Within half the median and the unit: |d - median| <= within, exact for any two intervals.
    // A repeated time is no interval.
    const bool counted = d && *d > 0 && orv_time_within(*d, median, within);
    if (counted) {
      out.sum += static_cast<double>(*d);
      ++out.count;
      if (!in_run) ++out.runs;
    }
    in_run = counted;
  }
  return out;
}

}  // namespace

double orv_nominal_interval(const std::vector<int64_t>& all, int64_t unit) {
  const counted_intervals c = count_intervals(all, unit);
  return c.count ? c.sum / static_cast<double>(c.count) : 0;
}

double orv_nominal_interval_precision(const std::vector<int64_t>& all, int64_t unit) {
  const counted_intervals c = count_intervals(all, unit);
  if (unit <= 0 || c.count == 0 || !(c.sum > 0)) return 0;
  // The intervals of a run add up to the distance between its two end times, each up to half a
  // unit off: the sum is up to a unit off per run.
  return static_cast<double>(c.runs) * static_cast<double>(unit) / c.sum;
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
