#pragma once

// Damage that spreads: a picture predicted from a damaged picture is damaged too. The decoder
// follows it in decoding order, from what each access unit's NAL unit headers say about the
// references of the pictures decoded after it, and (H.264) from the frame numbers of its slices:
// a reference picture that never reached the decoder (its packet lost) leaves a gap in them,
// and the pictures decoded after the gap may be predicted from the picture that is missing.
// What the frame numbers cannot show, the order the pictures leave in does (PictureLedger): a
// frame missing from the times of the pictures (an IDR picture resets the frame numbers, so its
// loss may leave none), and a picture the codec hands out after a later one, or never.
// The damage ends at an IDR picture, and at a recovery point for the pictures shown from it on:
// at once, or, for a gradual recovery (intra refresh), at the reference frame its SEI names.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "util/h264_headers.h"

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
  // H.264: the recovery_frame_cnt of the unit's recovery point SEI (its first), 0 included.
  // Decoding that starts at this unit gives correct pictures (exactly, or approximately where
  // exact_match_flag is 0) from the reference frame whose frame_num is the unit's plus the count
  // (modulo MaxFrameNum) on, in display order: a gradual recovery (intra refresh) when above 0.
  std::optional<uint32_t> recovery_frames;
  // Its broken_link_flag: the stream was joined here to another one (an edit), so that even
  // what is decoded from the IDR picture before it on is wrong from this unit up to the
  // recovery point.
  bool broken_link = false;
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
using ParameterSets = orv_h264::ParameterSets;

// `sets` (H.264) takes the parameter sets of the unit and gives its frame_num; without it, or
// for H.265, the frame_num stays unknown.
UnitReferences readUnitReferences(const uint8_t* data, size_t size, bool hevc, ParameterSets* sets = nullptr);

