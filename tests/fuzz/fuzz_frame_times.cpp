// The rate estimate and the display order over times and picture order counts read from a
// recording: any 64-bit values, in any order.
//
// Input: 8-byte little-endian times (decoding order). The same bytes read as 4-byte picture order
// counts, each low bit of the following byte telling an IDR picture (the next bit: one lost just
// before it), feed the display order; its bits 2 and 3 (marked for discarding, a key frame) feed
// the frames an edit list places before the start.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/frame_times.h"

namespace {

int64_t fuzz_frame_times_read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  int64_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

int32_t fuzz_frame_times_read32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int64_t> times;
  for (size_t at = 0; at + 8 <= size; at += 8) times.push_back(fuzz_frame_times_read64(data + at));
  // An interval is a positive, finite number of microseconds no larger than any two times apart,
  // whether the times are exact or rounded to their unit.
  for (const int64_t unit : {int64_t{0}, int64_t{1}}) {
    const double interval = orv_nominal_interval(times, unit);
    if (!std::isfinite(interval) || interval < 0 || interval > 1.9e19) std::abort();
  }

  std::vector<int32_t> pocs;
  std::vector<bool> idr;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    pocs.push_back(fuzz_frame_times_read32(data + at));
    idr.push_back(data[at + 4] & 1);
  }
  const int64_t step = orv_picture_order_step(pocs, idr);
  if (step < 1) std::abort();
  orv_display_order order(step);
  for (size_t i = 0; i < pocs.size(); ++i) {
    // Bit 1 of the byte after a count: an IDR picture was lost just before the unit.
    if (i > 0 && (data[i * 5 + 4] & 2)) {
      const int64_t before = order.highest();
      order.idr_lost();
      // The lost picture is shown after every picture counted before it.
      if (order.highest() <= before) std::abort();
    }
    const int64_t place = order.next(pocs[i], idr[i]);
    // The first unit's picture is place 0; an IDR picture is never shown before one counted before it.
    if (i == 0 && place != 0) std::abort();
    // No place lies beyond the highest.
    if (place > order.highest()) std::abort();
  }
  // A frame is left out only where marked, and none from the first key frame after one shown on.
  orv_trimmed_frames trimmed;
  bool any_shown = false, over = false;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    const bool marked = data[at + 4] & 4, key = data[at + 4] & 8;
    over = over || (key && any_shown);
    any_shown = any_shown || !marked;
    if (trimmed.next(marked, key) != (marked && !over)) std::abort();
  }
  return 0;
}
