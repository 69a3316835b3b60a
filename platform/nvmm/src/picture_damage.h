#pragma once

// Damage that spreads: a picture predicted from a damaged picture is damaged too. The decoder
// follows it in decoding order, from what each access unit's NAL unit headers say about the
// references of the pictures decoded after it.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace nvmm {

// What an access unit (H.264 or H.265, Annex B) tells about references.
struct UnitReferences {
  // It starts the references afresh: an IDR picture (H.265: IDR or BLA). No picture decoded
  // after it is predicted from one before it.
  bool idr = false;
  // A recovery point: an H.264 recovery point SEI with recovery_frame_cnt 0, or an H.265 CRA
  // picture. The pictures decoded after it and shown from it on are not predicted from
  // pictures before it; those shown before it (leading pictures) may be.
  bool recovery = false;
  // Later pictures may be predicted from its picture: an H.264 slice with nal_ref_idc other
  // than 0. Every H.265 picture counts as one.
  bool reference = false;
};

UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc);

// The damage that the pictures decoded next may be predicted from, in decoding order.
class DamageSpread {
 public:
  // The next access unit is decoded; its picture is shown at `pts`.
  void unitStarts(const UnitReferences& unit, int64_t pts);
  // The picture of the unit under way may be predicted from damaged data.
  bool inherited() const { return trailing_ || (leading() && leading_); }
  // The picture of the unit under way turned out damaged itself: when later pictures may be
  // predicted from it, they are damaged too.
  void pictureDamaged();

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  // The unit under way is shown before the last recovery point.
  bool leading() const { return recovery_pts_ != kNone && pts_ < recovery_pts_; }

  // Damage the pictures shown from the last recovery point on may be predicted from, and damage
  // only the pictures shown before it may be.
  bool trailing_ = false;
  bool leading_ = false;
  int64_t recovery_pts_ = kNone;  // of the last recovery point since the last IDR picture
  bool reference_ = false;        // of the unit under way
  int64_t pts_ = 0;
};

}  // namespace nvmm