// H.264: the NAL units of an access unit (Annex B) that say they hold a slice of an IDR picture
// (type 5) but cannot: an IDR picture is a reference picture (nal_ref_idc other than 0) made of
// I or SI slices alone. The codec lets go of every reference picture at a unit of type 5 before
// it reads the slice header and finds it wrong, and then predicts the pictures decoded after it
// from pictures it no longer has; a decoder that reads the header first drops that slice alone
// (a damaged NAL unit header). False when the access unit holds none; else `out` is the access
// unit without them.
bool dropImpossibleIdrSlices(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The damage that the pictures decoded next may be predicted from, in decoding order.
class DamageSpread {
 public:
  // The next access unit is decoded; its picture is shown at `pts`. `reference_lost`: a
  // reference picture decoded before it never reached the decoder, whatever its frame number
  // says (see PictureLedger).
  void unitStarts(const UnitReferences& unit, int64_t pts, bool reference_lost = false);
  // The picture of the unit under way may be predicted from damaged data.
  bool inherited() const { return trailing_ || (leading() && leading_); }
  // The picture of the unit under way turned out damaged itself: when later pictures may be
  // predicted from it, they are damaged too.
  void pictureDamaged();
  // The picture of the unit under way, decoded from data that reached the codec whole, is never
  // handed out in its place (the codec hands it out late, or never): when later pictures may be
  // predicted from it, they are damaged too. A gradual recovery under way goes on: it counts on
  // the data of its pictures being whole, not on their being shown, and its point ends this
  // damage as any other.
  void pictureLeftOut();
  // The unit under way follows a gap in the frame numbers (or was started with reference_lost):
  // a reference picture before it never reached the decoder. Its picture, and the pictures
  // decoded after it up to the next IDR picture or recovery point, may be predicted from the one
  // that is missing: they count as damaged.
  bool referenceMissing() const { return missing_; }
  // A gradual recovery is under way: a recovery point SEI with recovery_frame_cnt above 0 was
  // decoded, and nothing since was lost or damaged. The number of its unit (units counted from
  // 0 as they start). The damage of the pictures decoded from that unit on ends for those shown
  // from its recovery point on, once that point is reached.
  std::optional<uint64_t> recovering() const { return gradual_ ? std::optional<uint64_t>(gradual_->since) : std::nullopt; }
  // The unit under way (it has a time) is the recovery point of the gradual recovery begun at
  // the unit with this number: its picture and those decoded after it and shown from it on are
  // clean, and so are those decoded from that unit on and shown from it on.
  std::optional<uint64_t> recovered() const { return recovered_; }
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
  // The unit under way, shown at `pts`, is a recovery point: the damage before it stays for the
  // pictures shown before it alone.
  void recoverAt(int64_t pts);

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
  // A gradual recovery under way: the number of the unit of its recovery point SEI, and the
  // frame_num of the reference frame it ends at.
  struct Gradual {
    uint64_t since = 0;
    uint32_t target = 0;
  };
  std::optional<Gradual> gradual_;
  std::optional<uint64_t> recovered_;  // of the unit under way
  uint64_t units_ = 0;                 // started so far
};

// The rhythm of the pictures handed out: the intervals between the last of them, and whether two
// handed out one after the other leave a hole where a frame is missing. Pure arithmetic over
// times of a recording, which may hold any 64-bit value.
class HandOutRhythm {
 public:
  // The intervals the usual one is taken from: the last this many.
  static constexpr size_t kKept = 8;
  // Two pictures were handed out one after the other `apart` (above 0) apart.
  void add(int64_t apart);
  // The usual interval: the mean of the intervals kept, leaving out those that are holes by the
  // mean of them all (longer than one and a half of it: frames missing, pauses). Not their
  // median: in a time unit coarse against the interval, the intervals are of one unit or of two
  // in any mix (60 frames per second in 1/90 s: 11.1 ms and 22.2 ms for 16.7 ms), and the median
  // may be either, where the mean lies between. None before two intervals are known.
  std::optional<int64_t> usual() const;
  // Two pictures handed out one after the other `apart` apart (none: a distance 64 bits cannot
  // hold) leave a hole: more than one and a half of the usual interval. Never before the usual
  // interval is known.
  bool hole(const std::optional<int64_t>& apart) const;

 private:
  std::deque<int64_t> intervals_;
};

// The pictures of one stream, from the access units that start them (decoding order) to their
// hand-out (display order): whether each is damaged, and whether it is handed out at all. Besides
// the damage that DamageSpread follows, the hand-out shows two losses, which reach back to
// pictures decoded already and not handed out yet:
// - A frame the stream lacks: between two pictures handed out one after the other, the times
//   leave a hole (more than one and a half of their usual interval, HandOutRhythm) that no
//   picture decoded fills. It counts as a lost reference picture unless the stream shows that it was none. The
//   pictures decoded after an IDR picture carry frame numbers 0 and 1 (it resets them), so that
//   a lost IDR picture may leave no gap in them; any other reference picture lost leaves one. An
//   IDR picture lost in the hole was decoded after every picture shown before it and before
//   every picture shown after it. So it was none when the first picture decoded of those shown
//   after the hole is an IDR picture; or, where the frame numbers can be read and allow no gaps,
//   when that picture carries one other than 0 and 1, or is decoded ahead of a picture shown
//   before the hole (a P frame decoded ahead of the B frames shown before it: no IDR picture
//   fits the hole, and the pictures decoded after it tell by their numbers). Otherwise that
//   picture, and those decoded after it up to the next IDR picture or recovery point, are
//   damaged. A harmless loss read as a lost reference costs damaged pictures, never a wrong
//   picture handed out as sound.
// - A picture decoded but handed out after a later one, or never (a codec whose order broke
//   after a lost reference picture): it is left out, the frame has no picture. When later
//   pictures may be predicted from it (a reference picture), those decoded after it up to the
//   next IDR picture or recovery point are damaged. Its data reached the codec whole: a gradual
//   recovery under way goes on (a codec may hold back the pictures it decodes after a frame
//   lost, and hand out again from a point of its own).
// A gradual recovery reaches back as well: at its recovery point, the pictures decoded since its
// recovery point SEI that are shown from that point on, and not handed out yet, are clean.
// Pictures are named by the numbers pictureStarted gives.
class PictureLedger {
 public:
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  // At most this many access units are kept for the losses the hand-out shows; a picture whose
  // unit was let go is handed out with the damage it had.
  static constexpr size_t kUnitsKept = 256;

  // The next access unit is decoded; its picture is shown at `pts` (kNoTime: no time).
  void unitStarts(const UnitReferences& unit, int64_t pts);
  // The codec starts a picture in the unit under way (the last one it starts there is the unit's
  // own: the others are pictures the codec makes up for frame numbers it never got). Its number.
  uint64_t pictureStarted();
  // The unit under way is decoded: whether it started a picture, and whether the picture started
  // last (its own, or the first field of the picture whose second field it is) holds data the
  // codec could not decode.
  void unitDecoded(bool started, bool damaged);
  struct HandOut {
    bool shown = true;     // false: the picture is left out
    bool damaged = false;  // predicted from damaged data, or from a picture that is missing
  };
  // The codec hands out picture `picture`, in its display order. Once per picture.
  HandOut handOut(uint64_t picture);
  // Picture `picture` can no longer be handed out (the codec decodes another into its memory).
  void forget(uint64_t picture);

  // For the rules' checks: what DamageSpread says of the unit under way.
  const DamageSpread& spread() const { return spread_; }
  // The units kept.
  size_t unitsKept() const { return units_.size(); }

 private:
  struct Unit {
    uint64_t seq = 0;
    UnitReferences refs;
    int64_t pts = kNoTime;
    DamageSpread before;               // the spread before the unit
    std::optional<uint64_t> picture;   // its own picture
    bool damaged = false;              // its picture turned out damaged itself
    bool lost = false;                 // it started no picture: its data was dropped whole
    // Found at a hand-out: a reference picture decoded before it is lost; its own picture, a
    // reference, is left out.
    bool reference_lost = false;
    bool left_out = false;
  };
  enum class state { pending, lost };
  struct Picture {
    bool inherited = false;
    // The gradual recovery under way when it was decoded (DamageSpread::recovering).
    std::optional<uint64_t> recovering;
    std::optional<uint64_t> seq;  // its unit's, while the unit is kept
    int64_t pts = kNoTime;
    state at = state::pending;
  };
  // The unit with number `seq`, when kept.
  Unit* unit(uint64_t seq);
  // Follows the damage again from unit `from` on, with every loss found so far.
  void replay(uint64_t from);
  // The gradual recovery begun at unit `since` reached its recovery point, shown at `pts`: the
  // pictures decoded since, not handed out yet and shown from that point on are clean.
  void recover(uint64_t since, int64_t pts);
  // Lets go of the units that no loss found at a later hand-out can reach.
  void trim();

  DamageSpread spread_;
  std::deque<Unit> units_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, Picture> pictures_;  // started and not handed out (or left out) yet
  uint64_t next_picture_ = 0;
  int64_t last_shown_ = kNoTime;          // the latest time handed out
  HandOutRhythm rhythm_;                  // of the pictures handed out
};

}  // namespace nvmm
