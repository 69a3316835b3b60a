// What the top-level boxes of any bytes say of an MP4 file's index: the walk reads only the
// bytes given, ends, and finds a movie box only where one is.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/open_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool inside = true;
  const auto read = [&](uint64_t offset, uint8_t* out, size_t n) -> size_t {
    if (offset > size) {
      inside = false;
      return 0;
    }
    const size_t got = offset + n > size ? size - static_cast<size_t>(offset) : n;
    std::memcpy(out, data + offset, got);
    return got;
  };
  const orv_mp4_index index = orv_mp4_find_index(read, size);
  if (!inside) std::abort();
  // A movie box is found only where its type stands in the bytes.
  if (index == orv_mp4_index::PRESENT) {
    bool moov = false;
    for (size_t i = 4; i + 4 <= size && !moov; ++i) moov = std::memcmp(data + i, "moov", 4) == 0;
    if (!moov) std::abort();
  }
  return 0;
}
