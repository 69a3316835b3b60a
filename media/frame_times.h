#pragma once

// The nominal interval between the picture times of a recording, from its first frames: the
// estimate behind a recording's nominal frame rate. Pure arithmetic over times read from the
// recording, which may hold any 64-bit value.

#include <cstddef>
#include <cstdint>
#include <vector>

// At most this many times are taken: the estimate needs only the first frames, and a recording
// whose index claims tens of millions of frames must not make it copy them all.
constexpr size_t kOrvRateFrames = 64;

// The nominal interval between picture times given in any order (decoding order, say): the mean
// of the intervals between neighbouring times that lie within half the median interval of it,
// and `unit` more. Longer gaps (a dropped frame, a pause) and repeated times do not count, and
// jitter averages out. Only the first kOrvRateFrames times are used. 0 when no interval counts,
// or when the times are too far apart to be subtracted (an interval that 64 bits cannot hold is
// no interval, never a wrapped one); times that are no time (INT64_MIN) are left out.
// `unit`: how far the times may lie off their true distances for being whole numbers: 1 for
// times rounded to the time base they are counted in, each up to half a unit off; 0 for exact
// counts. In a time base coarse against the interval the intervals of one frame are one unit
// or two in any mix (60 frames per second in 1/90 s), and their median may be either: both
// count, and the mean lies between.
double orv_nominal_interval(const std::vector<int64_t>& times, int64_t unit = 0);

// How far orv_nominal_interval(times, unit) may lie off the true interval, as a fraction of it,
// for times each up to half a unit off: the intervals of a run of neighbouring ones that count
// add up to the distance between its two end times, so each run is up to a unit off. 0 for
// exact counts (`unit` 0) or when no interval counts.
double orv_nominal_interval_precision(const std::vector<int64_t>& times, int64_t unit);

// The display order of access units given in decoding order with their picture order counts:
// the place of each among the pictures shown, counted from the first unit's picture. A stream
// that begins at an I-frame that is not an IDR picture may carry leading pictures, decoded after
// that I-frame but shown before it: their places are negative. An IDR picture starts the
// counts afresh, after every picture shown before it.
class orv_display_order {
 public:
  // `step`: the picture order count between neighbouring pictures (2 for frames, as encoders
  // number them); 1 when less.
  explicit orv_display_order(int64_t step = 2) : step_(step > 0 ? step : 1) {}
  // The place of the next unit in decoding order, from its picture order count (as a 32-bit
  // count is); `idr`: it is an IDR picture.
  int64_t next(int32_t poc, bool idr);
  // The next unit follows an IDR picture that never came: the counts start afresh from that
  // picture (its count taken as 0), which takes the place after every picture counted before it.
  void idr_lost();
  // The highest place given so far; -1 before the first unit.
  int64_t highest() const;
  // The picture order count between neighbouring places.
  int64_t step() const { return step_; }

 private:
  int64_t step_;
  bool started_ = false;
  int64_t base_ = 0;  // the place of the picture order count `first_`
  int64_t first_ = 0;  // of the first unit since the start or the last IDR picture
  int64_t last_ = 0;   // the highest since then
};

// The picture order count between neighbouring pictures, from the counts of the first units
// of a stream in decoding order (up to its first IDR picture after the first unit, where the
// counts start again): the nominal interval between them, rounded; 2 when they do not tell.
int64_t orv_picture_order_step(const std::vector<int32_t>& pocs, const std::vector<bool>& idr);

// Which frames of a recording, given in decoding order, are leading pictures: pictures that
// follow the recording's first I-frame in decoding order and are shown before it. A recording
// that begins at an I-frame that is not an IDR picture (a cut inside an open GOP) may hold
// them: they refer to frames before that I-frame, which the recording does not hold, and are
// left out. They come right after it, before any picture shown after it; no picture leads an
// IDR picture, nor a later I-frame of the recording. Every other picture is one of the
// recording's, wherever its time lies.
class orv_leading_frames {
 public:
  // The next frame in decoding order: its presentation time (INT64_MIN: none), whether it is a
  // key frame (an I-frame a decoder can start at) and an IDR picture. True when it is a leading
  // picture of the first I-frame.
  bool next(int64_t time, bool key, bool idr);

 private:
  enum class state { before_key, after_key, over };
  state state_ = state::before_key;
  int64_t first_ = 0;  // the first I-frame's time
};

// Which frames of a recording, given in decoding order, an edit list places before its start:
// decoded (later frames refer to them) but not shown. The container marks them (FFmpeg's
// discard flag), but the mark alone does not make one: an edit list keeps the frames from the
// key frame before its start on, so the frames it places before the start come at the
// recording's beginning, ahead of the first key frame decoded after a frame it shows. A frame
// marked so after that key frame (fragments stored out of order, whose times the container
// reads as lying before the start) is a frame of the recording like any other, shown where its
// time lies.
class orv_trimmed_frames {
 public:
  // The next frame in decoding order: whether its container marks it as lying before the start,
  // and whether it is a key frame. True when it is one the edit list leaves out.
  bool next(bool marked, bool key);

 private:
  bool shown_ = false;  // a frame not marked came
  bool over_ = false;   // a key frame came after it: no frame is left out from then on
};
