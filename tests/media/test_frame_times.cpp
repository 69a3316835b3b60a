#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "media/frame_times.h"

namespace {

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

struct IntervalCase {
  const char* name;
  std::vector<int64_t> times;
  double interval;
};

// The nominal interval keeps the interval most frames keep, and never wraps.
TEST(FrameTimes, NominalInterval) {
  std::vector<int64_t> many;
  for (int64_t k = 0; k < 1000; ++k) many.push_back(k < 64 ? k * 40 : 7);  // only the first 64 count
  const IntervalCase cases[] = {
      {"even", {0, 100, 200, 300}, 100},
      {"any order", {300, 0, 200, 100}, 100},
      {"a drop", {0, 100, 300, 400, 500}, 100},
      {"a pause", {0, 100, 200, 1200, 1300, 1400}, 100},
      {"jitter", {0, 104, 200, 296, 400}, 100},
      {"one time", {5}, 0},
      {"none", {}, 0},
      {"repeated", {10, 10, 10}, 0},
      {"no times left out", {kNoTime, 0, kNoTime, 100, 200}, 100},
      {"the limits", {-kMaxTime, kMaxTime}, 0},
      {"fragments 1e19 apart", {-5000000000000000000, -4999999999999966667, 5000000000000000000, 5000000000000033333}, 33333},
      {"near the top", {kMaxTime - 200, kMaxTime - 100, kMaxTime}, 100},
      {"only the first 64", many, 40},
  };
  for (const IntervalCase& c : cases) EXPECT_NEAR(orv_nominal_interval(c.times), c.interval, 1e-9) << c.name;
}

// Times rounded to their time base are up to half a unit off: in a unit coarse against the
// interval, the intervals of one frame are one unit or two in any mix, and both count, whichever
// most intervals keep. The rules for exact counts still hold.
TEST(FrameTimes, NominalIntervalOfTimesRoundedToTheirUnit) {
  // 60 frames per second in 1/90 s: frame k at k * 1.5, through milliseconds first (as a
  // remuxed Matroska recording has them), from frame `first` on.
  auto at90 = [](int first, int count) {
    std::vector<int64_t> times;
    for (int k = first; k < first + count; ++k) times.push_back(std::llround(std::llround(k * 1000.0 / 60) * 0.09));
    return times;
  };
  const std::vector<int64_t> ones_most = at90(3, 9), twos_most = at90(0, 9);  // median one unit, two
  ASSERT_EQ(ones_most, (std::vector<int64_t>{5, 6, 7, 9, 11, 12, 14, 15, 16}));  // five of one unit in eight
  ASSERT_EQ(twos_most, (std::vector<int64_t>{0, 2, 3, 5, 6, 7, 9, 11, 12}));     // four of each
  const IntervalCase cases[] = {
      {"60 fps in 1/90 s, most intervals of one unit", ones_most, 11.0 / 8},
      {"60 fps in 1/90 s, a median of two units", twos_most, 12.0 / 8},
      {"60 fps in 1/90 s, 64 frames, a median of one unit", at90(1, 64), 94.0 / 63},
      {"60 fps in 1/1000 s", {0, 17, 33, 50, 67, 83, 100}, 100.0 / 6},
      {"even", {0, 100, 200, 300}, 100},
      {"a drop", {0, 100, 300, 400, 500}, 100},
      {"repeated", {10, 10, 10}, 0},
      {"repeated among them", {0, 1, 1, 2, 3}, 1},
      {"near the top", {kMaxTime - 2, kMaxTime - 1, kMaxTime}, 1},
      {"the limits", {-kMaxTime, kMaxTime}, 0},
  };
  for (const IntervalCase& c : cases) EXPECT_NEAR(orv_nominal_interval(c.times, 1), c.interval, 1e-9) << c.name;
}

// How far the nominal interval of times rounded to their unit may lie off: a unit per run of
// neighbouring intervals that count, over what they add up to. The interval of the true times
// always lies within it.
TEST(FrameTimes, NominalIntervalPrecision) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    int64_t unit;
    double precision;
  };
  const Case cases[] = {
      {"exact counts", {0, 2, 4, 6}, 0, 0},
      {"one run", {0, 2, 3, 5, 6, 7, 9, 11, 12}, 1, 1.0 / 12},
      {"two runs, a drop between", {0, 100, 300, 400, 500}, 1, 2.0 / 300},
      {"a pause between", {0, 100, 200, 1200, 1300}, 1, 2.0 / 300},
      {"nothing counts", {10, 10, 10}, 1, 0},
      {"one time", {5}, 1, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(orv_nominal_interval_precision(c.times, c.unit), c.precision, 1e-12) << c.name;
  // 60 frames per second in 1/90 s from any first frame: the true interval, 1.5 units, lies
  // within the precision of the estimate.
  for (int first = 0; first < 12; ++first) {
    std::vector<int64_t> times;
    for (int k = first; k < first + 64; ++k) times.push_back(std::llround(std::llround(k * 1000.0 / 60) * 0.09));
    const double interval = orv_nominal_interval(times, 1), precision = orv_nominal_interval_precision(times, 1);
    EXPECT_GT(precision, 0) << first;
    EXPECT_LE(std::fabs(interval - 1.5), precision * interval + 1e-12) << first;
  }
}

struct OrderCase {
  const char* name;
  std::vector<int32_t> pocs;
  std::vector<bool> idr;
  int64_t step;
  std::vector<int64_t> places;
};

// Places in display order from picture order counts in decoding order.
TEST(FrameTimes, DisplayOrder) {
  const OrderCase cases[] = {
      {"no B frames", {0, 2, 4, 6}, {true, false, false, false}, 2, {0, 1, 2, 3}},
      {"B frames", {0, 6, 2, 4, 12, 8, 10}, {true, false, false, false, false, false, false}, 2, {0, 3, 1, 2, 6, 4, 5}},
      // An open GOP cut at its I-frame: the leading B frames come before it.
      {"leading frames", {-24, -30, -28, -26, -16, -20}, {false, false, false, false, false, false}, 2, {0, -3, -2, -1, 4, 2}},
      // An IDR picture after B frames: shown after the last of them.
      {"IDR after B frames", {0, 6, 2, 4, 0, 2}, {true, false, false, false, true, false}, 2, {0, 3, 1, 2, 4, 5}},
      {"every picture an IDR", {0, 0, 0}, {true, true, true}, 2, {0, 1, 2}},
      {"step 1", {0, 1, 2}, {true, false, false}, 1, {0, 1, 2}},
      {"the limits of 32 bits", {INT32_MIN, INT32_MAX}, {false, false}, 2, {0, 2147483648}},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(orv_picture_order_step(c.pocs, c.idr), c.step) << c.name;
    orv_display_order order(c.step);
    std::vector<int64_t> places;
    for (size_t i = 0; i < c.pocs.size(); ++i) places.push_back(order.next(c.pocs[i], c.idr[i]));
    EXPECT_EQ(places, c.places) << c.name;
  }
}

// A lost IDR picture (see test_bare_holes.cpp for when one is counted) starts the counts afresh
// from it: it takes the place after every one given before it, and the counts after it are
// placed from there.
TEST(FrameTimes, LostIdrPicture) {
  // Before any unit, the highest place is -1; a lost IDR picture takes place 0.
  orv_display_order order(2);
  EXPECT_EQ(order.highest(), -1);
  order.idr_lost();
  EXPECT_EQ(order.highest(), 0);
  EXPECT_EQ(order.next(4, false), 2);
  // After P frames 0 to 29 and two pictures shown at 31 and 32, a lost one takes 33.
  orv_display_order gop(2);
  for (int f = 0; f < 30; ++f) gop.next(2 * f, f == 0);
  EXPECT_EQ(gop.next(64, false), 32);
  EXPECT_EQ(gop.next(62, false), 31);
  gop.idr_lost();
  EXPECT_EQ(gop.highest(), 33);
  EXPECT_EQ(gop.next(8, false), 37);
}

struct Unit {
  int64_t time;
  bool key = false;
  bool idr = false;
};

struct LeadingCase {
  const char* name;
  std::vector<Unit> units;  // in decoding order
  std::vector<bool> leading;
};

constexpr Unit I(int64_t time) { return {time, true, false}; }
constexpr Unit IDR(int64_t time) { return {time, true, true}; }
constexpr Unit P(int64_t time) { return {time}; }

// Times of units in decoding order from their picture order counts, as the demultiplexer gives
// a frame without a time of its own: its place in display order, 100 a place, after `base`.
std::vector<Unit> timedByOrder(int64_t base, const std::vector<int32_t>& pocs, const std::vector<Unit>& kinds) {
  orv_display_order order(2);
  std::vector<Unit> units;
  for (size_t i = 0; i < pocs.size(); ++i) {
    Unit u = kinds[i];
    u.time = base + 100 * order.next(pocs[i], u.idr);
    units.push_back(u);
  }
  return units;
}

// Only the leading pictures of the first I-frame may be left out: those right after it in
// decoding order that are shown before it, and never those of an IDR picture.
TEST(FrameTimes, LeadingFrames) {
  const LeadingCase cases[] = {
      {"an IDR picture first", {IDR(0), P(300), P(100), P(200)}, {false, false, false, false}},
      // One bit of the first time flipped: every later picture comes before it, none leads it.
      {"an IDR picture timed after the rest", {IDR(1000000), P(300), P(100), P(200)}, {false, false, false, false}},
      {"an open GOP cut", {I(1500), P(1200), P(1300), P(1400), P(1800), P(1600)}, {false, true, true, true, false, false}},
      // A picture shown after the I-frame ends its leading pictures.
      {"a picture before the start after a later one", {I(1500), P(1200), P(1800), P(1300)}, {false, true, false, false}},
      {"a second I-frame", {I(1500), P(1200), I(2000), P(1300)}, {false, true, false, false}},
      {"an IDR picture after the I-frame", {I(1500), IDR(1600), P(1400)}, {false, false, false}},
      {"a key frame before the I-frame in display order", {I(1500), I(1400), P(1300)}, {false, false, false}},
      {"frames before the first key frame", {P(100), P(50), I(200), P(150), P(250)}, {false, false, false, true, false}},
      {"the same time as the I-frame", {I(1500), P(1500), P(1400)}, {false, false, false}},
      {"an I-frame without a time", {I(kNoTime), P(100), P(-100)}, {false, false, false}},
      {"a frame without a time", {I(1500), P(kNoTime), P(1400)}, {false, false, false}},
      {"times at the limits", {I(kMaxTime), P(kNoTime + 1), P(kMaxTime)}, {false, true, false}},
      // Matroska keeps the leading B frames of an open GOP cut without times: their picture
      // order counts place them before the I-frame.
      {"open GOP cut timed by order",
       timedByOrder(1500, {-24, -30, -28, -26, -16, -20}, {I(0), P(0), P(0), P(0), P(0), P(0)}),
       {false, true, true, true, false, false}},
      // One bit of the IDR picture's count flipped (0 becomes 8): the pictures after it are
      // placed before it, but none leads an IDR picture.
      {"IDR picture whose count is off",
       timedByOrder(0, {8, 6, 2, 4, 12}, {IDR(0), P(0), P(0), P(0), P(0)}),
       {false, false, false, false, false}},
  };
  for (const LeadingCase& c : cases) {
    orv_leading_frames rule;
    std::vector<bool> leading;
    for (const Unit& u : c.units) leading.push_back(rule.next(u.time, u.key, u.idr));
    EXPECT_EQ(leading, c.leading) << c.name;
  }
}

// On any units: a leading picture is no key frame, is shown before the first key frame, which
// is no IDR picture, and the leading pictures follow that key frame without a break.
TEST(FrameTimes, LeadingFramesOnAnyUnits) {
  std::minstd_rand random(45);
  const int64_t times[] = {kNoTime, kNoTime + 1, -1000, -1, 0, 1, 1000, kMaxTime};
  for (int round = 0; round < 20000; ++round) {
    orv_leading_frames rule;
    const size_t count = 1 + random() % 12;
    bool key_seen = false, first_idr = false, ended = false;
    int64_t first = 0;
    for (size_t i = 0; i < count; ++i) {
      const Unit u{times[random() % 8], random() % 3 == 0, random() % 4 == 0};
      const bool leading = rule.next(u.time, u.key, u.idr);
      if (leading) {
        EXPECT_TRUE(key_seen && !first_idr && !ended) << "round " << round << ", unit " << i;
        EXPECT_FALSE(u.key);
        EXPECT_NE(u.time, kNoTime);
        EXPECT_LT(u.time, first);
      } else if (key_seen) {
        ended = true;
      }
      if (u.key && !key_seen) {
        key_seen = true;
        first_idr = u.idr;
        first = u.time;
      }
    }
  }
}

// Only the frames marked at a recording's beginning lie before the start its edit list gives:
// those decoded before the first key frame after a frame it shows. A frame marked after that
// key frame is one of the recording's, shown where its time lies.
TEST(FrameTimes, TrimmedFrames) {
  struct Frame {
    bool marked;
    bool key;
  };
  constexpr Frame K{false, true}, KM{true, true}, F{false, false}, M{true, false};
  const struct {
    const char* name;
    std::vector<Frame> frames;  // in decoding order
    std::vector<bool> trimmed;
  } cases[] = {
      {"no edit list", {K, F, F, K, F}, {false, false, false, false, false}},
      // Cut at 0.55 s from the key frame at 0: its first six frames are placed before the start.
      {"trimmed from the key frame before the start", {KM, M, M, M, M, M, F, F, K, F},
       {true, true, true, true, true, true, false, false, false, false}},
      // B frames decoded after the first frame shown and shown before it, up to the next key frame.
      {"marked frames decoded after the first frame shown", {KM, M, M, F, M, F, M, K, F},
       {true, true, true, false, true, false, true, false, false}},
      // An open GOP's I-frame shown first, its leading B frames marked after it.
      {"the first frame shown is a key frame", {K, M, M, F, K, F}, {false, true, true, false, false, false}},
      // Two fragments stored the other way round: the second one's frames lie before the start
      // FFmpeg takes from the first, but come after a key frame that follows frames shown.
      {"fragments out of order", {K, F, F, F, F, F, KM, M, M, M, M, M},
       {false, false, false, false, false, false, false, false, false, false, false, false}},
      {"a marked frame after a later key frame", {KM, F, F, K, M, F}, {true, false, false, false, false, false}},
      // Key frames while nothing is shown yet (an intra-only recording trimmed) keep marking.
      {"marked key frames before the first frame shown", {KM, KM, KM, K, F}, {true, true, true, false, false}},
      {"every frame marked", {KM, M, M, KM, M}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    orv_trimmed_frames rule;
    std::vector<bool> trimmed;
    for (const Frame& f : c.frames) trimmed.push_back(rule.next(f.marked, f.key));
    EXPECT_EQ(trimmed, c.trimmed) << c.name;
  }
}

}  // namespace
