// The decoder's damage rule over a run of access units. The input is a series of records:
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
    const nvmm::UnitReferences refs = nvmm::readUnitReferences(unit.data(), unit.size(), hevc);
    const int64_t pts = (control & 4) ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(time);
    spread.unitStarts(refs, pts);
    // No picture decoded after an IDR picture is predicted from one before it.
    if (refs.idr && spread.inherited()) std::abort();
    if (control & 2) spread.pictureDamaged();
    // A unit with no slice is no reference and no IDR.
    if (unit.empty() && (refs.idr || refs.reference || refs.recovery)) std::abort();
  }
  return 0;
}
