#pragma once

// The instant of one frame set: given each lens's picture time counted from the start of its own
// recording, the number of the frame set and the rig's frame period, which instant the set shows
// and which lenses are off it. Pure arithmetic on times read from the recordings, safe for any
// 64-bit value: a time that cannot be represented or compared puts its lens off the instant,
// never a wrapped value on it.
//
// The lenses' times are counted from where the rig's start lies on each lens's clock (see
// place_rig_lenses): the first frame set's instant is that start, frame `set`'s time on the grid,
// and every later instant lies a period after the one before, each as the lenses' pictures keep
// it: the time most lenses within half a period of it agree on (on a tie, a lens's time nearest
// it), so that the timeline follows a rate a little off the nominal one. It never jumps a frame: lenses that all miss an instant, all six or all but one, leave it
// where it is, and they are the ones off it. One lens that runs early or late thus never makes the
// others the culprits.

#include <cstdint>
#include <optional>
#include <vector>

// Where a lens's picture lies against the instant of its frame set.
enum class frame_place {
  on,       // within half a period of the instant
  ahead,    // later: the lens has no picture for the instant
  behind,   // earlier: the lens has no picture for the instant
  no_time,  // its time cannot be counted from its start, or there is no instant to compare with
};

struct frame_instant {
  std::optional<int64_t> instant;  // none when neither frame k's time nor any lens gives one
  std::vector<frame_place> places;  // per lens
};

// A picture time counted from the recording's start; none when either is no time or the
// difference cannot be represented.
std::optional<int64_t> frame_offset(int64_t picture_us, int64_t start_us);

// Frame `set`'s time on the rig's grid; none when it cannot be represented.
std::optional<int64_t> frame_grid_time(uint32_t set, int64_t period_us);

// a and b lie within half a period of each other (2 |a - b| <= period), for any two times.
bool frame_times_near(int64_t a, int64_t b, int64_t period_us);

// The instant of frame set `set` and the place of each lens's picture (`at`: per lens, its time
// from the rig's start; none where it cannot be counted). `previous` is the instant of the frame
// set before; without it (the first frame set, or one whose instant was not known) the instant
// lies near where frame `set` lies on the grid, or, where that time cannot be represented, where
// most lenses agree.
frame_instant find_frame_instant(const std::vector<std::optional<int64_t>>& at, uint32_t set, int64_t period_us,
                                 const std::optional<int64_t>& previous = std::nullopt);

// The time a lens's next picture has when it misses no frame: a period after its last picture
// (`last`), or its start for its first picture. None when it cannot be represented.
std::optional<int64_t> frame_next_time(const std::optional<int64_t>& last, bool first, int64_t period_us);

// A picture at `at` (ahead of its instant) is the lens's next frame (`expected`, from
// frame_next_time): the lens runs at another rate and has drifted, rather than missing frames.
bool frame_follows(const std::optional<int64_t>& expected, int64_t at, int64_t period_us);

// Two recordings whose nominal frame rates `a` and `b` differ by this fraction or less have the
// same rate. Wide enough for a short recording whose picture times jitter by a few milliseconds,
// narrow enough to part the rates in use (24 from 25 is 4 %). Rates closer than that (29.97 and
// 30) are left to the check of each frame set, which names the lens once it has drifted half a
// period.
constexpr double kFrameRateTolerance = 0.01;

// Rates `a` and `b` are the same: they differ by kFrameRateTolerance, and by how far each may
// lie off the rate it was taken from (its precision, a fraction of it: times rounded to a unit
// coarse against the frame, 60 per second in 1/90 s, give a rate up to a unit over their span
// off), or less. A rate of 0 or below (unknown) agrees with none.
bool frame_rates_agree(double a, double a_precision, double b, double b_precision);
