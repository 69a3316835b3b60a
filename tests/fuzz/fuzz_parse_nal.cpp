// One video packet as the container hands it over, before it is delivered: the units before its
// first coded slice are skipped, parameter sets and SEI kept. The first byte chooses start codes
// (odd) or 4-byte length prefixes (even); the rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/orvdemux.h"

struct orv_demux_probe {
  static int parse_nal(orv_demux& d, bool annexb, uint8_t*& cursor, uint32_t& length) {
    d.annexb_source_ = annexb;
    return d.parse_nal(cursor, length);
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > UINT32_MAX) return 0;
  const bool annexb = data[0] & 1;
  // An exactly sized copy: the packet is writable in the demultiplexer.
  std::vector<uint8_t> packet(data + 1, data + size);
  uint8_t* const begin = packet.data();
  uint8_t* const end = begin + packet.size();
  uint8_t* cursor = begin;
  uint32_t length = static_cast<uint32_t>(packet.size());
  orv_demux demux;
  if (orv_demux_probe::parse_nal(demux, annexb, cursor, length) < 0) return 0;
  // What is kept is the end of the packet, from a unit boundary on, and holds a slice.
  if (cursor < begin || cursor > end || cursor + length != end || length == 0) std::abort();
  if (annexb && orv_demux::nal_startcode_len(cursor, length) == 0) std::abort();
  return 0;
}
