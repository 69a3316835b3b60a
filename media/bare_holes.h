#pragma once

// Holes in a stream without times (a bare H.264 stream). Its frames are timed by their places in
// display order, from their picture order counts; the frames it lost show only in the frame
// numbers and the picture order counts of the units after them. An IDR picture starts both
// afresh, so a lost IDR picture leaves the units after it counted on from the last IDR picture
// the stream had: which of the counts that fit the units is the true one, the stream has to prove.
//
// Pure: the demultiplexer gathers the facts of a hole (read from the recording's bytes, any
// values), asks which readings of the frames lost fit them and whether they prove one count, and
// acts. Alongside, orv_bare_count keeps what that needs of the units counted so far.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/frame_times.h"
#include "media/picture_order.h"

// A unit of the stream: its picture order count, and what the first slice header of a unit that
// is a frame (not a field) says of its order.
struct orv_bare_unit {
  // As read, less what an IDR picture counted as lost before it took from the counts (see
  // orv_bare_count::count).
  int64_t count = 0;
  bool framed = false;              // a frame whose slice header was read: the rest holds
  uint32_t frame_num = 0;
  bool reference = false;           // nal_ref_idc is not 0
  std::optional<uint32_t> poc_lsb;  // pic_order_cnt_lsb (type 0)
};

// What the stream had before a unit.
struct orv_bare_before {
  orv_display_order order;      // its display order
  std::vector<int64_t> shown;   // the places given to its last units (the latest 64)
  std::optional<uint32_t> reference_frame_num;  // of its last reference picture; none before the first
  bool reference_idr = false;   // that picture is an IDR picture
  // The highest place given before that picture: a reference picture decoded after it is taken
  // to be shown above this place, or at the lowest place a unit after the hole takes.
  int64_t reference_floor = -1;
  // The place of the IDR picture its counts start from (its last, or one counted as lost): no
  // picture decoded after it is shown before it. None before the first.
  std::optional<int64_t> idr_place;
};

// The facts of a hole: the unit after it (a frame whose slice header was read) and the units
// decoded after that one. The units after it are looked at as far as their frame numbers go on
// without a loss of their own.
struct orv_bare_hole {
  orv_bare_numbering numbering;  // the unit's
  orv_bare_before before;
  std::vector<orv_bare_unit> units;  // the unit, then those decoded after it up to the next IDR picture
  // The units reach the next IDR picture or the end of the stream: no lost frame is shown after
  // the last of them. Else more units would follow.
  bool complete = false;
  // They reach the next IDR picture (not the end of the stream): a reference picture lost that
  // no place before it holds was shown last before that IDR picture.
  bool idr_follows = false;
};

// One reading of a hole: how many frames it lost and where the counts after it start.
struct orv_bare_reading {
  bool idr_lost = false;  // an IDR picture was lost just before the unit: the counts start afresh from it
  int64_t shift = 0;      // what that takes from the counts, up to the next IDR picture
  uint32_t references_lost = 0;  // reference pictures lost, by the frame numbers (the IDR picture's included)
  // Frames lost: the places after the highest given before the unit that no unit takes (the lost
  // IDR picture's among them), up to the highest a unit takes; where more units follow, up to the
  // last place the units after those looked at cannot take.
  int64_t frames_lost = 0;
  std::vector<int64_t> places;  // of the units looked at
  // What keeps a reading whose units take their places from proving its count:
  enum class doubt {
    none,
    // The frame numbers prove more reference pictures lost than the places the reading leaves
    // empty for them (from the reference floor, or the lowest place a unit takes, up to where
    // frames lost are counted): the others were shown after its last unit, before the next
    // IDR picture, and how many frames that is nothing shows.
    unplaced,
    // The hole spans half the range of the picture order counts or more (type 0: from the
    // lowest place its lost frames may take to the unit's, and at least a place for each
    // reference picture lost and one for the unit), or a unit is placed before the IDR picture
    // its counts start from: a count read modulo that range cannot be told from one a whole
    // range apart.
    wrapped,
  };
  doubt doubted = doubt::none;
};

struct orv_bare_verdict {
  enum class kind {
    whole,      // nothing shows a reference picture lost: the counts as read stand
    counted,    // the stream proves one count: `reading`
    uncounted,  // more than one count fits, none, or one that its own facts do not prove
  };
  kind what = kind::whole;
  // The readings whose units take their places (counted, uncounted), those that do not prove
  // their count among them (their doubt).
  std::vector<orv_bare_reading> fits;
  orv_bare_reading reading;  // counted: the count; uncounted: the reading the units are placed by
  int64_t unsure_from = 0;   // uncounted: the first place whose picture may not be the one placed there
};

// The readings of a hole and the verdict. Two readings are looked at: the counts as read (the
// frame numbers tell how many reference pictures were lost), and an IDR picture lost just before
// the unit, with the reference pictures its frame number counts after it (none for frame number
// 1; a frame number 0 cannot follow an IDR picture, which takes 0 itself; picture order count
// type 1 is not read so: nothing tells a count). A reading fits where the units take their places
// without a place taken twice (among them, by the lost IDR picture, or by a unit shown before):
// the places no unit takes are the frames lost, as many as they are. A hole shows where a reference
// picture was lost by the frame numbers, where the counts as read do not fit, or where the unit
// could follow a lost IDR picture whose frame numbers line up (frame number 1 after a reference
// picture of frame number 0 that is not an IDR picture) and the counts as read leave a place empty
// before it. A count is proven where the readings that fit are all free of doubt (see
// orv_bare_reading::doubt) and one fits, or they place the units alike. Losses that show nowhere
// (non-reference pictures, which the counts as read leave empty; the frames shown last before an
// IDR picture with no unit decoded after them before it; a whole GOP; a frame number's whole
// cycle) are not read here.
orv_bare_verdict orv_read_bare_hole(const orv_bare_hole& hole);

// Whether a unit (a frame whose slice header was read) may follow a hole (see orv_read_bare_hole),
// from its own facts: only then are the units after it read for a hole's facts.
bool orv_bare_hole_may_open(const orv_bare_numbering& numbering, const orv_bare_before& before,
                            const orv_bare_unit& unit);

// The count of a stream without times as its units come, in decoding order: each unit's place in
// display order, and what a hole reading needs of the units before it.
class orv_bare_count {
 public:
  explicit orv_bare_count(int64_t step = 2) : order_(step) {}

  // The count a unit is placed at: its count as read less what an IDR picture counted as lost
  // took from the counts since (an IDR picture the unit itself starts them afresh).
  int64_t count(int32_t as_read, bool idr) const { return idr ? as_read : int64_t{as_read} - shift_; }
  // What the stream had before the next unit.
  orv_bare_before before() const;
  // The verdict on `hole`, before its unit is placed: the frame numbers go on from the reading's
  // last reference picture, and a lost IDR picture the units are placed after starts the counts
  // afresh from it.
  void take(const orv_bare_verdict& verdict, const orv_bare_hole& hole);
  // Places the next unit (its count as count() gives it); `idr`: it is an IDR picture. None where
  // the count leaves 32 bits.
  std::optional<int64_t> place(const orv_bare_unit& unit, bool idr);
  const orv_display_order& order() const { return order_; }

 private:
  orv_display_order order_;
  int64_t shift_ = 0;
  std::deque<int64_t> shown_;
  std::optional<uint32_t> reference_frame_num_;
  bool reference_idr_ = false;
  int64_t reference_floor_ = -1;
  std::optional<int64_t> idr_place_;
};
