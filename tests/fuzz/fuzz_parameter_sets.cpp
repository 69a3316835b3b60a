// The parameter sets of the header put before the first video frame delivered. The input is the
// extra data's length (two bytes, big-endian, cut to what follows), the extra data, then the
// frame with start codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ffutil.h"
#include "media/orvdemux.h"

struct orv_demux_probe {
  static void parse_sps_pps(orv_demux& d, const uint8_t* data, size_t size) { d.parse_sps_pps(data, size); }
  static const std::vector<uint8_t>& sets(const orv_demux& d) { return d.parameter_sets_; }
  static bool prepend(orv_demux& d, orv_demux_frame& frame) { return d.prepend_parameter_sets(frame); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t extra = std::min<size_t>((size_t(data[0]) << 8) | data[1], size - 2);
  const uint8_t* frame_bytes = data + 2 + extra;
  const size_t frame_size = size - 2 - extra;
  if (frame_size > UINT32_MAX) return 0;

  orv_demux demux;
  orv_demux_probe::parse_sps_pps(demux, data + 2, extra);
  const std::vector<uint8_t> sets = orv_demux_probe::sets(demux);

  orv_demux_frame frame;
  if (frame_size) {
    uint8_t* buffer = ffutil::alloc_padded(frame_size);
    if (!buffer) return 0;
    std::memcpy(buffer, frame_bytes, frame_size);
    frame.take_buffer(buffer, static_cast<uint32_t>(frame_size));
  }
  const uint8_t* before = frame.data;
  if (!orv_demux_probe::prepend(demux, frame)) std::abort();
  if (frame.data == before) {
    // Left as it was: no sets to put, or the frame carries its own.
    if (frame.length != frame_size) std::abort();
    return 0;
  }
  // The sets, then the frame as it was.
  if (frame.length != sets.size() + frame_size || !frame.data ||
      std::memcmp(frame.data, sets.data(), sets.size()) != 0 ||
      (frame_size && std::memcmp(frame.data + sets.size(), frame_bytes, frame_size) != 0))
    std::abort();
  return 0;
}
