// The layout of an MPEG-TS file's packets over any first bytes, and its last unit for any size:
// a layout found has its sync bytes where it says, and the last unit lies where the file ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/transport_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto layout = orv_ts_find_layout(data, size);
  if (!layout) return 0;
  if (layout->first_sync >= size || data[layout->first_sync] != 0x47) std::abort();
  if (layout->unit != 188 && layout->unit != 192 && layout->unit != 204) std::abort();
  // The file's size read from its first eight bytes, and the bytes given.
  uint64_t file_size = 0;
  for (size_t i = 0; i < 8 && i < size; ++i) file_size = (file_size << 8) | data[i];
  for (const uint64_t s : {static_cast<uint64_t>(size), file_size}) {
    const orv_ts_last_unit last = orv_ts_find_last_unit(*layout, s);
    // A unit whose end 64 bits cannot hold ends at the largest value.
    const bool saturated = last.end == UINT64_MAX && last.start > UINT64_MAX - layout->unit;
    if (s > layout->first_sync &&
        (last.start >= s || last.end < s || (!saturated && last.end - last.start != layout->unit)))
      std::abort();
    if (last.cut && last.end == s && !saturated) std::abort();
  }
  return 0;
}
