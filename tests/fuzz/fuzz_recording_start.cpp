// How a recording begins, over any facts of its first units and of its container, as the
// demultiplexer reads them: the verdict holds together, and its words can be made.
//
// Input: 4 bytes of numbering (the picture order count type, the two logarithms, and in the last
// byte the gaps flag (bit 0), the step between counts (bits 1-2, plus 1), a structure lost
// before the first unit (bit 3), a decode time given (bit 4), a container that times its
// frames (bit 5) and a reading that stopped before the first video unit (bit 6)), the decode
// time and the period
// (4 bytes each, little-endian, signed), then 14 bytes per unit in decoding order: a control byte
// (bit 0: its slice header was read, bit 1: an IDR picture, bit 2: a recovery point, bit 3: a
// reference picture, bit 4: it has a low part of its count, bit 5: it has a time), its slice type
// (1 byte), its frame number (2 bytes), its count's low part (2 bytes) and its time (8 bytes),
// little-endian.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/recording_start.h"

namespace {

uint64_t little(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

int64_t signed_of(uint64_t v, int bytes) {
  if (bytes < 8 && (v >> (8 * bytes - 1)) & 1) v |= ~uint64_t{0} << (8 * bytes);
  int64_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  orv_start_facts f;
  f.numbering.poc_type = data[0] % 4;  // 3 is no type
  f.numbering.log2_max_frame_num = 4 + data[1] % 13;
  f.numbering.log2_max_poc_lsb = 4 + data[2] % 13;
  f.numbering.gaps_allowed = data[3] & 1;
  f.step = 1 + ((data[3] >> 1) & 3);
  if (data[3] & 8) f.structure_lost_at = static_cast<int64_t>(little(data + 4, 2));
  if (data[3] & 16) f.decoded_at_us = signed_of(little(data + 4, 4), 4);
  f.timed = data[3] & 32;
  f.video_unreached = data[3] & 64;
  f.period_us = signed_of(little(data + 8, 4), 4);
  for (size_t at = 12; at + 14 <= size; at += 14) {
    const uint8_t* p = data + at;
    orv_start_unit u;
    u.read = p[0] & 1;
    u.idr = p[0] & 2;
    u.recovery = p[0] & 4;
    u.reference = p[0] & 8;
    u.slice_type = p[1] % 5;
    u.frame_num = static_cast<uint32_t>(little(p + 2, 2)) & ((1u << f.numbering.log2_max_frame_num) - 1);
    if (p[0] & 16) u.poc_lsb = static_cast<uint32_t>(little(p + 4, 2)) & ((1u << f.numbering.log2_max_poc_lsb) - 1);
    if (p[0] & 32) u.time = signed_of(little(p + 6, 8), 8);
    f.units.push_back(u);
  }

  const orv_start_verdict v = orv_read_recording_start(f);
  using kind = orv_start_verdict::kind;
  using loss = orv_start_verdict::loss;
  using why = orv_start_verdict::unknown_why;
  switch (v.what) {
    case kind::whole:
      // Nothing shows a loss: no structure lost before a first unit.
      if (v.lost_by != loss::none || v.why != why::none || (f.structure_lost_at && !f.units.empty())) std::abort();
      break;
    case kind::placed: {
      // Placed only by a first unit predicted from pictures the recording does not hold, after the
      // lost IDR picture; a start only where a unit has a time.
      const orv_start_unit& first = f.units.front();
      if (v.lost_by != loss::predicted || v.why != why::none || v.place < 1 || f.structure_lost_at) std::abort();
      if (!first.read || first.idr || first.recovery || first.slice_type == 2 || first.slice_type == 4 ||
          first.frame_num != 1 || f.numbering.gaps_allowed)
        std::abort();
      bool timed = false;
      for (const orv_start_unit& u : f.units) timed |= u.time != INT64_MIN;
      if (v.start_us && (!timed || f.period_us <= 0)) std::abort();
      if (f.timed && !v.start_us) std::abort();
      break;
    }
    case kind::unknown:
      if (v.lost_by == loss::none || v.why == why::none) std::abort();
      break;
  }
  // No unit: whole, unless the reading stopped before the first one.
  if (f.units.empty() && v.what != (f.video_unreached ? kind::unknown : kind::whole)) std::abort();
  const std::string text = orv_recording_start_text(v, f);
  if (text.empty()) std::abort();
  return 0;
}
