#pragma once

// The rig's timeline: where each lens's times are counted from, decided once for the rig from all
// six lenses' facts. Pure: the stitch loop gathers what the demultiplexers say of each lens's
// beginning, asks, and counts each lens's picture times from the start it is given.
//
// Lenses share a clock where most of them begin within the gap limit of the time most of them agree
// on (within half a frame). That time is the rig's start, unless lenses of that clock begin whole
// frames before it, within the gap limit: then the earliest of them begins at the rig's start, and
// those that agree on the later time began late alike. A lens that begins within three quarters of a
// frame of the rig's start is on time: it keeps its own beginning (it lacks no whole frame), and its
// pictures are judged by their times. A lens of the shared clock whose beginning lies whole frames
// after the rig's start began late (its first frames were lost, or it was started
// later): it is counted from the rig's start, and the frames it lacks are a gap at the start. A
// lens that begins later than the gap limit after it, one whose beginning lies a part of a frame
// off the whole frames (more than a quarter of a frame), and one that begins before the rig's start
// (further than the gap limit before the time most lenses agree on) cannot be placed: the facts
// cannot tell a lens that began late from one on another clock, and the run is refused naming it.
// All the lenses beginning late alike (a common offset) is no lost beginning. Where no time has
// most lenses of a clock within the gap limit of it (unrelated origins: independent encoders), each
// lens keeps its own beginning as its start; two of them within the gap limit of each other, but
// apart by more than half a frame, cannot be told apart from a lens that began late, and the later
// one is refused. The lenses on time are never named.
//
// Clocks: lenses whose containers give their timeline a known origin (MP4 and MOV, whose edit
// lists place the first frame on the timeline, and whose decode times start at 0; a fragment's
// decode time; Matroska) are compared by how long after that origin they begin; lenses timed from
// an origin of their encoder's own (MPEG-TS and M2TS) by their times themselves, among
// themselves; a lens without times (a bare stream) begins at its own beginning and is compared
// with none, as a lens whose first frame's time the frames after it contradict. MPEG-TS lenses
// are compared by where their first frame is decoded (their first frame's time less its reorder
// delay): a muxer that keeps decode times from going below zero starts each recording's decode
// times alike, whatever its B frames. Every sum and difference of times is checked: a time that cannot be compared keeps
// its lens apart, as one of a clock of its own. Lenses timed from their encoders' origins whose
// first frames are shown later than decoded (B frames) may have had their times shifted by that
// delay by their muxer, and a lens that lost its beginning not: one that begins late among them
// cannot be told how many frames late, and is refused, unless the delay is under half a frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How a lens's recording times its frames.
enum class lens_clock {
  known_origin,      // from an origin its container gives
  arbitrary_origin,  // from an origin of its encoder's own
  own,               // no times of its own: counted from its own beginning
};

// What the demultiplexer says of a lens's beginning.
struct lens_start_facts {
  lens_clock clock = lens_clock::arbitrary_origin;
  // Where its recording begins, on its own clock: its first frame's time, or, where its beginning
  // was lost and its stream proves where it was, the time of the IDR picture it lost. None where
  // it is not known (its first picture's time then stands for it).
  std::optional<int64_t> begins_us;
  // known_origin: how long after its timeline's origin it begins; none where not known.
  std::optional<int64_t> after_origin_us;
  // Its beginning shows lost by its container's clock alone (its first fragment's decode time
  // lies after the origin), and nothing proves how many frames came before: it stands only where
  // the lenses of its clock begin alike (a common offset).
  bool lost_by_clock = false;
  // How much later its first frame is shown than decoded (B frames): an MPEG-TS muxer that keeps
  // decode times from going below zero shifts a recording's times by as much, so that lenses
  // timed from their encoders' origins may lie that far apart from the start of one clock.
  int64_t reorder_us = 0;
  // The frames after its first are timed before it: its beginning tells nothing, and it is
  // compared with none (its own start kept, its pictures judged by their times).
  bool contradicted = false;
};

// A lens's place on the rig's timeline.
struct lens_place {
  // Where the rig's start lies on the lens's own clock, its times counted from there; none where
  // its beginning is not known.
  std::optional<int64_t> start_us;
  int64_t late_frames = 0;  // the whole frames it begins after the rig's start
};

struct rig_timeline {
  enum class refusal {
    none,
    too_late,        // it begins longer after the rig's start than the gap limit
    not_whole,       // it begins a part of a frame off whole frames after the rig's start
    before_start,    // it begins before the rig's start
    apart,           // no shared clock, and it begins within the gap limit of another lens
    shifted,         // it begins late, by as many frames as the others' times may have been shifted
    lost_beginning,  // its container's clock shows its beginning lost, and the others begin apart
  };
  refusal refused = refusal::none;
  size_t lens = 0;       // refused: the lens
  int64_t apart_us = 0;  // refused: how far after (negative: before) the time it is measured from it begins
  int64_t shift_us = 0;  // shifted: how far the others' times may have been shifted
  std::vector<lens_place> places;  // per lens (when not refused)
};

// The places of the lenses on the rig's timeline, or the first lens refused (in the lenses'
// order). `period_us`: the rig's frame period; `limit_us`: the gap limit; `precision_us`: that
// of the times (gap_precision).
rig_timeline place_rig_lenses(const std::vector<lens_start_facts>& lenses, int64_t period_us, int64_t limit_us,
                              int64_t precision_us);

// Why a lens is refused, for its ERROR line ("it begins 3.000 s (90 frames) after the start the
// other lenses share, longer than the gap limit (2.000 s) bridges").
std::string rig_timeline_refusal_text(const rig_timeline& t, int64_t period_us, int64_t limit_us);
