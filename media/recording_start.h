#pragma once

// How a recording begins. A recording whose first unit (in decoding order) is a picture predicted
// from pictures it does not hold lost its beginning: a capture that missed the stream's first
// packets. So did one whose container's structure cannot be followed before its first frame, or
// whose container's own times put its first frame after the start of its timeline (a fragment's
// decode time). Such a recording is never taken to begin at its first picture: where its stream
// proves where its beginning was, it is placed there, and the frames it lacks are a gap at its
// start; where nothing proves it, the instant it begins at cannot be known.
//
// Pure: the demultiplexer gathers the facts of the first units (read from the recording's bytes,
// any values), asks, and acts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/bare_holes.h"

// A unit at the beginning of a recording, as its first slice header and its container give it.
struct orv_start_unit {
  bool read = false;       // its first slice header was read: what follows holds
  bool idr = false;        // an IDR picture that a decoder takes as one
  uint32_t slice_type = 0; // of its first slice, modulo 5: 0 P, 1 B, 2 I, 3 SP, 4 SI
  bool recovery = false;   // it carries a recovery point SEI
  uint32_t frame_num = 0;
  bool reference = false;           // nal_ref_idc is not 0
  std::optional<uint32_t> poc_lsb;  // pic_order_cnt_lsb (picture order count type 0)
  int64_t time = INT64_MIN;  // its presentation time in the container (us); INT64_MIN: none
};

struct orv_start_facts {
  orv_bare_numbering numbering;  // of the first unit
  int64_t step = 2;              // the picture order count between neighbouring frames
  int64_t period_us = 0;         // the nominal frame period; 0 unknown
  // The first unit, then those decoded after it up to the next IDR picture (as many as were read).
  std::vector<orv_start_unit> units;
  // The container's structure could not be followed from this byte on, before the first unit.
  std::optional<int64_t> structure_lost_at;
  // The container gives the frames times (a bare stream does not): a placed beginning needs one.
  bool timed = false;
  // Where the container's timeline has an origin (MP4: its decode times count from 0), the decode
  // time of the first unit from that origin (us).
  std::optional<int64_t> decoded_at_us;
  // The reading stopped before the first video unit: the packets of the recording's other tracks
  // (audio, camera motion) that come first filled all it may read ahead. No unit was seen, so
  // nothing shows how the recording begins.
  bool video_unreached = false;
};

struct orv_start_verdict {
  enum class kind {
    whole,    // it begins at an IDR picture, an I-frame or a recovery point: it begins there
    placed,   // its beginning was lost, and its stream proves where it was
    unknown,  // its beginning was lost, and nothing proves where it was
  };
  // How the beginning shows lost.
  enum class loss {
    none,
    structure,    // its structure cannot be followed before its first frame
    decode_time,  // its container's decode time puts its first frame after the start
    predicted,    // its first unit is predicted from pictures it does not hold
    unreached,    // its first unit was not reached (see orv_start_facts::video_unreached)
  };
  // Why the place of a lost beginning cannot be known.
  enum class unknown_why {
    none,
    nothing_counts,  // nothing in the recording tells how many frames came before its first
    frame_number,    // its first unit's frame number does not follow the IDR picture alone
    order_count,     // its picture order counts do not place its first units after that picture
    times_disagree,  // its picture order counts and its times place them apart
    no_times,        // its container times it, but none of its first units has a time
    not_read,        // none of its units was read: how it begins cannot be told
  };
  kind what = kind::whole;
  loss lost_by = loss::none;
  unknown_why why = unknown_why::none;
  // placed: the first unit's place in display order, counted from the IDR picture it lost (0):
  // the frames its recording lacks before it.
  int64_t place = 0;
  // placed, where the first unit has a time: the recording's start, the lost IDR picture's time.
  std::optional<int64_t> start_us;
};

// A reading that reached no unit is never whole: where it stopped before the first video unit, how
// the recording begins is unknown (a recording whose video holds no unit at all is left as it is).
// A recording whose first unit is read as a P or B frame (not an IDR picture, an I-frame or a
// recovery point) lost its beginning; so did one whose structure was lost before its first unit,
// or whose first unit's decode time lies more than half a period after its timeline's origin.
// A lost beginning is placed only where the first unit is predicted (a lost structure or a late
// decode time leaves how many frames came before the first one unknown, whatever it is), by its
// frame number and picture order count: frame number 1 follows one reference picture, the IDR
// picture of frame number 0 that starts the counts, and its picture order count (type 0 or 2,
// frame numbers without gaps) is its place after that picture. The units after it must take
// places after that picture, no two the same, and where the container gives times, each time
// must lie within half a period of its place (the start is the first timed unit's time less its
// place; a container that times its frames must time one of them). A recording that lost a whole cycle of frame numbers (MaxFrameNum reference
// pictures) and a cycle of picture order counts, as one joined late inside a long GOP may, shows
// as one that lost its IDR picture alone: the stream cannot tell them apart.
orv_start_verdict orv_read_recording_start(const orv_start_facts& facts);

// What the verdict says of a lost beginning, for the log: how it shows lost and, where it is
// unknown, why ("its first frame is a P frame (frame number 3) predicted from frames the
// recording does not hold, and its frame number does not tell how many frames came before it").
std::string orv_recording_start_text(const orv_start_verdict& verdict, const orv_start_facts& facts);
