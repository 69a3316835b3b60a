/*
 * Decides, frame set by frame set, whether the stitch loop stitches, bridges a gap or fails the
 * run. The free functions classify one lens's picture from facts the loop gathers, and measure a
 * gap against its limit and the precision of its times. frame_gap::take folds the per-lens classes
 * of one set into a verdict. A frame_gap carries the open gap across calls: its first set and
 * instant, its count of instants, the lenses it has named and each named lens's first usable time
 * since.
 */
#include "stitcher/frame_gap.h"

#include <algorithm>
#include <cmath>

#include "util/time_math.h"

// The two flags that distrust the time win over every place. A picture on its instant is then only
// cut_short, damaged or usable, and one ahead falls through to the checks below in their order.
lens_picture classify_picture(frame_place place, bool damaged, bool next_frame, bool fed_in_between,
                              unread_frames unread, bool past_last_frame, bool uncounted_up_to_it,
                              bool time_contradicted) {
  if (time_contradicted) return lens_picture::contradicted;
  if (uncounted_up_to_it) return lens_picture::uncounted;
  switch (place) {
    case frame_place::on:
      if (past_last_frame) return lens_picture::cut_short;
      return damaged ? lens_picture::damaged : lens_picture::usable;
    case frame_place::no_time:
      return lens_picture::no_time;
    case frame_place::behind:
      return next_frame ? lens_picture::drifted : lens_picture::behind;
    case frame_place::ahead:
      break;
  }
  if (next_frame) return lens_picture::drifted;
  if (past_last_frame) return lens_picture::cut_short;
  if (unread == unread_frames::unplaced) return lens_picture::unreadable;
  if (unread == unread_frames::placed) return lens_picture::unread;
  if (fed_in_between) return lens_picture::lost_by_decoder;
  return lens_picture::missing;
}

bool passes_last_frame(const std::vector<int64_t>& ending, int64_t since, int64_t picture,
                       const std::vector<int64_t>& missed) {
  if (ending.empty()) return false;
  const int64_t last = ending.back();
  // Example: ending {100, 140, 120}, since 80, picture 140, missed {120}: last 120 lies between
  // and 140 was fed, so the result is true; missed {100, 120} gives false, and an empty missed
  // list passes.
  return last > since && last < picture && std::find(ending.begin(), ending.end(), picture) != ending.end() &&
         std::all_of(missed.begin(), missed.end(), [last](int64_t t) { return t == last; });
}

bool same_frame_again(const std::optional<int64_t>& last, const std::optional<int64_t>& time, bool one_picture) {
  return one_picture && last && time && *last == *time;
}

bool one_picture_fed(const std::optional<orv_frame_identity>& a, const std::optional<orv_frame_identity>& b) {
  return !a || !b || *a == *b;
}

bool picture_ahead(lens_picture p) {
  return p == lens_picture::missing || p == lens_picture::lost_by_decoder || p == lens_picture::unread;
}

bool gap_may_take(lens_picture p) {
  return p == lens_picture::damaged || p == lens_picture::no_time || picture_ahead(p);
}

int64_t gap_precision(int64_t tick_us, int64_t period_us, double exact_period_us, int64_t limit_us) {
  const int64_t tick = std::clamp<int64_t>(tick_us, 1, std::max<int64_t>(period_us / 2, 1));
  if (!(exact_period_us > 0) || !std::isfinite(exact_period_us) || limit_us <= 0) return tick;
  const double periods = static_cast<double>(limit_us) / exact_period_us + 1;
  // Example at 60 frames per second: period 16667 against 16666.67 with a 2 s limit gives 121
  // periods times 0.33, which rounds up to 41, so a tick of 1000 gives 1041.
  const double rounding = std::ceil(periods * std::fabs(static_cast<double>(period_us) - exact_period_us));
  // A rounding beyond what a time can hold leaves no gap too long but one of unknown times.
  return tick + static_cast<int64_t>(std::min(rounding, 4e18));
}

