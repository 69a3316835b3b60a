// The instant of a frame set over any picture times. The input: the frame set (4 bytes), the
// period (8 bytes), then per lens (up to 8) a control byte (bit 0: the picture has no time, bit
// 1: the lens's first picture, bit 2: its last picture's time is unknown), its picture time,
// its recording's start and its last picture's time (8 bytes each); all big-endian. Each result
// is checked against the same arithmetic on 128 bits, where nothing can wrap. The first lens's
// last picture time stands for the instant of the frame set before, for the rig's timeline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "stitcher/frame_instant.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using wide_time = __int128;

bool fuzz_instant_fits(wide_time v) {
  return v > std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

bool fuzz_instant_near(int64_t a, int64_t b, int64_t period) {
  const wide_time d = wide_time(a) - b;
  return 2 * (d < 0 ? -d : d) <= wide_time(period < 0 ? 0 : period);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint32_t set = 0;
  for (int i = 0; i < 4; ++i) set = (set << 8) | data[i];
  const int64_t period = fuzz_read_be64(data + 4);
  size_t at = 12;
  std::vector<std::optional<int64_t>> times;
  std::vector<std::optional<int64_t>> next;
  std::vector<int64_t> pictures;
  while (size - at >= 25 && times.size() < 8) {
    const uint8_t control = data[at];
    const int64_t picture = (control & 1) ? std::numeric_limits<int64_t>::min() : fuzz_read_be64(data + at + 1);
    const int64_t start = fuzz_read_be64(data + at + 9);
    const int64_t last = fuzz_read_be64(data + at + 17);
    at += 25;
    const std::optional<int64_t> offset = frame_offset(picture, start);
    const wide_time exact = wide_time(picture) - start;
    const bool known = picture != std::numeric_limits<int64_t>::min() && start != std::numeric_limits<int64_t>::min();
    fuzz_require(offset.has_value() == (known && fuzz_instant_fits(exact)));
    if (offset) fuzz_require(*offset == exact);
    times.push_back(offset);
    pictures.push_back(picture);
    const std::optional<int64_t> previous = (control & 4) ? std::nullopt : std::optional<int64_t>(last);
    const std::optional<int64_t> expected = frame_next_time(previous, control & 2, period);
    if (control & 2) fuzz_require(expected == 0);
    next.push_back(expected);
  }
  const frame_instant r = find_frame_instant(times, set, period);
  fuzz_require(r.places.size() == times.size());
  const std::optional<int64_t> grid = frame_grid_time(set, period);
  const wide_time exact_grid = wide_time(set) * period;
  // A period of no time (INT64_MIN) gives no grid, as any product with no time.
  fuzz_require(grid.has_value() ==
                     (period != std::numeric_limits<int64_t>::min() && fuzz_instant_fits(exact_grid)));
  if (grid) fuzz_require(*grid == exact_grid);
  bool any = grid.has_value();
  for (const auto& t : times) any = any || t.has_value();
  fuzz_require(r.instant.has_value() == any);
  auto agreeing = [&](int64_t instant) {
    size_t n = 0;
    for (const auto& t : times) n += t && fuzz_instant_near(*t, instant, period);
    return n;
  };
  if (r.instant) {
    // The instant is the grid's time or a lens's near it, and no lens's time near the grid has
    // more lenses near it; without a grid time, the lens's time that most lenses agree on.
    bool from_lens = false;
    for (const auto& t : times) from_lens = from_lens || (t && *t == *r.instant);
    fuzz_require(from_lens || (grid && *grid == *r.instant));
    const size_t best = agreeing(*r.instant);
    if (grid) fuzz_require(fuzz_instant_near(*r.instant, *grid, period));
    for (const auto& t : times)
      if (t && (!grid || fuzz_instant_near(*t, *grid, period))) fuzz_require(agreeing(*t) <= best);
  }
  for (size_t j = 0; j < times.size(); ++j) {
    const frame_place place = r.places[j];
    if (!times[j] || !r.instant) {
      fuzz_require(place == frame_place::no_time);
      continue;
    }
    const bool near = fuzz_instant_near(*times[j], *r.instant, period);
    fuzz_require(frame_times_near(*times[j], *r.instant, period) == near);
    if (near)
      fuzz_require(place == frame_place::on);
    else
      fuzz_require(place == (*times[j] > *r.instant ? frame_place::ahead : frame_place::behind));
    const bool follows = frame_follows(next[j], *times[j], period);
    fuzz_require(follows == (next[j] && fuzz_instant_near(*times[j], *next[j], period)));
  }
  // After the instant before: the next instant lies within half a period of a period after it,
  // at that time or a lens's, and no lens's time near it has more lenses near it. Where that time
  // cannot be represented (or either is no time), the first frame set's rule holds.
  if (at >= 12 + 25) {
    const int64_t before = fuzz_read_be64(data + 12 + 17);
    const frame_instant t = find_frame_instant(times, set, period, before);
    fuzz_require(t.places.size() == times.size());
    const wide_time expected = wide_time(before) + period;
    constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
    if (!fuzz_instant_fits(expected) || period == kNoTime || before == kNoTime) {
      fuzz_require(t.instant == r.instant && t.places == r.places);
      return 0;
    }
    fuzz_require(t.instant.has_value() && fuzz_instant_near(*t.instant, static_cast<int64_t>(expected), period));
    bool from_lens = *t.instant == expected;
    for (const auto& v : times) from_lens = from_lens || (v && *v == *t.instant);
    fuzz_require(from_lens);
    for (const auto& v : times)
      if (v && fuzz_instant_near(*v, static_cast<int64_t>(expected), period))
        fuzz_require(agreeing(*v) <= agreeing(*t.instant));
  }
  return 0;
}
