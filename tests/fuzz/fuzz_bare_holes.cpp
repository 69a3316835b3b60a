// The holes of a stream without times over any units, counted as the demultiplexer counts a
// stream's units: each that may follow a hole is read with the units after it, and the verdict
// is taken before it is placed.
//
// Input: 4 bytes of numbering (the picture order count type, the two logarithms, and in the last
// byte the gaps flag (bit 0) and the step between counts (bits 1-2, plus 1)), then 8 bytes per
// unit in decoding order: its picture order count as read (4 bytes, little-endian), a control
// byte (bit 0: an IDR picture, bit 1: a reference picture, bit 2: its slice header was read, bit
// 3: it has a low part of its count), its frame number (2 bytes, little-endian) and its count's
// low part (1 byte).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "media/bare_holes.h"

namespace {

struct fuzz_bare_unit {
  int32_t poc;
  bool idr;
  orv_bare_unit unit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  orv_bare_numbering n;
  n.poc_type = data[0] % 4;  // 3 is no type: nothing is read from it
  n.log2_max_frame_num = 4 + data[1] % 13;
  n.log2_max_poc_lsb = 4 + data[2] % 13;
  n.gaps_allowed = data[3] & 1;
  const int64_t step = 1 + ((data[3] >> 1) & 3);
  std::vector<fuzz_bare_unit> units;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    const uint8_t* p = data + at;
    fuzz_bare_unit u;
    const uint32_t raw = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    std::memcpy(&u.poc, &raw, sizeof u.poc);
    u.idr = p[4] & 1;
    u.unit.reference = p[4] & 2;
    u.unit.framed = p[4] & 4;
    u.unit.frame_num = (static_cast<uint32_t>(p[5]) | (static_cast<uint32_t>(p[6]) << 8)) &
                       ((1u << n.log2_max_frame_num) - 1);
    if (p[4] & 8) u.unit.poc_lsb = p[7];
    units.push_back(u);
  }

  orv_bare_count count(step);
  for (size_t i = 0; i < units.size(); ++i) {
    orv_bare_unit u = units[i].unit;
    u.count = count.count(units[i].poc, units[i].idr);
    if (!units[i].idr && orv_bare_hole_may_open(n, count.before(), u)) {
      orv_bare_hole hole;
      hole.numbering = n;
      hole.before = count.before();
      hole.units.push_back(u);
      size_t k = i + 1;
      for (; k < units.size() && hole.units.size() <= 16 && !units[k].idr; ++k) {
        orv_bare_unit next = units[k].unit;
        next.count = count.count(units[k].poc, false);
        hole.units.push_back(next);
      }
      hole.complete = k == units.size() || units[k].idr;
      hole.idr_follows = k < units.size() && units[k].idr;
      const orv_bare_verdict v = orv_read_bare_hole(hole);
      const int64_t highest = hole.before.order.highest();
      // At most the two readings fit; a count is one of them, placing some of the units.
      if (v.fits.size() > 2) std::abort();
      for (const orv_bare_reading& r : v.fits)
        if (r.places.empty() || r.places.size() > hole.units.size() || r.frames_lost < 0) std::abort();
      switch (v.what) {
        case orv_bare_verdict::kind::whole:
          if (!v.fits.empty()) std::abort();
          break;
        case orv_bare_verdict::kind::counted:
          if (v.fits.empty() || (v.reading.places != v.fits.front().places && v.reading.places != v.fits.back().places))
            std::abort();
          // No reading in doubt proves a count.
          for (const orv_bare_reading& r : v.fits)
            if (r.doubted != orv_bare_reading::doubt::none) std::abort();
          // A counted lost IDR picture takes a place of its own, after every one given before the
          // unit.
          if (v.reading.idr_lost) {
            orv_display_order lost = hole.before.order;
            lost.idr_lost();
            if (lost.highest() <= highest ||
                std::find(v.reading.places.begin(), v.reading.places.end(), lost.highest()) != v.reading.places.end())
              std::abort();
          }
          break;
        case orv_bare_verdict::kind::uncounted:
          // Nothing is sure from the place after those given before, at the latest.
          if (highest < std::numeric_limits<int64_t>::max() && v.unsure_from > highest + 1) std::abort();
          break;
      }
      count.take(v, hole);
      u.count = count.count(units[i].poc, false);
    }
    const int64_t before = count.order().highest();
    const std::optional<int64_t> place = count.place(u, units[i].idr);
    // An IDR picture is shown after every picture counted before it.
    if (place && units[i].idr && i > 0 && *place <= before) std::abort();
  }
  return 0;
}