bool gap_longer_than(const std::optional<int64_t>& first, const std::optional<int64_t>& instant, int64_t period_us,
                     int64_t limit_us, int64_t precision_us) {
  if (limit_us <= 0) return true;
  // A missing time, or a difference or sum that cannot be represented, gives none and so counts as
  // too long.
  const std::optional<int64_t> lasts = first && instant ? orv_time_sub(*instant, *first) : std::nullopt;
  // Example with period 40000, limit 2000000 and precision 1000: lasts 1960000 is bridged, while
  // 2000000 is not.
  const std::optional<int64_t> reach = orv_time_add(limit_us, precision_us);
  // instant + period > first + limit + precision
  return !lasts || !reach || *lasts > *reach - period_us;
}

bool gap_returns_too_late(const std::optional<int64_t>& first, int64_t next_at, int64_t limit_us,
                          int64_t precision_us) {
  const std::optional<int64_t> reach = orv_time_add(limit_us, precision_us);
  // Too late when next_at lies farther from first than the limit plus the precision.
  return !first || !reach || !orv_time_within(next_at, *first, *reach);
}

// No lens is named, and none has a usable-again time, until a gap opens.
frame_gap::frame_gap(size_t lenses, int64_t period_us, int64_t limit_us, int64_t precision_us)
    : lenses_(lenses), period_us_(period_us), limit_us_(limit_us), precision_us_(precision_us), named_(lenses, false),
      usable_again_(lenses) {}

frame_gap::step frame_gap::take(uint32_t set, const std::optional<int64_t>& instant,
                                const std::vector<lens_picture>& lenses, const std::vector<std::optional<int64_t>>& at) {
  step s;
  s.named.assign(lenses_, false);
  s.hold.assign(lenses_, false);
  s.fault.assign(lenses_, false);
  bool usable = true, faults = false;
  for (size_t j = 0; j < lenses_; ++j) {
    usable = usable && lenses[j] == lens_picture::usable;
    // A lens is a fault only for a class that is neither usable nor one a gap may take.
    s.fault[j] = lenses[j] != lens_picture::usable && !gap_may_take(lenses[j]);
    faults = faults || s.fault[j];
  }
  // While a gap is open, each named lens keeps the time of its first usable picture since; a time
  // already set is not overwritten.
  for (size_t j = 0; j < lenses_ && open_; ++j)
    if (named_[j] && !usable_again_[j] && lenses[j] == lens_picture::usable) usable_again_[j] = at[j];
  if (usable) {
    s.what = verdict::stitch;
    // named_ and usable_again_ are left as they are, up to the next gap's opening.
    s.repeats = open_ ? instants_ : 0;
    open_ = false;
    return s;
  }
  // Checked before a gap opens, so a fault never opens one and leaves an open one open.
  if (faults) {
    s.what = verdict::fault;
    s.was_open = open_;
    return s;
  }
  if (!open_) {
    open_ = true;
    s.opened = true;
    first_ = set;
    // An unknown instant falls back to the set's grid time, which may itself be none.
    first_instant_ = instant ? instant : frame_grid_time(set, period_us_);
    instants_ = 0;
    named_.assign(lenses_, false);
    usable_again_.assign(lenses_, std::nullopt);
  }
  for (size_t j = 0; j < lenses_; ++j) {
    if (lenses[j] == lens_picture::usable) continue;
    // A lens is reported as named only at the first set of this gap that misses it.
    s.named[j] = !named_[j];
    named_[j] = true;
    s.hold[j] = picture_ahead(lenses[j]);
  }
  ++instants_;
  // Longer than the limit: already, or certainly so where a lens's next picture lies beyond it.
  bool too_long = gap_longer_than(first_instant_, instant ? instant : frame_grid_time(set, period_us_), period_us_, limit_us_,
                                  precision_us_);
  // A gap not yet over the limit is still too long if a lens holding a later picture has no time
  // or comes back beyond the limit.
  for (size_t j = 0; j < lenses_ && !too_long; ++j)
    if (picture_ahead(lenses[j]))
      too_long = !at[j] || gap_returns_too_late(first_instant_, *at[j], limit_us_, precision_us_);
  s.what = too_long ? verdict::too_long : verdict::bridge;
  return s;
}
