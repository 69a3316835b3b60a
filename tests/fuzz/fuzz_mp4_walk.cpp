// The walk of an MP4 file's boxes over any bytes: once with the whole data there, and once as the
// bytes come in pieces (their sizes from the first byte) through the window of the demultiplexer's
// input tap, which lets go of what lies before the walk's place. Whatever the bytes, the walk
// ends, says the same both ways (the bytes it reads are never gone, nor read before they came),
// and what it says of a cut lies within the data's reach.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "media/input_tap.h"
#include "media/mp4_walk.h"

namespace {

struct fuzz_mp4_result {
  bool followed;
  bool fragmented;
  std::optional<orv_mp4_walk::cut> cut;
};

void fuzz_mp4_check(const fuzz_mp4_result& r, size_t size) {
  if (!r.followed || !r.cut) return;
  if (r.cut->data_end != size) std::abort();
  if (r.cut->element_end != 0 && r.cut->element_end <= r.cut->data_end) std::abort();
  if (r.cut->element_end == 0 && (r.cut->samples || r.cut->box != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv_mp4_walk whole([data, size](uint64_t offset, uint8_t* out, size_t n) -> size_t {
    if (offset >= size) return 0;
    const size_t k = n < size - offset ? n : static_cast<size_t>(size - offset);
    std::memcpy(out, data + offset, k);
    return k;
  });
  fuzz_mp4_result at_once{whole.finish(size), whole.fragmented(), whole.cut_short()};
  if (at_once.followed == whole.lost()) std::abort();
  fuzz_mp4_check(at_once, size);

  orv_byte_window window(64, size + 1);
  orv_mp4_walk walk([&window](uint64_t offset, uint8_t* out, size_t n) { return window.read(offset, out, n); });
  const size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
  bool followed = true;
  uint64_t place = 0;
  for (size_t come = 0; come < size && followed;) {
    const size_t n = piece < size - come ? piece : size - come;
    window.add(come, data + come, n);
    come += n;
    followed = walk.advance(come);
    if (walk.position() < place) std::abort();  // the walk goes back to bytes let go
    place = walk.position();
    window.release_before(place);
  }
  if (followed) followed = walk.finish(size);
  if (window.overflowed()) std::abort();
  const fuzz_mp4_result in_pieces{followed, walk.fragmented(), walk.cut_short()};
  if (in_pieces.followed != at_once.followed) std::abort();
  if (!followed) return 0;
  if (in_pieces.fragmented != at_once.fragmented || in_pieces.cut.has_value() != at_once.cut.has_value()) std::abort();
  if (at_once.cut && (in_pieces.cut->data_end != at_once.cut->data_end ||
                      in_pieces.cut->element_end != at_once.cut->element_end ||
                      in_pieces.cut->box != at_once.cut->box || in_pieces.cut->samples != at_once.cut->samples))
    std::abort();
  return 0;
}
