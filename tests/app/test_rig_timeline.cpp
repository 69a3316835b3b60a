// The rig's timeline over a table: six lenses' beginnings in, each lens's start on its own clock
// and how many frames late it begins out, or the lens refused and why.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "stitcher/rig_timeline.h"

namespace {

constexpr int64_t kRigPeriod = 33333;      // 30 frames per second
constexpr int64_t kRigLimit = 2000000;     // the default gap limit
constexpr int64_t kRigPrecision = 20;      // of the times (gap_precision)
constexpr int64_t kRigTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kRigNoTime = std::numeric_limits<int64_t>::min();
using R = rig_timeline::refusal;

// A lens of a container with a known origin (MP4, MOV, Matroska) beginning `at` after it.
lens_start_facts rigKnown(int64_t at) {
  lens_start_facts f;
  f.clock = lens_clock::known_origin;
  f.begins_us = at;
  f.after_origin_us = at;
  return f;
}

// An MP4 decoded from its origin, its first frame shown `shown` later (no edit list, B frames).
lens_start_facts rigDecodedAtOrigin(int64_t shown) {
  lens_start_facts f = rigKnown(shown);
  f.after_origin_us = 0;
  return f;
}

// A fragmented MP4 whose first fragment's decode time lies `at` after the origin.
lens_start_facts rigLateFragment(int64_t at) {
  lens_start_facts f = rigKnown(at);
  f.lost_by_clock = true;
  return f;
}

// An MPEG-TS lens whose times begin at `at`, its first frame shown `reorder` after it is decoded.
lens_start_facts rigTransport(int64_t at, int64_t reorder = 0) {
  lens_start_facts f;
  f.clock = lens_clock::arbitrary_origin;
  f.begins_us = at;
  f.reorder_us = reorder;
  return f;
}

// A bare stream: its times count from its own beginning.
lens_start_facts rigBare() {
  lens_start_facts f;
  f.clock = lens_clock::own;
  f.begins_us = 0;
  return f;
}

// The same lens, its first frame's time contradicted by the frames after it.
lens_start_facts contradicted(lens_start_facts f) {
  f.contradicted = true;
  return f;
}

std::vector<lens_start_facts> rigSix(const lens_start_facts& f) { return std::vector<lens_start_facts>(6, f); }

std::vector<lens_start_facts> rigWith(std::vector<lens_start_facts> lenses, size_t j, const lens_start_facts& f) {
  lenses[j] = f;
  return lenses;
}

struct RigCase {
  const char* name;
  std::vector<lens_start_facts> lenses;
  R refused;
  size_t lens;  // refused: the lens named
  std::vector<std::optional<int64_t>> starts = {};
  std::vector<int64_t> late = {};
};

TEST(RigTimeline, PlacesEachLensOrNamesTheOneThatCannotBe) {
  const std::vector<int64_t> onTime(6, 0);
  const std::optional<int64_t> none;
  const int64_t s7 = 7000000, ts = 1400000;
  const RigCase cases[] = {
      {"six on time", rigSix(rigKnown(0)), R::none, 0, {0, 0, 0, 0, 0, 0}, onTime},
      // Lens 3 lost its first GOP: its container times its first frame 10 frames late. Its times
      // count from the rig's start; the frames it lacks are a gap at the start.
      {"one lens 10 frames late", rigWith(rigSix(rigKnown(0)), 3, rigKnown(10 * kRigPeriod)), R::none, 0, {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 10, 0, 0}},
      // Its lost IDR picture placed 20 frames after the rig's start (a whole GOP lost before it).
      {"a lost IDR picture a GOP late", rigWith(rigSix(rigKnown(0)), 3, rigKnown(20 * kRigPeriod + 3)), R::none, 0,
       {0, 0, 0, 0, 0, 0}, {0, 0, 0, 20, 0, 0}},
      // Jitter within half a frame is on time, and keeps its own beginning.
      {"a few microseconds off", rigWith(rigSix(rigKnown(0)), 2, rigKnown(kRigPeriod / 2)), R::none, 0,
       {0, 0, kRigPeriod / 2, 0, 0, 0}, onTime},
      // Decoded from its origin, shown two frames later (B frames, no edit list): on time.
      {"composition offset without an edit list", rigWith(rigSix(rigKnown(0)), 1, rigDecodedAtOrigin(2 * kRigPeriod)), R::none, 0,
       {0, 2 * kRigPeriod, 0, 0, 0, 0}, onTime},
      // A common offset is no lost beginning, a fragment's decode time included.
      {"six 7 s late alike", rigSix(rigKnown(s7)), R::none, 0, {s7, s7, s7, s7, s7, s7}, onTime},
      {"six fragments decoded 7 s late alike", rigSix(rigLateFragment(s7)), R::none, 0, {s7, s7, s7, s7, s7, s7}, onTime},
      {"one fragment decoded late", rigWith(rigSix(rigKnown(0)), 4, rigLateFragment(18 * kRigPeriod)), R::lost_beginning, 4},
      {"a fragment decoded late, its first time contradicted",
       rigWith(rigSix(rigKnown(0)), 1, contradicted(rigLateFragment(18 * kRigPeriod))), R::lost_beginning, 1},
      {"a lone fragment decoded late", {rigLateFragment(s7), rigTransport(ts), rigTransport(ts), rigTransport(ts), rigTransport(ts),
                                        rigTransport(ts)},
       R::lost_beginning, 0},
      // Any number of lenses late, the lenses on time never named: the earliest beginning within
      // the gap limit of the time most agree on is the rig's start.
      {"four of six late alike", {rigKnown(10 * kRigPeriod), rigKnown(10 * kRigPeriod), rigKnown(0), rigKnown(10 * kRigPeriod),
                                  rigKnown(10 * kRigPeriod), rigKnown(0)},
       R::none, 0, {0, 0, 0, 0, 0, 0}, {10, 10, 0, 10, 10, 0}},
      {"three late, three on time", {rigKnown(0), rigKnown(5 * kRigPeriod), rigKnown(0), rigKnown(5 * kRigPeriod), rigKnown(0),
                                     rigKnown(5 * kRigPeriod)},
       R::none, 0, {0, 0, 0, 0, 0, 0}, {0, 5, 0, 5, 0, 5}},
      // A gap of the limit is bridged; a frame longer is not.
      {"late by the gap limit", rigWith(rigSix(rigKnown(0)), 5, rigKnown(60 * kRigPeriod)), R::none, 0, {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 60}},
      {"a frame beyond the gap limit", rigWith(rigSix(rigKnown(0)), 5, rigKnown(61 * kRigPeriod)), R::too_late, 5},
      {"7 s late among lenses on time", rigWith(rigSix(rigKnown(0)), 1, rigKnown(s7)), R::too_late, 1},
      // Less than a frame off: it lacks no frame, keeps its own beginning, and its pictures'
      // times judge it (a lens whose times run fast begins 0.55 frames late).
      {"0.55 frames late", rigWith(rigSix(rigKnown(0)), 2, rigKnown(kRigPeriod * 55 / 100)), R::none, 0,
       {0, 0, kRigPeriod * 55 / 100, 0, 0, 0}, onTime},
      {"0.55 frames early", rigWith(rigSix(rigKnown(0)), 2, rigKnown(-kRigPeriod * 55 / 100)), R::none, 0,
       {0, 0, -kRigPeriod * 55 / 100, 0, 0, 0}, onTime},
      {"one and a half frames late", rigWith(rigSix(rigKnown(0)), 2, rigKnown(3 * kRigPeriod / 2 + 10)), R::not_whole, 2},
      // Five lenses 7 s after the sixth: too far apart to be a lost beginning; the lens apart is
      // named.
      {"one lens 7 s before the rest", rigWith(rigSix(rigKnown(s7)), 0, rigKnown(0)), R::before_start, 0},
      // MPEG-TS: the lenses share their encoders' clock.
      {"MPEG-TS, one lens 10 frames late", rigWith(rigSix(rigTransport(ts)), 3, rigTransport(ts + 10 * kRigPeriod)), R::none, 0,
       {ts, ts, ts, ts, ts, ts}, {0, 0, 0, 10, 0, 0}},
      // With B frames the muxer may have shifted the others' times by their reorder delay, and
      // not the late lens's: how late it is cannot be told.
      {"MPEG-TS with B frames, one lens late",
       rigWith(rigSix(rigTransport(ts + 2 * kRigPeriod, 2 * kRigPeriod)), 3, rigTransport(ts + 20 * kRigPeriod)), R::shifted, 3},
      {"MPEG-TS with B frames, all on time", rigSix(rigTransport(ts + 2 * kRigPeriod, 2 * kRigPeriod)), R::none, 0,
       std::vector<std::optional<int64_t>>(6, ts + 2 * kRigPeriod), onTime},
      // Compared by where their first frames are decoded: lenses with B frames and without alike.
      {"MPEG-TS lenses with B frames and without", rigWith(rigSix(rigTransport(ts + 2 * kRigPeriod, 2 * kRigPeriod)), 0,
                                                          rigTransport(ts)),
       R::none, 0, {ts, ts + 2 * kRigPeriod, ts + 2 * kRigPeriod, ts + 2 * kRigPeriod, ts + 2 * kRigPeriod,
                    ts + 2 * kRigPeriod},
       onTime},
      // A first time that the frames after it contradict (one bit of it flipped) tells nothing:
      // the lens keeps its own start, and its pictures are judged by their times.
      {"a first time contradicted", rigWith(rigSix(rigKnown(0)), 0, contradicted(rigKnown(16384000))), R::none, 0,
       {16384000, 0, 0, 0, 0, 0}, onTime},
      // Six independent encoders: no shared clock, each lens keeps its own start.
      {"MPEG-TS, unrelated origins",
       {rigTransport(ts), rigTransport(5000000000), rigTransport(81000000000), rigTransport(30000000), rigTransport(660000000),
        rigTransport(2200000000)},
       R::none, 0, {ts, 5000000000, 81000000000, 30000000, 660000000, 2200000000}, onTime},
      // ... unless two of them begin within the gap limit of each other.
      {"MPEG-TS, unrelated origins, two close",
       {rigTransport(ts), rigTransport(5000000000), rigTransport(5000500000), rigTransport(30000000), rigTransport(660000000),
        rigTransport(2200000000)},
       R::apart, 2},
      // Clocks of other kinds are not compared: an MPEG-TS lens among MP4 lenses, bare streams.
      {"an MPEG-TS lens among MP4 lenses", rigWith(rigSix(rigKnown(0)), 2, rigTransport(ts)), R::none, 0, {0, 0, ts, 0, 0, 0},
       onTime},
      {"bare streams", rigWith(rigSix(rigBare()), 0, rigKnown(0)), R::none, 0, {0, 0, 0, 0, 0, 0}, onTime},
      {"a beginning not known", rigWith(rigSix(rigKnown(0)), 4, lens_start_facts{}), R::none, 0, {0, 0, 0, 0, none, 0},
       onTime},
      // Times at the ends of 64 bits never wrap into a place.
      {"times at both ends", {rigKnown(kRigTop), rigKnown(-kRigTop), rigKnown(0), rigKnown(0), rigKnown(0), rigKnown(0)}, R::too_late, 0},
      {"no time", rigWith(rigSix(rigKnown(0)), 1, rigKnown(kRigNoTime)), R::none, 0, {0, none, 0, 0, 0, 0}, onTime},
      {"far below", rigWith(rigSix(rigTransport(-kRigTop)), 5, rigTransport(kRigTop)), R::too_late, 5},
  };
  for (const RigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const rig_timeline t = place_rig_lenses(c.lenses, kRigPeriod, kRigLimit, kRigPrecision);
    EXPECT_EQ(t.refused, c.refused);
    if (c.refused != R::none) {
      EXPECT_EQ(t.lens, c.lens);
      EXPECT_FALSE(rig_timeline_refusal_text(t, kRigPeriod, kRigLimit).empty());
      continue;
    }
    ASSERT_EQ(t.places.size(), c.lenses.size());
    for (size_t j = 0; j < c.lenses.size(); ++j) {
      EXPECT_EQ(t.places[j].start_us, c.starts[j]) << "lens " << j;
      EXPECT_EQ(t.places[j].late_frames, c.late[j]) << "lens " << j;
    }
  }
}

// The refusal says how late the lens begins, in seconds and frames, and the gap limit.
TEST(RigTimeline, TheRefusalSaysHowLateTheLensBegins) {
  const rig_timeline t = place_rig_lenses(rigWith(rigSix(rigKnown(0)), 3, rigKnown(90 * kRigPeriod)), kRigPeriod, kRigLimit, kRigPrecision);
  ASSERT_EQ(t.refused, R::too_late);
  EXPECT_EQ(t.lens, 3u);
  EXPECT_EQ(rig_timeline_refusal_text(t, kRigPeriod, kRigLimit),
            "it begins 3.000 s (90 frames) after the start the other lenses share, later than the gap limit (2.000 s) "
            "bridges: its first frames were lost, or it was started late");
}

}  // namespace
