#pragma once

// Damage that spreads: a picture predicted from a damaged picture is damaged too. The decoder
// follows it in decoding order, from what each access unit's NAL unit headers say about the
// references of the pictures decoded after it, and (H.264) from the frame numbers of its slices:
// a reference picture that never reached the decoder (its packet lost) leaves a gap in them,
// and the pictures decoded after the gap may be predicted from the picture that is missing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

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
  // H.264: the frame_num of its first slice, with what its sequence parameter set says of frame
  // numbers; none when it cannot be read (no slice, or no parameter sets known for it).
  std::optional<uint32_t> frame_num;
  uint32_t max_frame_num = 0;
  bool gaps_allowed = false;  // gaps_in_frame_num_value_allowed_flag
  // H.264: a field of a frame (field_pic_flag), read with frame_num; the second field of a pair
  // adds to the picture of the first.
  bool field = false;
  bool h264_slice = false;  // it holds an H.264 slice
};

// The H.264 parameter sets seen so far, as far as the frame_num of a slice header needs them.
class ParameterSets {
 public:
  struct Numbering {
    uint32_t log2_max_frame_num = 4;
    bool gaps_allowed = false;
    bool colour_planes = false;  // separate_colour_plane_flag: a colour_plane_id before frame_num
    bool frame_mbs_only = true;  // frame_mbs_only_flag: no field_pic_flag after frame_num
  };
  // A sequence or picture parameter set NAL unit (its header first); others are left alone, as
  // are sets that cannot be read.
  void read(const uint8_t* nal, size_t size);
  // What the sequence parameter set of picture parameter set `pps` says; null when either is
  // unknown.
  const Numbering* numbering(uint32_t pps) const;

 private:
  std::map<uint32_t, Numbering> sps_;
  std::map<uint32_t, uint32_t> pps_;  // the id of each picture parameter set's SPS
};

// `sets` (H.264) takes the parameter sets of the unit and gives its frame_num; without it, or
// for H.265, the frame_num stays unknown.
UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc, ParameterSets* sets = nullptr);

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
  // The unit under way follows a gap in the frame numbers: a reference picture before it never
  // reached the decoder. Its picture, and the pictures decoded after it up to the next IDR
  // picture or recovery point, may be predicted from the one that is missing: they count as
  // damaged.
  bool referenceMissing() const { return missing_; }
  // The unit under way started no picture. For an H.264 frame (or a unit not known to be a
  // field, whose header may be what could not be read) the decoder dropped its data whole: when
  // later pictures may be predicted from it, they are predicted from a picture the decoder never
  // had, and true. A field may be the second of a pair, which adds to the picture of the first:
  // false, as for H.265, whose decoder leaves out the pictures it cannot decode by design.
  bool pictureLost();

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
  bool missing_ = false;          // of the unit under way
  bool frame_ = false;            // the unit under way is H.264 and not known to be a field
  // PrevRefFrameNum: the frame_num of the last reference picture; none when it is not known
  // (before the first one, or where it could not be read).
  std::optional<uint32_t> prev_ref_frame_num_;
};

}  // namespace nvmm
