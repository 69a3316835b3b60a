#include "stitcher/rig_timeline.h"

#include <algorithm>
#include <limits>

#include "util/orvlog.h"
#include "util/time_math.h"

namespace {

using refusal = rig_timeline::refusal;

// A lens of a clock, and the time it is compared by.
struct clock_member {
  size_t lens;
  int64_t at;
};

int64_t half_period(int64_t period_us) { return std::max<int64_t>(period_us, 0) / 2; }

// The whole frames (at least 1) that `d` lies after a time, within a quarter of a period (the
// jitter of times that keep a rate); none where it lies a part of a frame off them, or not after
// it.
std::optional<int64_t> whole_frames(int64_t d, int64_t period_us) {
  if (period_us <= 0 || d <= 0) return std::nullopt;
  const int64_t n = d / period_us + (d % period_us > period_us / 2 ? 1 : 0);
  const std::optional<int64_t> at = orv_time_mul(n, period_us);
  if (n < 1 || !at || !orv_time_within(d, *at, period_us / 4)) return std::nullopt;
  return n;
}

// How far a gap at the start may reach: the gap limit and the precision of the times, at most
// as far as 64 bits hold (negative: nowhere).
int64_t gap_reach(int64_t limit_us, int64_t precision_us) {
  int64_t r = 0;
  if (!__builtin_add_overflow(limit_us, precision_us, &r)) return r;
  return limit_us > 0 ? std::numeric_limits<int64_t>::max() : -1;
}

// `d` after the rig's start lies beyond what a gap at the start may bridge.
bool beyond_limit(int64_t d, int64_t limit_us, int64_t precision_us) {
  return !orv_time_within(d, 0, gap_reach(limit_us, precision_us));
}

double timeline_seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

rig_timeline place_rig_lenses(const std::vector<lens_start_facts>& lenses, int64_t period_us, int64_t limit_us,
                              int64_t precision_us) {
  const int64_t half = half_period(period_us);
  rig_timeline t;
  t.places.resize(lenses.size());
  // Per lens, what refuses it (the first lens refused is named).
  std::vector<std::optional<std::pair<refusal, int64_t>>> refused(lenses.size());
  std::vector<int64_t> shift_us(lenses.size(), 0);
  for (size_t j = 0; j < lenses.size(); ++j)
    if (lenses[j].begins_us && *lenses[j].begins_us != kOrvNoTime) t.places[j].start_us = lenses[j].begins_us;
  const int64_t reach = gap_reach(limit_us, precision_us);

  for (const lens_clock clock : {lens_clock::known_origin, lens_clock::arbitrary_origin}) {
    std::vector<clock_member> members;
    for (size_t j = 0; j < lenses.size(); ++j) {
      const lens_start_facts& f = lenses[j];
      if (f.clock != clock) continue;
      std::optional<int64_t> at;
      if (!f.contradicted && f.begins_us && *f.begins_us != kOrvNoTime)
        at = clock == lens_clock::known_origin ? f.after_origin_us : orv_time_sub(*f.begins_us, f.reorder_us);
      if (at && *at != kOrvNoTime)
        members.push_back({j, *at});
      else if (f.lost_by_clock)  // compared with none: nothing excuses it
        refused[j] = std::make_pair(refusal::lost_beginning, int64_t{0});
    }
    if (members.empty()) continue;
    auto agreeing = [&](int64_t at) {
      return static_cast<size_t>(std::count_if(members.begin(), members.end(), [&](const clock_member& m) {
        return orv_time_within(m.at, at, half);
      }));
    };
    // The time most lenses agree on; on a tie, the earliest.
    size_t most = 0;
    int64_t anchor = 0;
    for (const clock_member& m : members) {
      const size_t count = agreeing(m.at);
      if (count > most || (count == most && m.at < anchor)) {
        most = count;
        anchor = m.at;
      }
    }
    // The lenses of the clock within the gap limit of that time: a shared clock where they are
    // most of them.
    const size_t near_it = static_cast<size_t>(std::count_if(members.begin(), members.end(), [&](const clock_member& m) {
      return orv_time_within(m.at, anchor, half) || orv_time_within(m.at, anchor, reach);
    }));
    if (2 * near_it <= members.size()) {
      // No shared clock: each lens keeps its own beginning, unless another begins within the gap
      // limit before it, yet not with it. A beginning shown lost by the clock alone stands nowhere.
      for (const clock_member& m : members) {
        if (lenses[m.lens].lost_by_clock) refused[m.lens] = std::make_pair(refusal::lost_beginning, int64_t{0});
        for (const clock_member& o : members)
          if (o.at < m.at && !orv_time_within(m.at, o.at, half) && orv_time_within(m.at, o.at, reach) &&
              !refused[m.lens])
            refused[m.lens] = std::make_pair(refusal::apart, orv_time_sub(m.at, o.at).value_or(0));
      }
      continue;
    }
    // The rig's start: the earliest beginning that lies whole frames before the time most lenses
    // agree on, within the gap limit; else that time.
    int64_t start = anchor;
    for (const clock_member& m : members) {
      if (m.at >= start) continue;
      const std::optional<int64_t> d = orv_time_sub(anchor, m.at);
      if (d && whole_frames(*d, period_us) && !beyond_limit(*d, limit_us, precision_us)) start = m.at;
    }
    const size_t at_start = agreeing(start);
    // Within three quarters of a frame of the rig's start, short of the whole frames a lens that
    // began late lies after it.
    const int64_t on_time = std::max(half, period_us - period_us / 4 - 1);
    // How far the times of the lenses on time may have been shifted by their muxers.
    int64_t shift = 0;
    if (clock == lens_clock::arbitrary_origin)
      for (const clock_member& m : members)
        if (orv_time_within(m.at, start, half)) shift = std::max(shift, lenses[m.lens].reorder_us);
    for (const clock_member& m : members) {
      const lens_start_facts& f = lenses[m.lens];
      const std::optional<int64_t> d = orv_time_sub(m.at, start);
      std::optional<std::pair<refusal, int64_t>>& r = refused[m.lens];
      if (d && orv_time_within(*d, 0, on_time)) {
        // On time: it keeps its own beginning, less than a frame off the rig's start (a lens that
        // lost frames lacks whole ones), and its pictures are judged by their times. A beginning
        // shown lost by the clock alone stands where other lenses begin alike.
        if (f.lost_by_clock && at_start < 2) r = std::make_pair(refusal::lost_beginning, *d);
        continue;
      }
      if (!d) {
        // Further apart than 64 bits hold.
        r = m.at > start ? std::make_pair(refusal::too_late, std::numeric_limits<int64_t>::max())
                         : std::make_pair(refusal::before_start, -std::numeric_limits<int64_t>::max());
        continue;
      }
      if (*d < 0) {
        r = std::make_pair(refusal::before_start, orv_time_sub(m.at, anchor).value_or(0));
        continue;
      }
      if (f.lost_by_clock) {
        r = std::make_pair(refusal::lost_beginning, *d);
        continue;
      }
      const std::optional<int64_t> frames = whole_frames(*d, period_us);
      const std::optional<int64_t> own_start = orv_time_sub(*f.begins_us, *d);
      if (beyond_limit(*d, limit_us, precision_us)) {
        r = std::make_pair(refusal::too_late, *d);
      } else if (!frames || !own_start) {
        r = std::make_pair(refusal::not_whole, *d);
      } else if (shift > half) {
        r = std::make_pair(refusal::shifted, *d);
        shift_us[m.lens] = shift;
      } else {
        t.places[m.lens].start_us = own_start;
        t.places[m.lens].late_frames = *frames;
      }
    }
  }
  for (size_t j = 0; j < lenses.size(); ++j) {
    if (!refused[j]) continue;
    t.refused = refused[j]->first;
    t.lens = j;
    t.apart_us = refused[j]->second;
    t.shift_us = shift_us[j];
    t.places.clear();
    break;
  }
  return t;
}

std::string rig_timeline_refusal_text(const rig_timeline& t, int64_t period_us, int64_t limit_us) {
  const double apart = timeline_seconds(t.apart_us);
  switch (t.refused) {
    case refusal::none:
      break;
    case refusal::too_late: {
      const std::optional<int64_t> frames = whole_frames(t.apart_us, period_us);
      const std::string count = frames ? orv_format(" (%lld frames)", static_cast<long long>(*frames)) : "";
      return orv_format("it begins %.3f s%s after the start the other lenses share, later than the gap limit (%.3f s) "
                        "bridges: its first frames were lost, or it was started late",
                        apart, count.c_str(), timeline_seconds(limit_us));
    }
    case refusal::not_whole:
      return orv_format("it begins %.3f s after the start the other lenses share, not a whole number of frames after "
                        "it: whether it began late or its times run on another clock cannot be told",
                        apart);
    case refusal::before_start:
      return orv_format("it begins %.3f s before the time most lenses begin at, further than the gap limit (%.3f s) "
                        "bridges: whether they began late or its times run on another clock cannot be told",
                        -apart, timeline_seconds(limit_us));
    case refusal::apart:
      return orv_format("the lenses' times share no clock, yet it begins %.3f s after another lens, within the gap "
                        "limit (%.3f s): whether it began late or its times run on a clock of their own cannot be told",
                        apart, timeline_seconds(limit_us));
    case refusal::shifted:
      return orv_format("it begins %.3f s after the start the other lenses share, but their times may lie up to %.3f s "
                        "off that start (their first frames are shown that much later than decoded, and a muxer "
                        "shifts times by as much): how many frames late it begins cannot be told",
                        apart, timeline_seconds(t.shift_us));
    case refusal::lost_beginning:
      return orv_format("its container's clock places its first frame %.3f s after the start the other lenses share",
                        apart);
  }
  return std::string();
}
