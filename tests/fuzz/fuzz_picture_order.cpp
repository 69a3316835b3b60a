// The picture order counts and their check against the frames' times, over any slice header
// facts and any times, as the demultiplexer reads them from a recording.
//
// Input: 2 bytes of numbering (the picture order count type modulo 4, where 1 and 3 are not read;
// the two logarithms in the low and high half of the second byte), then 11 bytes per frame in
// decoding order: a control byte (bit 0: an IDR picture, bit 1: a reference picture, bit 2: it
// has a low part of its count, bit 3: it has a time), its frame number (2 bytes), its count's
// low part (2 bytes) and its time (6 bytes, little-endian, signed, shifted up 16 bits so that the
// limits of 64 bits are reached).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "media/picture_order.h"

namespace {

uint64_t fuzz_picture_order_little(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  orv_bare_numbering n;
  n.poc_type = data[0] % 4;
  n.log2_max_frame_num = 4 + (data[1] & 15) % 13;
  n.log2_max_poc_lsb = 4 + (data[1] >> 4) % 13;
  orv_picture_order_count counter(n);
  orv_order_times check;
  struct seen {
    int64_t count, time;
  };
  std::vector<seen> period;  // every frame of the period whose count and time are known
  for (size_t at = 2; at + 11 <= size; at += 11) {
    const uint8_t* p = data + at;
    orv_order_unit u;
    u.idr = p[0] & 1;
    u.reference = p[0] & 2;
    u.frame_num = static_cast<uint32_t>(fuzz_picture_order_little(p + 1, 2)) & ((1u << n.log2_max_frame_num) - 1);
    if (p[0] & 4) u.poc_lsb = static_cast<uint32_t>(fuzz_picture_order_little(p + 3, 2)) & ((1u << n.log2_max_poc_lsb) - 1);
    std::optional<int64_t> time;
    if (p[0] & 8) {
      uint64_t v = fuzz_picture_order_little(p + 5, 6) << 16;
      int64_t t;
      std::memcpy(&t, &v, sizeof t);
      time = t;
    }
    const std::optional<int64_t> count = counter.next(u);
    // Types 1 and 3 give no count, nor type 0 without its low part; an IDR picture counts from 0.
    if (count.has_value() != (n.poc_type == 2 || (n.poc_type == 0 && u.poc_lsb))) std::abort();
    if (count && u.idr && *count != (n.poc_type == 2 ? 0 : int64_t{*u.poc_lsb})) std::abort();
    if (u.idr) period.clear();
    const bool contradicted = check.next(count, time, u.idr);
    // Only where a frame decoded before it since the IDR picture is shown after it and timed
    // before it.
    bool possible = false;
    for (const seen& s : period) possible = possible || (count && time && s.count > *count && s.time < *time);
    if (contradicted && !possible) std::abort();
    if (count && time) period.push_back({*count, *time});
  }
  return 0;
}
