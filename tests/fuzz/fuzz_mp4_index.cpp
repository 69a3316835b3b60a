// What the top-level boxes of any bytes say of an MP4 file's index: the walk reads only the
// bytes given, ends, and finds a movie box only where one is: a whole one where it says its
// boxes cannot reach it, one that runs past the end where it says the file is cut inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/open_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool inside = true;
  const orv_mp4_read_fn read = [&](uint64_t offset, uint8_t* out, size_t n) -> size_t {
    if (offset > size) {
      inside = false;
      return 0;
    }
    const size_t got = offset + n > size ? size - static_cast<size_t>(offset) : n;
    std::memcpy(out, data + offset, got);
    return got;
  };
  const orv_mp4_index_found found = orv_mp4_find_index(read, size);
  if (!inside || found.data_end != size) std::abort();
  auto type_at = [&](uint64_t at, const char* type) { return at + 8 <= size && std::memcmp(data + at + 4, type, 4) == 0; };
  switch (found.index) {
    case orv_mp4_index::PRESENT:
      if (!type_at(found.at, "moov")) std::abort();
      break;
    case orv_mp4_index::CUT:
      // The file ends inside that box, its file type box or its movie box.
      if (found.at >= size || found.box_end <= size || !(type_at(found.at, "moov") || type_at(found.at, "ftyp")))
        std::abort();
      break;
    case orv_mp4_index::DAMAGED:
      if (found.at > size) std::abort();
      if (found.moov >= 0 && (!type_at(static_cast<uint64_t>(found.moov), "moov") ||
                              !orv_mp4_whole_movie_at(read, size, static_cast<uint64_t>(found.moov))))
        std::abort();
      break;
    default:
      if (found.moov >= 0) std::abort();
      break;
  }
  if (!inside) std::abort();
  return 0;
}
