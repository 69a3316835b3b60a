// The rate estimate and the display order over times and picture order counts read from a
// recording: any 64-bit values, in any order.
//
// Input: 8-byte little-endian times (decoding order). The same bytes read as 4-byte picture order
// counts, each low bit of the following byte telling an IDR picture (the next bit: one lost just
// before it, see below), feed the display order; its bits 2 and 3 (marked for discarding, a key
// frame) feed the frames an edit list places before the start.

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
  const double interval = orv_nominal_interval(times);
  // An interval is a positive, finite number of microseconds no larger than any two times apart.
  if (!std::isfinite(interval) || interval < 0 || interval > 1.9e19) std::abort();

  std::vector<int32_t> pocs;
  std::vector<bool> idr;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    pocs.push_back(fuzz_frame_times_read32(data + at));
    idr.push_back(data[at + 4] & 1);
  }
  const int64_t step = orv_picture_order_step(pocs, idr);
  if (step < 1) std::abort();
  orv_display_order order(step);
  std::vector<int64_t> shown;
  for (size_t i = 0; i < pocs.size(); ++i) {
    // Bit 1 of the byte after a count: an IDR picture may have been lost before the unit, whose
    // count after it is that byte as a signed number.
    if (i > 0 && (data[i * 5 + 4] & 2)) {
      const std::vector<int32_t> window(pocs.begin() + static_cast<std::ptrdiff_t>(i),
                                        pocs.begin() + static_cast<std::ptrdiff_t>(std::min(pocs.size(), i + 17)));
      const int64_t before = order.highest();
      if (orv_idr_lost_before(order, shown, window, static_cast<int8_t>(data[i * 5 + 4]))) {
        order.idr_lost();
        // The lost picture is shown after every picture counted before it.
        if (order.highest() <= before) std::abort();
      }
    }
    const int64_t place = order.next(pocs[i], idr[i]);
    // The first unit's picture is place 0; an IDR picture is never shown before one counted before it.
    if (i == 0 && place != 0) std::abort();
    // No place lies beyond the highest.
    if (place > order.highest()) std::abort();
    shown.push_back(place);
    if (shown.size() > 64) shown.erase(shown.begin());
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
