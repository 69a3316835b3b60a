// The decoder's damage rule over a run of access units, H.264 parameter sets and frame numbers
// included. The input is a series of records:
// a control byte (bit 0: H.265, bit 1: the picture turns out damaged, bit 2: no time), the
// picture's time (8 bytes, big-endian), the unit's length (2 bytes, big-endian, cut to what
// follows) and the unit with start codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/nvmm/src/picture_damage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvmm::DamageSpread spread;
  nvmm::ParameterSets sets;
  size_t at = 0;
  while (size - at >= 11) {
    const uint8_t control = data[at];
    uint64_t time = 0;
    for (int i = 1; i <= 8; ++i) time = (time << 8) | data[at + i];
    size_t length = (size_t(data[at + 9]) << 8) | data[at + 10];
    at += 11;
    if (length > size - at) length = size - at;
    // An exactly sized copy, so that reading past the unit is caught.
    const std::vector<uint8_t> unit(data + at, data + at + length);
    at += length;

    const bool hevc = control & 1;
    const nvmm::UnitReferences refs = nvmm::readUnitReferences(unit.data(), unit.size(), hevc, &sets);
    const int64_t pts = (control & 4) ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(time);
    spread.unitStarts(refs, pts);
    // A frame number is read from a slice under known parameter sets, and lies below their limit.
    if (refs.frame_num && (hevc || *refs.frame_num >= refs.max_frame_num || refs.max_frame_num > (1u << 16)))
      std::abort();
    // A picture after a gap in the frame numbers is damaged, unless it starts the references
    // afresh or recovers at once.
    if (spread.referenceMissing() && (refs.idr || (!refs.recovery && !spread.inherited()))) std::abort();
    // No picture decoded after an IDR picture is predicted from one before it.
    if (refs.idr && spread.inherited()) std::abort();
    if (control & 2) spread.pictureDamaged();
    // A unit with no slice is no reference and no IDR.
    if (unit.empty() && (refs.idr || refs.reference || refs.recovery)) std::abort();
  }
  return 0;
}
