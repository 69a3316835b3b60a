#pragma once

// The picture order count of H.264 frames as a decoder counts it, written once for the readers of
// the order: the reading of a recording's beginning, the timing of a bare stream's frames by their
// places and the reading of its holes, and the check of each frame's time against the display
// order its count proves. Pure: the slice headers are
// read elsewhere (from a recording's bytes, any values), their facts given here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

// How a stream numbers its pictures (its sequence parameter set).
struct orv_bare_numbering {
  uint32_t poc_type = 0;            // pic_order_cnt_type: 0, 1 or 2
  uint32_t log2_max_frame_num = 4;  // MaxFrameNum is 2 to this
  uint32_t log2_max_poc_lsb = 4;    // MaxPicOrderCntLsb (type 0) is 2 to this
  bool gaps_allowed = false;        // gaps_in_frame_num_value_allowed_flag: frame numbers may jump
};

// What the first slice header of a frame (not a field) says of its order.
struct orv_order_unit {
  bool idr = false;                 // an IDR picture: the counts start afresh at it
  uint32_t frame_num = 0;
  bool reference = false;           // nal_ref_idc is not 0
  std::optional<uint32_t> poc_lsb;  // pic_order_cnt_lsb (type 0)
};

// What the slices of one frame share, and frames apart do not all share: its frame number and its
// picture order count (type 0: its low part; type 2: the frame number and whether it is a
// reference picture give it).
struct orv_frame_identity {
  uint32_t frame_num = 0;
  bool reference = false;
  std::optional<uint32_t> poc_lsb;
  bool operator==(const orv_frame_identity& o) const {
    return frame_num == o.frame_num && reference == o.reference && poc_lsb == o.poc_lsb;
  }
  bool operator!=(const orv_frame_identity& o) const { return !(*this == o); }
};

// The picture order counts of frames given in decoding order, from an IDR picture of count 0
// (the state a counter starts in, whether or not that picture is among the frames): type 0, the
// most significant part following the last reference picture's least significant part; type 2,
// twice the frame number (counted on across its wraps), less one for a non-reference picture.
// Type 1 is not read (its counts are not in the slices alone), nor is a memory management
// operation that starts the counts afresh inside a stream (encoders of the rigs write none): the
// frames after one are counted on as if it were not there. A frame's count is its top field's
// (a delta_pic_order_cnt_bottom that counts its bottom field first is not read either).
class orv_picture_order_count {
 public:
  explicit orv_picture_order_count(const orv_bare_numbering& numbering) : n_(numbering) {}
  // The count of the next frame in decoding order; none where it cannot be read (type 1, type 0
  // without the low part): such a frame changes nothing for those after it.
  std::optional<int64_t> next(const orv_order_unit& u);

 private:
  orv_bare_numbering n_;
  int64_t prev_msb_ = 0, prev_lsb_ = 0;                 // type 0: of the last reference picture
  int64_t frame_num_offset_ = 0, prev_frame_num_ = 0;   // type 2
};

// Whether a frame's time contradicts the display order its picture order count proves: the
// pictures decoded since an IDR picture are shown in the order of their counts, so a frame shown
// before one decoded ahead of it (a lower count) must be timed before that one. Checked in
// decoding order against the last 32 frames decoded since the IDR picture whose count and time
// are known. A frame timed at the same time as another is left to the reading of two pictures of
// one time; one timed before a frame its count shows before it comes out of the decoder after
// that frame's picture, which shows it.
class orv_order_times {
 public:
  // The next frame in decoding order: its count (orv_picture_order_count; none: not known), its
  // time (none: not known) and whether it is an IDR picture. True when a frame decoded before it
  // since the IDR picture has a higher count and an earlier time.
  bool next(std::optional<int64_t> count, std::optional<int64_t> time, bool idr);

 private:
  static constexpr size_t kKept = 32;
  struct seen {
    int64_t count;
    int64_t time;
  };
  std::deque<seen> period_;  // since the last IDR picture, in decoding order
};
