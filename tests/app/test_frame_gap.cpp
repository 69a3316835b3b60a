// The gap rule of the stitch loop over tables of picture kinds and times: which sets are
// stitched, which a gap takes and bridges, which fail the run, and how long a gap may last at
// every rate.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "stitcher/frame_gap.h"

namespace {

using K = lens_picture;
using V = frame_gap::verdict;
using U = unread_frames;
constexpr int64_t kGapTop = std::numeric_limits<int64_t>::max();

TEST(FrameGap, WhatEachPictureIs) {
  struct Case {
    frame_place place;
    bool damaged, next_frame, fed;
    K kind;
    bool may_take;
    unread_frames unreadable = unread_frames::none;
    bool past_last = false;
    bool uncounted = false;
    bool contradicted = false;
  };
  for (const Case& c : {Case{frame_place::on, false, false, false, K::usable, false},
                        Case{frame_place::on, true, false, false, K::damaged, true},
                        Case{frame_place::on, false, true, true, K::usable, false},  // its next frame, on time
                        Case{frame_place::ahead, false, false, false, K::missing, true},
                        Case{frame_place::ahead, true, false, false, K::missing, true},
                        Case{frame_place::ahead, false, true, false, K::drifted, false},
                        Case{frame_place::ahead, false, true, true, K::drifted, false},
                        Case{frame_place::ahead, false, false, true, K::lost_by_decoder, true},
                        Case{frame_place::ahead, true, false, true, K::lost_by_decoder, true},
                        // A frame of the recording that cannot be read and that nothing
                        // places, whether or not the decoder lost one as well; a lens that has
                        // drifted stays drifted.
                        Case{frame_place::ahead, false, false, false, K::unreadable, false, U::unplaced},
                        Case{frame_place::ahead, false, false, true, K::unreadable, false, U::unplaced},
                        Case{frame_place::ahead, false, true, false, K::drifted, false, U::unplaced},
                        Case{frame_place::on, false, false, false, K::usable, false, U::unplaced},
                        // Frames that cannot be read where the container places them: frames
                        // lost, a gap, whether or not the decoder lost one as well or the
                        // picture after them is damaged; a lens that has drifted, is behind or
                        // passed its last frame stays what it is.
                        Case{frame_place::ahead, false, false, false, K::unread, true, U::placed},
                        Case{frame_place::ahead, true, false, true, K::unread, true, U::placed},
                        Case{frame_place::ahead, false, true, false, K::drifted, false, U::placed},
                        Case{frame_place::on, true, false, false, K::damaged, true, U::placed},
                        Case{frame_place::behind, false, false, false, K::behind, false, U::placed},
                        Case{frame_place::ahead, false, false, false, K::cut_short, false, U::placed, true},
                        Case{frame_place::behind, false, false, false, K::behind, false},
                        Case{frame_place::behind, true, false, true, K::behind, false},
                        // Earlier than its instant, but a period after its last picture: a lens
                        // whose rate is a little faster than the rig's.
                        Case{frame_place::behind, false, true, false, K::drifted, false},
                        Case{frame_place::behind, true, true, true, K::drifted, false},
                        Case{frame_place::no_time, false, false, false, K::no_time, true},
                        Case{frame_place::no_time, true, true, true, K::no_time, true},
                        // Past the recording's last frame, which gave no usable picture: the file
                        // is cut inside it, on time or not, whole or not, whatever else was lost.
                        Case{frame_place::on, false, false, false, K::cut_short, false, U::none, true},
                        Case{frame_place::on, true, false, false, K::cut_short, false, U::none, true},
                        Case{frame_place::ahead, false, false, false, K::cut_short, false, U::none, true},
                        Case{frame_place::ahead, true, false, true, K::cut_short, false, U::unplaced, true},
                        // A lens that has drifted, or whose picture is no later, stays what it is.
                        Case{frame_place::ahead, false, true, false, K::drifted, false, U::none, true},
                        Case{frame_place::behind, false, false, false, K::behind, false, U::none, true},
                        Case{frame_place::no_time, false, false, false, K::no_time, true, U::none, true},
                        // Frames lost before it that a stream without times cannot count: where
                        // its picture lies tells nothing, on its instant or off it, drifted or not,
                        // past its last frame or not.
                        Case{frame_place::on, false, false, false, K::uncounted, false, U::none, false, true},
                        Case{frame_place::on, true, false, true, K::uncounted, false, U::none, false, true},
                        Case{frame_place::ahead, false, false, true, K::uncounted, false, U::unplaced, false, true},
                        Case{frame_place::ahead, false, true, false, K::uncounted, false, U::none, false, true},
                        Case{frame_place::ahead, false, false, false, K::uncounted, false, U::none, true, true},
                        Case{frame_place::behind, false, false, false, K::uncounted, false, U::none, false, true},
                        // A time its stream contradicts: wherever the picture lies, whatever else
                        // holds, it fails the run.
                        Case{frame_place::on, false, false, false, K::contradicted, false, U::none, false, false, true},
                        Case{frame_place::ahead, true, false, true, K::contradicted, false, U::unplaced, false, false,
                             true},
                        Case{frame_place::ahead, false, true, false, K::contradicted, false, U::none, true, true, true},
                        Case{frame_place::ahead, false, false, true, K::contradicted, false, U::placed, false, false,
                             true},
                        Case{frame_place::behind, false, false, false, K::contradicted, false, U::none, false, false,
                             true},
                        Case{frame_place::no_time, false, false, false, K::contradicted, false, U::none, false, false,
                             true}}) {
    SCOPED_TRACE(testing::Message() << int(c.place) << " " << c.damaged << c.next_frame << c.fed << int(c.unreadable)
                                    << c.past_last << c.uncounted << c.contradicted);
    EXPECT_EQ(classify_picture(c.place, c.damaged, c.next_frame, c.fed, c.unreadable, c.past_last, c.uncounted,
                               c.contradicted),
              c.kind);
    EXPECT_EQ(gap_may_take(c.kind), c.may_take);
  }
}

// A picture passes its recording's last frame (in decoding order) when that frame lies between
// the lens's last usable picture and it, was decoded since the last IDR picture (the decoder hands
// those pictures out in display order, so the last frame's came before it, or never), and the lens
// missed no other frame in between, which the last one might be predicted from. Times of 10 a
// frame; decoding order I0 P40 B20 b10 b30 P80 B60 b50 b70.
TEST(FrameGap, PastTheLastFrame) {
  const std::vector<int64_t> whole{0, 40, 20, 10, 30, 80, 60, 50, 70};
  const struct {
    const char* name;
    std::vector<int64_t> ending;  // the last frames fed since the last IDR picture
    int64_t since, picture;
    std::vector<int64_t> missed;  // frames since `since` without a usable picture
    bool past;
  } cases[] = {
      {"before the recording ends", {}, 60, 80, {}, false},
      // b70 last: P80 after it, the lens's last usable picture B60; b70 damaged, or not come.
      {"the last B frame came out damaged", whole, 60, 80, {70}, true},
      {"the last B frame gave no picture", whole, 60, 80, {}, true},
      {"the last B frame came whole", whole, 70, 80, {}, false},
      {"the last B frame itself", whole, 60, 70, {}, false},
      {"a picture before the last frame", whole, 40, 60, {}, false},
      // B60 last (b50 and b70 cut off): the lens comes back at P80 after a usable b30.
      {"the last reference B frame gave none", {0, 40, 20, 10, 30, 80, 60}, 40, 80, {60}, true},
      // b50 damaged as well (B60 damaged inside the file, b50 and b70 predicted from it): the
      // recording is damaged, and its end may be whole.
      {"another frame missed before it", whole, 40, 80, {50, 70}, false},
      {"another frame fed whose picture did not come", whole, 40, 80, {60}, false},
      {"the last frame before the lens's start", {0, -20, -10}, -1, 0, {}, false},
      // The pictures of frames decoded before the last IDR picture come out before its own: a
      // fragment of earlier frames stored after a later one.
      {"a picture decoded before the last IDR picture", {60, 100, 80, 70, 90}, 50, 120, {}, false},
      {"times at the limits, the last frame at one", {INT64_MIN, INT64_MAX - 1, INT64_MAX}, INT64_MIN, INT64_MAX, {},
       false},
      {"times at the limits, the last frame between", {INT64_MAX, INT64_MIN + 1}, INT64_MIN, INT64_MAX,
       {INT64_MIN + 1}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passes_last_frame(c.ending, c.since, c.picture, c.missed), c.past) << c.name;
}

// A picture that carries the time of the lens's picture before it is more of that frame (the
// decoder split the frame's data into two pictures); pictures without a time tell nothing.
TEST(FrameGap, OneFramesPicturesCountOnce) {
  constexpr std::nullopt_t none = std::nullopt;
  const struct {
    const char* name;
    std::optional<int64_t> last, time;
    bool again;
  } cases[] = {
      {"the lens's first picture", none, 0, false},
      {"the next frame", 0, 33333, false},
      {"the same frame again", 66667, 66667, true},
      {"the same frame again, at the start's negative time", -33333, -33333, true},
      {"an earlier frame", 66667, 33333, false},
      {"no time after a picture", 66667, none, false},
      {"a time after a picture without one", none, 66667, false},
      {"two pictures without a time", none, none, false},
      {"the same time at the limits", INT64_MIN + 1, INT64_MIN + 1, true},
      {"times at either limit", INT64_MAX, INT64_MIN + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_frame_again(c.last, c.time), c.again) << c.name;
    // Where the stream shows two pictures at that time, the later one is never more of the first.
    EXPECT_FALSE(same_frame_again(c.last, c.time, false)) << c.name;
  }
}

// Two frames fed with one time are one picture only where the stream shows one: the slices of a
// frame share its frame number and picture order count. Where either is not known (a field, a
// stream whose headers are not read), nothing tells them apart.
TEST(FrameGap, OneTimeIsOnePictureWhereTheStreamShowsOne) {
  constexpr std::nullopt_t none = std::nullopt;
  const orv_frame_identity p3{2, true, 6u};  // P frame 3 with B frames: frame number 2, count 6
  const struct {
    const char* name;
    std::optional<orv_frame_identity> a, b;
    bool one;
  } cases[] = {
      {"two slices of one frame", p3, p3, true},
      {"another picture order count", p3, orv_frame_identity{2, true, 8u}, false},
      {"another frame number", p3, orv_frame_identity{3, true, 6u}, false},
      {"a non-reference picture of the same numbers", p3, orv_frame_identity{2, false, 6u}, false},
      // Without B frames (picture order count type 2) the frame number alone tells them apart.
      {"type 2, one frame", orv_frame_identity{4, true, none}, orv_frame_identity{4, true, none}, true},
      {"type 2, the next frame", orv_frame_identity{4, true, none}, orv_frame_identity{5, true, none}, false},
      {"the first not known", none, p3, true},
      {"the second not known", p3, none, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_picture_fed(c.a, c.b), c.one) << c.name;
    EXPECT_EQ(one_picture_fed(c.b, c.a), c.one) << c.name;
  }
}

// A gap of exactly the limit is bridged whatever the rate, though the rounded period makes its
// instants add up to a little more; one instant more is not, whatever the limit, one below a
// period included. The times are those of the frames at each rate, as a recording gives them in
// microseconds (the precision 1 us) or, in Matroska, in milliseconds (1000 us, and the period's
// rounding over the limit).
TEST(FrameGap, ExactlyTheLimitAtEveryRate) {
  struct Case {
    const char* name;
    int rate;             // frames per second
    int64_t first, last;  // the frames of the gap
    int64_t period, limit;
    int64_t tick;  // of the times: 1 us, or 1000 us where they are rounded to the millisecond
    bool longer;
  };
  const std::optional<int64_t> none;
  for (const Case& c : {Case{"60 fps, 2 s", 60, 20, 139, 16667, 2000000, 1, false},
                        Case{"60 fps, 2 s and a frame", 60, 20, 140, 16667, 2000000, 1, true},
                        Case{"24 fps, 2 s", 24, 10, 57, 41667, 2000000, 1, false},
                        Case{"24 fps, 2 s and a frame", 24, 10, 58, 41667, 2000000, 1, true},
                        Case{"25 fps, 2 s", 25, 45, 94, 40000, 2000000, 1, false},
                        Case{"25 fps, 2 s and a frame", 25, 45, 95, 40000, 2000000, 1, true},
                        Case{"30 fps, 2 s", 30, 45, 104, 33333, 2000000, 1, false},
                        Case{"30 fps, 2 s and a frame", 30, 45, 105, 33333, 2000000, 1, true},
                        Case{"60 fps, 0.5 s", 60, 45, 74, 16667, 500000, 1, false},
                        Case{"60 fps, 0.5 s and a frame", 60, 45, 75, 16667, 500000, 1, true},
                        Case{"60 fps, 24 h", 60, 7, 5184006, 16667, 86400000000, 1, false},
                        Case{"60 fps, 24 h and a frame", 60, 7, 5184007, 16667, 86400000000, 1, true},
                        Case{"30 fps in ms, 0.5 s", 30, 45, 59, 33333, 500000, 1000, false},
                        Case{"30 fps in ms, 0.5 s and a frame", 30, 45, 60, 33333, 500000, 1000, true},
                        Case{"60 fps in ms, 2 s", 60, 21, 140, 16667, 2000000, 1000, false},
                        Case{"60 fps in ms, 2 s and a frame", 60, 21, 141, 16667, 2000000, 1000, true},
                        // A limit below one period: one frame is longer, in any time base.
                        Case{"30 fps, one frame, limit 20 ms", 30, 60, 60, 33333, 20000, 1000, true},
                        Case{"30 fps, one frame, limit 33 ms", 30, 60, 60, 33333, 33000, 1, true},
                        Case{"30 fps, one frame, limit 34 ms", 30, 60, 60, 33333, 34000, 1000, false},
                        Case{"30 fps, two frames, limit 50 ms", 30, 60, 61, 33333, 50000, 1000, true},
                        Case{"30 fps, one frame, limit 50 ms", 30, 60, 60, 33333, 50000, 1000, false},
                        Case{"30 fps, one frame, limit 0", 30, 60, 60, 33333, 0, 1, true}}) {
    SCOPED_TRACE(c.name);
    auto time = [&](int64_t frame) {
      const int64_t us = frame * 1000000 / c.rate;
      return c.tick == 1 ? us : (frame * 1000000 + c.rate * 500) / c.rate / 1000 * 1000;
    };
    const int64_t precision = gap_precision(c.tick, c.period, 1e6 / c.rate, c.limit);
    EXPECT_EQ(gap_longer_than(time(c.first), time(c.last), c.period, c.limit, c.tick == 1 ? 1 : precision), c.longer);
  }
  EXPECT_TRUE(gap_longer_than(none, 0, 33333, 2000000, 1));
  EXPECT_TRUE(gap_longer_than(0, none, 33333, 2000000, 1));
  EXPECT_TRUE(gap_longer_than(-kGapTop, kGapTop, 33333, 2000000, 1));
  EXPECT_FALSE(gap_longer_than(kGapTop - 5, kGapTop, 33333, 2000000, 1));
  EXPECT_TRUE(gap_longer_than(0, 0, 33333, kGapTop - 1, kGapTop));
  // A lens's next picture after a gap that began at 0.333 s.
  EXPECT_FALSE(gap_returns_too_late(333333, 2333333, 2000000, 1));
  EXPECT_FALSE(gap_returns_too_late(333333, 2333333 + 42, 2000000, 42));
  EXPECT_TRUE(gap_returns_too_late(333333, 2333333 + 43, 2000000, 42));
  EXPECT_TRUE(gap_returns_too_late(333333, 2333333 + 8333, 2000000, 42));  // half a period late
  EXPECT_TRUE(gap_returns_too_late(std::nullopt, 0, 2000000, 1));
  EXPECT_TRUE(gap_returns_too_late(0, 4900000000000500000, 2000000, 1));
  EXPECT_TRUE(gap_returns_too_late(0, 0, kGapTop - 1, kGapTop));
}

// The precision of the times a gap is measured in: the step of the picture times (never more
// than half a period), and the period's rounding to the microsecond over a gap of the limit.
TEST(FrameGap, PrecisionOfTheTimes) {
  struct Case {
    const char* name;
    int64_t tick, period;
    double exact;
    int64_t limit, precision;
  };
  for (const Case& c : {Case{"25 fps in us: exact", 1, 40000, 40000, 2000000, 1},
                        Case{"60 fps in us, 2 s: a third of a us a period", 1, 16667, 1e6 / 60, 2000000, 1 + 41},
                        Case{"30 fps in ms, 2 s", 1000, 33333, 1e6 / 30, 2000000, 1000 + 21},
                        Case{"MPEG-TS, 30 fps, 20 ms", 12, 33333, 1e6 / 30, 20000, 12 + 1},
                        Case{"a tick of a second counts as half a period", 1000000, 33333, 1e6 / 30, 0, 16666},
                        Case{"no tick", 0, 33333, 1e6 / 30, 0, 1},
                        Case{"no exact period", 12, 33333, 0, 2000000, 12},
                        Case{"24 h at 60 fps", 1, 16667, 1e6 / 60, 86400000000, 1 + 1728001}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gap_precision(c.tick, c.period, c.exact, c.limit), c.precision);
  }
}

// Runs of frame sets over three lenses: at each set, each lens's picture kind (its time is its
// frame's on the grid, ahead by `ahead_by` frames where it is missing).
TEST(FrameGap, VerdictsOverRunsOfFrameSets) {
  constexpr int64_t kPeriod = 33333;
  struct Set {
    std::vector<K> kinds;
    V what;
    uint32_t repeats = 0;          // stitch
    std::vector<bool> named = {};  // bridge, too_long
    std::vector<bool> hold = {};   // bridge
    int ahead_by = 1;
  };
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<Set> sets;
    bool open_at_end = false;
  };
  const K u = K::usable, m = K::missing, d = K::damaged, t = K::no_time, l = K::lost_by_decoder, r = K::unread;
  const Case cases[] = {
      {"every lens on time", 2000000, {{{u, u, u}, V::stitch}, {{u, u, u}, V::stitch}}},
      {"one frame missing", 2000000,
       {{{u, u, u}, V::stitch}, {{u, m, u}, V::bridge, 0, {false, true, false}, {false, true, false}}, {{u, u, u}, V::stitch, 1}}},
      // All three miss the instant: still an instant of the gap.
      {"all lenses miss it", 2000000,
       {{{u, u, u}, V::stitch}, {{m, m, m}, V::bridge, 0, {true, true, true}, {true, true, true}}, {{u, u, u}, V::stitch, 1}}},
      // Damage goes on after a missing frame: the lens is named once, the gap counts both.
      {"missing then damaged", 2000000,
       {{{u, u, u}, V::stitch},
        {{u, m, u}, V::bridge, 0, {false, true, false}, {false, true, false}},
        {{d, d, u}, V::bridge, 0, {true, false, false}, {false, false, false}},
        {{u, t, u}, V::bridge, 0, {false, false, false}, {false, false, false}},
        {{u, u, u}, V::stitch, 3}}},
      // A gap at the start: the first whole panorama stands for it.
      {"damaged first frames", 2000000,
       {{{u, d, u}, V::bridge, 0, {false, true, false}, {false, false, false}},
        {{u, d, u}, V::bridge, 0, {false, false, false}, {false, false, false}},
        {{u, u, u}, V::stitch, 2}}},
      {"two gaps", 2000000,
       {{{m, u, u}, V::bridge, 0, {true, false, false}, {true, false, false}},
        {{u, u, u}, V::stitch, 1},
        {{u, u, d}, V::bridge, 0, {false, false, true}, {false, false, false}},
        {{u, u, u}, V::stitch, 1}}},
      {"a lens behind", 2000000, {{{u, u, u}, V::stitch}, {{u, K::behind, u}, V::fault}}},
      {"drift inside a gap", 2000000,
       {{{u, m, u}, V::bridge, 0, {false, true, false}, {false, true, false}}, {{K::drifted, u, u}, V::fault}},
       true},
      // A frame its decoder gave no picture for is a lost picture as a lost packet is: the lens
      // keeps its next picture for its own instant, and the pictures its decoder marks damaged
      // after it belong to the gap.
      {"lost by its decoder", 2000000,
       {{{u, u, u}, V::stitch},
        {{u, u, l}, V::bridge, 0, {false, false, true}, {false, false, true}, 2},
        {{u, u, l}, V::bridge, 0, {false, false, false}, {false, false, true}},
        {{u, u, d}, V::bridge, 0, {false, false, false}, {false, false, false}},
        {{u, u, u}, V::stitch, 3}}},
      {"lost by its decoder beyond the limit", 100000,
       {{{u, u, u}, V::stitch}, {{u, u, l}, V::too_long, 0, {false, false, true}, {}, 4}}, true},
      {"lost by its decoder, then another rate", 2000000,
       {{{u, l, u}, V::bridge, 0, {false, true, false}, {false, true, false}}, {{u, K::drifted, u}, V::fault}},
       true},
      // Frames that cannot be read where the container places the frames after them: frames
      // lost, as a packet that never came; the pictures decoded after them up to the next key
      // frame, damaged, are the gap's too. Beyond the limit the gap fails at its first set; one
      // that nothing places fails the run whatever the limit.
      {"unreadable, placed", 2000000,
       {{{u, u, u}, V::stitch},
        {{u, r, u}, V::bridge, 0, {false, true, false}, {false, true, false}, 3},
        {{u, r, u}, V::bridge, 0, {false, false, false}, {false, true, false}},
        {{u, r, u}, V::bridge, 0, {false, false, false}, {false, true, false}},
        {{u, d, u}, V::bridge, 0, {false, false, false}, {false, false, false}},
        {{u, u, u}, V::stitch, 4}}},
      {"unreadable, placed beyond the limit", 100000,
       {{{u, u, u}, V::stitch}, {{u, r, u}, V::too_long, 0, {false, true, false}, {}, 4}}, true},
      {"unreadable, placed, damaged beyond the limit", 100000,
       {{{u, u, u}, V::stitch},
        {{u, r, u}, V::bridge, 0, {false, true, false}, {false, true, false}, 2},
        {{u, r, u}, V::bridge},
        {{u, d, u}, V::bridge},
        {{u, d, u}, V::too_long}},
       true},
      {"unreadable, placed by nothing", 2000000, {{{u, u, u}, V::stitch}, {{u, K::unreadable, u}, V::fault}}},
      // 0.1 s allowed at 30 fps: three instants, not four.
      {"three instants of a limit of 0.1 s", 100000,
       {{{u, u, u}, V::stitch},
        {{d, u, u}, V::bridge, 0, {true, false, false}, {false, false, false}},
        {{d, u, u}, V::bridge},
        {{d, u, u}, V::bridge},
        {{d, u, u}, V::too_long}},
       true},
      // A lens whose next picture lies beyond the limit fails at the gap's first set.
      {"next picture beyond the limit", 100000,
       {{{u, u, u}, V::stitch}, {{u, m, u}, V::too_long, 0, {false, true, false}, {}, 4}}, true},
      {"next picture at the limit", 100000,
       {{{u, u, u}, V::stitch}, {{u, m, u}, V::bridge, 0, {false, true, false}, {false, true, false}, 3}}, true},
      {"limit 0", 0, {{{u, u, u}, V::stitch}, {{u, u, m}, V::too_long, 0, {false, false, true}}}, true},
      // A limit below one period: a lens one frame late, or one damaged picture, is too long.
      {"one frame missing, limit 20 ms", 20000,
       {{{u, u, u}, V::stitch}, {{u, m, u}, V::too_long, 0, {false, true, false}}}, true},
      {"one frame damaged, limit 20 ms", 20000,
       {{{u, u, u}, V::stitch}, {{u, d, u}, V::too_long, 0, {false, true, false}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_gap gap(3, kPeriod, c.limit, gap_precision(1, kPeriod, 1e6 / 30, c.limit));
    for (size_t k = 0; k < c.sets.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "frame set " << k);
      const Set& s = c.sets[k];
      const int64_t instant = static_cast<int64_t>(k) * kPeriod;
      std::vector<std::optional<int64_t>> at(3, instant);
      for (size_t j = 0; j < 3; ++j)
        if (picture_ahead(s.kinds[j])) at[j] = instant + s.ahead_by * kPeriod;
      const frame_gap::step step = gap.take(static_cast<uint32_t>(k), instant, s.kinds, at);
      EXPECT_EQ(step.what, s.what);
      if (s.what == V::stitch) {
        EXPECT_EQ(step.repeats, s.repeats);
      }
      if (!s.named.empty()) {
        EXPECT_EQ(step.named, s.named);
      }
      if (!s.hold.empty()) {
        EXPECT_EQ(step.hold, s.hold);
      }
    }
    EXPECT_EQ(gap.open(), c.open_at_end);
  }
}

// Where each lens the gap named is usable again: its first usable picture since, which the lines
// naming the gap give for a lens whose next picture turned out damaged. One frame set a period.
TEST(FrameGap, WhereEachLensIsUsableAgain) {
  constexpr int64_t kPeriod = 33333;
  struct Case {
    const char* name;
    std::vector<std::vector<K>> sets;  // three lenses; a picture ahead lies a period ahead
    std::vector<std::optional<int>> usable_again;  // per lens, the frame set it is usable again at
  };
  const K u = K::usable, m = K::missing, d = K::damaged, l = K::lost_by_decoder;
  const std::optional<int> none;
  const Case cases[] = {
      // A frame missing, and the pictures after it damaged: back at the gap's end.
      {"missing, then damaged", {{u, u, u}, {u, m, u}, {u, d, u}, {u, d, u}, {u, u, u}}, {none, 4, none}},
      {"lost by its decoder", {{u, u, u}, {u, u, l}, {u, u, d}, {u, u, u}}, {none, none, 3}},
      // A lens back before the gap ends keeps where it came back, though damaged again after.
      {"back before the others", {{d, u, d}, {u, u, d}, {d, u, d}, {u, u, u}}, {1, none, 3}},
      // Named at a later set of the gap: usable again counts from there.
      {"named later", {{u, u, u}, {m, u, u}, {d, u, d}, {u, u, d}, {u, u, u}}, {3, none, 4}},
      // Still damaged where the run stops.
      {"not back yet", {{u, u, u}, {u, m, u}, {u, d, u}, {u, d, u}}, {none, none, none}},
      // A second gap starts afresh: the first one's lens is not named in it.
      {"a second gap", {{u, m, u}, {u, u, u}, {u, u, u}, {u, u, d}, {u, u, u}}, {none, none, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_gap gap(3, kPeriod, 2000000, gap_precision(1, kPeriod, 1e6 / 30, 2000000));
    for (size_t k = 0; k < c.sets.size(); ++k) {
      const int64_t instant = static_cast<int64_t>(k) * kPeriod;
      std::vector<std::optional<int64_t>> at(3, instant);
      for (size_t j = 0; j < 3; ++j)
        if (picture_ahead(c.sets[k][j])) at[j] = instant + kPeriod;
      EXPECT_NE(gap.take(static_cast<uint32_t>(k), instant, c.sets[k], at).what, V::fault);
    }
    for (size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(testing::Message() << "lens " << j);
      const std::optional<int64_t> want =
          c.usable_again[j] ? std::optional<int64_t>(*c.usable_again[j] * kPeriod) : std::nullopt;
      EXPECT_EQ(gap.usable_again(j), want);
    }
  }
}

// The gap keeps its first frame set and that set's instant (the grid's where none is known) for
// the lines that name it.
TEST(FrameGap, FirstSetAndInstant) {
  frame_gap gap(2, 40000, 2000000, 1);
  gap.take(0, 0, {K::usable, K::usable}, {0, 0});
  EXPECT_EQ(gap.take(1, std::nullopt, {K::no_time, K::usable}, {std::nullopt, 40000}).what, V::bridge);
  EXPECT_EQ(gap.take(2, 80000, {K::damaged, K::usable}, {80000, 80000}).what, V::bridge);
  EXPECT_TRUE(gap.open());
  EXPECT_EQ(gap.first(), 1u);
  EXPECT_EQ(gap.first_instant(), 40000);
  EXPECT_EQ(gap.instants(), 2u);
  const frame_gap::step end = gap.take(3, 120000, {K::usable, K::usable}, {120000, 120000});
  EXPECT_EQ(end.what, V::stitch);
  EXPECT_EQ(end.repeats, 2u);
  EXPECT_FALSE(gap.open());
}

}  // namespace
