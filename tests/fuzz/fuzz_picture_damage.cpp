// The decoder's damage rule over a run of access units (H.264: without the slices that cannot be
// an IDR picture's), H.264 parameter sets, frame numbers and recovery point SEI
// (recovery_frame_cnt, broken_link_flag) included, and the losses the hand-out of their pictures
// shows. The input is a series of records: a control byte, the picture's time (8 bytes,
// big-endian), the unit's length (2 bytes, big-endian, cut to what follows) and the unit with
// start codes. Control bits: 0 H.265, 1 the picture turns out damaged, 2 no time, 3 the unit
// starts no picture, 4 and 5 how many of the pictures not handed out yet the codec hands out
// after the unit (lowest time first), 6 the codec never hands out the one with the lowest time,
// 7 it hands out the one with the highest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "platform/nvmm/src/picture_damage.h"

namespace {

struct FuzzPicture {
  uint64_t id;
  int64_t pts;
  bool idr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvmm::PictureLedger ledger;
  nvmm::ParameterSets sets;
  std::vector<FuzzPicture> pending;  // started, not handed out
  auto handOut = [&](size_t i) {
    const FuzzPicture p = pending[i];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    const nvmm::PictureLedger::HandOut h = ledger.handOut(p.id);
    // No picture decoded after an IDR picture is predicted from one before it: the IDR picture's
    // own is damaged only by its own data, which the codec's flags tell, not the ledger.
    if (p.idr && h.damaged) std::abort();
  };
  size_t at = 0;
  uint64_t units = 0;  // started so far
  while (size - at >= 11) {
    const uint8_t control = data[at];
    uint64_t time = 0;
    for (int i = 1; i <= 8; ++i) time = (time << 8) | data[at + i];
    size_t length = (size_t(data[at + 9]) << 8) | data[at + 10];
    at += 11;
    if (length > size - at) length = size - at;
    // An exactly sized copy, so that reading past the unit is caught.
    std::vector<uint8_t> unit(data + at, data + at + length);
    at += length;

    const bool hevc = control & 1;
    // H.264: the slices that cannot be an IDR picture's are dropped first, as the decoder does.
    // What is left is shorter and holds none of them: dropping again drops nothing.
    std::vector<uint8_t> kept;
    if (!hevc && nvmm::dropImpossibleIdrSlices(unit.data(), unit.size(), kept)) {
      if (kept.size() >= unit.size()) std::abort();
      std::vector<uint8_t> again;
      if (nvmm::dropImpossibleIdrSlices(kept.data(), kept.size(), again)) std::abort();
      unit.assign(kept.begin(), kept.end());
      unit.shrink_to_fit();
    }
    const nvmm::UnitReferences refs = nvmm::readUnitReferences(unit.data(), unit.size(), hevc, &sets);
    const int64_t pts = (control & 4) ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(time);
    ledger.unitStarts(refs, pts);
    const nvmm::DamageSpread& spread = ledger.spread();
    // A frame number is read from a slice under known parameter sets, and lies below their limit.
    if (refs.frame_num && (hevc || *refs.frame_num >= refs.max_frame_num || refs.max_frame_num > (1u << 16)))
      std::abort();
    // A picture after a gap in the frame numbers is damaged, unless it starts the references
    // afresh or recovers at once.
    if (spread.referenceMissing() && (refs.idr || (!refs.recovery && !spread.inherited()))) std::abort();
    // No picture decoded after an IDR picture is predicted from one before it.
    if (refs.idr && spread.inherited()) std::abort();
    // A unit with no slice is no reference and no IDR.
    if (unit.empty() && (refs.idr || refs.reference || refs.recovery)) std::abort();
    // A recovery point SEI is read from H.264 alone; with recovery_frame_cnt 0 it recovers at
    // once.
    if (refs.recovery_frames && (hevc || refs.recovery != (*refs.recovery_frames == 0))) std::abort();
    if (refs.broken_link && !refs.recovery_frames) std::abort();
    // A gradual recovery begins at a unit decoded so far; an IDR picture ends it, and so does a
    // reference picture missing before the unit (the unit's own SEI may begin another).
    const uint64_t number = units++;
    if (const std::optional<uint64_t> since = spread.recovering()) {
      if (*since > number || refs.idr || (spread.referenceMissing() && *since != number)) std::abort();
    }
    // The recovery point of a gradual recovery is a reference frame with a time, and its picture
    // is clean.
    if (spread.recovered() && (*spread.recovered() >= number || !refs.reference || !refs.frame_num ||
                               pts == std::numeric_limits<int64_t>::min() || spread.inherited()))
      std::abort();
    const bool started = !(control & 8);
    if (started) pending.push_back({ledger.pictureStarted(), pts, refs.idr});
    ledger.unitDecoded(started, control & 2);

    auto lowest = [&] {
      return static_cast<size_t>(std::min_element(pending.begin(), pending.end(),
                                                   [](const FuzzPicture& a, const FuzzPicture& b) { return a.pts < b.pts; }) -
                                 pending.begin());
    };
    if ((control & 64) && !pending.empty()) {
      const size_t i = lowest();
      ledger.forget(pending[i].id);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (int n = (control >> 4) & 3; n > 0 && !pending.empty(); --n) handOut(lowest());
    if ((control & 128) && !pending.empty()) {
      const size_t i = static_cast<size_t>(std::max_element(pending.begin(), pending.end(),
                                                            [](const FuzzPicture& a, const FuzzPicture& b) {
                                                              return a.pts < b.pts;
                                                            }) -
                                           pending.begin());
      handOut(i);
    }
    // The units kept for the losses found later are bounded.
    if (ledger.unitsKept() > nvmm::PictureLedger::kUnitsKept) std::abort();
    // So are the pictures waiting: the codec's memory is reused.
    while (pending.size() > 64) {
      ledger.forget(pending.front().id);
      pending.erase(pending.begin());
    }
  }
  return 0;
}
