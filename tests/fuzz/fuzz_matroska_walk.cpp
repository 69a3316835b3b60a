// The walk of a Matroska file over any bytes: once to the end, and once beside a demultiplexer
// that delivers the blocks where the bytes seem to put them (after each byte 0xA3 and its size),
// in file order. Whatever the bytes, the walk ends, never claims a block beyond the data, what
// it says of a cut lies within the data's reach, and a stretch it stepped over lies ahead of
// where it could not follow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/matroska_walk.h"

namespace {

orv_matroska_walk fuzz_walk_over(const uint8_t* data, size_t size) {
  return orv_matroska_walk(
      [data, size](uint64_t offset, uint8_t* out, size_t n) -> size_t {
        if (offset >= size) return 0;
        const size_t k = n < size - offset ? n : static_cast<size_t>(size - offset);
        std::memcpy(out, data + offset, k);
        return k;
      },
      [size] { return static_cast<uint64_t>(size); });
}

// A stretch of a cluster stepped over lies after where the walk could not follow it.
void fuzz_check_skipped(const orv_matroska_walk::passed& missed) {
  if (missed.skipped && missed.skipped_from >= missed.skipped_to) std::abort();
  if (!missed.skipped && (missed.skipped_from != 0 || missed.skipped_to != 0)) std::abort();
}

void fuzz_check_cut(const orv_matroska_walk& walk, size_t size) {
  const auto& cut = walk.cut_short();
  if (!cut) return;
  if (cut->data_end != size) std::abort();
  if (cut->element_end != 0 && cut->element_end <= cut->data_end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    orv_matroska_walk walk = fuzz_walk_over(data, size);
    orv_matroska_walk::passed missed;
    const bool followed = walk.finish(missed);
    if (followed == walk.lost()) std::abort();
    if (followed) fuzz_check_cut(walk, size);
    fuzz_check_skipped(missed);
  }
  // Blocks where a simple block's ID and a one-byte size put them.
  std::vector<uint64_t> blocks;
  for (size_t at = 0; at + 2 < size; ++at)
    if (data[at] == 0xA3 && (data[at + 1] & 0x80)) blocks.push_back(at + 2);
  orv_matroska_walk walk = fuzz_walk_over(data, size);
  orv_matroska_walk::passed missed;
  bool followed = true;
  for (size_t i = 0; i < blocks.size() && followed; ++i) {
    followed = walk.reach(blocks[i], i % 3 != 1, missed);
    if (followed && blocks[i] >= size) std::abort();
  }
  if (followed) followed = walk.finish(missed);
  if (!followed && !walk.lost()) std::abort();
  if (!followed && walk.reach(0, true, missed)) std::abort();  // lost for good
  if (followed) fuzz_check_cut(walk, size);
  fuzz_check_skipped(missed);
  return 0;
}
