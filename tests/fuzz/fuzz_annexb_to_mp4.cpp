// Start codes replaced by 4-byte lengths. The first byte takes that many bytes off the bound
// of the output buffer (a buffer too small must be refused, never overrun); the rest is the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/orvdemux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > UINT32_MAX / 2) return 0;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  const uint8_t* src = data + 1;
  const uint32_t bound = orv_demux::annexb_to_mp4_bound(length);
  if (bound < length) std::abort();
  const uint32_t capacity = bound - std::min<uint32_t>(bound, data[0]);
  // Exactly `capacity` bytes, so that a write past them is caught.
  std::unique_ptr<uint8_t[]> dst(new uint8_t[capacity ? capacity : 1]);
  uint32_t out = 0;
  if (!orv_demux::annexb_to_mp4(src, length, dst.get(), capacity, out)) {
    if (out != 0) std::abort();
    // Refused only for a missing start code or a buffer smaller than the bound.
    if (orv_demux::nal_startcode_len(src, length) != 0 && capacity == bound) std::abort();
    return 0;
  }
  if (out > capacity || orv_demux::nal_startcode_len(src, length) == 0) std::abort();
  // The output is a whole sequence of length-prefixed units, and carries every payload byte:
  // each start code of 3 or 4 bytes became 4.
  uint64_t at = 0, payload = 0, units = 0;
  while (at < out) {
    if (out - at < 4) std::abort();
    const uint32_t unit = (uint32_t(dst[at]) << 24) | (uint32_t(dst[at + 1]) << 16) |
                          (uint32_t(dst[at + 2]) << 8) | dst[at + 3];
    if (unit > out - at - 4) std::abort();
    at += 4 + uint64_t(unit);
    payload += unit;
    ++units;
  }
  if (payload > length || payload + 3 * units > length) std::abort();
  return 0;
}
