// The rig's timeline over any lenses' beginnings. The input: the period, the gap limit and the
// precision of the times (8 bytes each), then per lens (up to 8) a control byte (bits 0-1: the
// clock, known origin, an encoder's own or none of its own; bit 2: its beginning is not known;
// bit 3: nor how long after its origin it begins; bit 4: its clock alone shows its beginning
// lost; bit 5: its first time is contradicted), its beginning, how long after its origin that
// lies and its reorder delay (8 bytes each); all big-endian. Each place is checked against the same arithmetic on 128 bits, where nothing
// can wrap; six copies of one lens are never refused (a common offset).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "stitcher/rig_timeline.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using wide_time = __int128;

wide_time fuzz_timeline_abs(wide_time v) { return v < 0 ? -v : v; }

// The places of `lenses`, checked.
void fuzz_timeline_place(const std::vector<lens_start_facts>& lenses, int64_t period, int64_t limit,
                         int64_t precision) {
  const rig_timeline t = place_rig_lenses(lenses, period, limit, precision);
  const rig_timeline again = place_rig_lenses(lenses, period, limit, precision);
  fuzz_require(t.refused == again.refused && t.lens == again.lens && t.places.size() == again.places.size());
  if (t.refused != rig_timeline::refusal::none) {
    fuzz_require(t.lens < lenses.size() && t.places.empty());
    fuzz_require(!rig_timeline_refusal_text(t, period, limit).empty());
    return;
  }
  fuzz_require(t.places.size() == lenses.size());
  const wide_time half = period > 0 ? period / 2 : 0;
  for (size_t j = 0; j < lenses.size(); ++j) {
    const lens_start_facts& f = lenses[j];
    const lens_place& p = t.places[j];
    fuzz_require(p.late_frames >= 0);
    const bool begins = f.begins_us && *f.begins_us != INT64_MIN;
    if (!begins) fuzz_require(!p.start_us && p.late_frames == 0);
    if (p.late_frames == 0) {
      // On time, or not compared: its own beginning.
      if (begins) fuzz_require(p.start_us == f.begins_us);
      continue;
    }
    // Late: whole frames after the rig's start, within a quarter of a period, and within the gap limit.
    fuzz_require(begins && p.start_us && f.clock != lens_clock::own && !f.lost_by_clock && period > 0);
    const wide_time d = wide_time(*f.begins_us) - *p.start_us;
    fuzz_require(d > half);
    fuzz_require(fuzz_timeline_abs(d - wide_time(p.late_frames) * period) <= period / 4);
    fuzz_require(d <= wide_time(limit) + precision);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  const int64_t period = fuzz_read_be64(data);
  const int64_t limit = fuzz_read_be64(data + 8);
  const int64_t precision = fuzz_read_be64(data + 16);
  std::vector<lens_start_facts> lenses;
  for (size_t at = 24; size - at >= 25 && lenses.size() < 8; at += 25) {
    const uint8_t control = data[at];
    lens_start_facts f;
    f.clock = (control & 3) == 0 ? lens_clock::known_origin
              : (control & 3) == 1 ? lens_clock::arbitrary_origin
                                   : lens_clock::own;
    if (!(control & 4)) f.begins_us = fuzz_read_be64(data + at + 1);
    if (!(control & 8)) f.after_origin_us = fuzz_read_be64(data + at + 9);
    f.lost_by_clock = control & 16;
    f.contradicted = control & 32;
    f.reorder_us = fuzz_read_be64(data + at + 17);
    lenses.push_back(f);
  }
  fuzz_timeline_place(lenses, period, limit, precision);
  // Six copies of the first lens begin alike: a common offset, never refused, unless its
  // beginning, shown lost by its clock alone, cannot be compared at all.
  if (!lenses.empty()) {
    const lens_start_facts& f = lenses.front();
    const bool begins = f.begins_us && *f.begins_us != INT64_MIN;
    // Compared by how long after its origin it begins, or (an encoder's own clock) by its
    // beginning less its reorder delay, where that can be represented.
    const wide_time decoded = begins ? wide_time(*f.begins_us) - f.reorder_us : 0;
    const bool compared =
        begins && !f.contradicted &&
        (f.clock == lens_clock::known_origin ? f.after_origin_us && *f.after_origin_us != INT64_MIN
                                             : decoded > INT64_MIN && decoded <= INT64_MAX);
    if (f.lost_by_clock && !compared) return 0;
    const std::vector<lens_start_facts> alike(6, lenses.front());
    const rig_timeline t = place_rig_lenses(alike, period, limit, precision);
    fuzz_require(t.refused == rig_timeline::refusal::none);
    fuzz_timeline_place(alike, period, limit, precision);
  }
  return 0;
}
