#include <gtest/gtest.h>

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

// A stream that lost an IDR picture goes on counting from the last IDR picture it had, so that
// the counts (as read) of the units after the loss may place them anywhere: a unit with frame
// number 1 may follow a lost IDR picture, and where counting from one just before it places the
// units after it with fewer holes and no place taken twice, they are counted so. Each case: the
// counts of the pictures before the unit (one IDR picture, then P frames), then those of the unit
// and the units decoded after it; the unit's count after an IDR picture just before it
// (MaxPicOrderCntLsb 64); the verdict, and the places the units take.
TEST(FrameTimes, LostIdrPicture) {
  struct Case {
    const char* name;
    int frames_before;            // frames 0 to this one less, one IDR picture then P frames
    std::vector<int32_t> counts;  // the unit and those decoded after it
    int32_t after_idr;
    bool lost;
    std::vector<int64_t> places;
  };
  // B frames after P frames in pairs of four: P, its reference B frame, the two others.
  const Case cases[] = {
      // The count goes on from 58 (frame 29) across the lost IDR picture 30 to 72: counted as
      // read, the units would leave frames 30 to 32 empty and sit two frames late.
      {"a lost IDR picture", 30, {72, 68, 66, 70, 80, 76, 74, 78}, 8, true, {34, 32, 31, 33, 38, 36, 35, 37}},
      // 32 frames before the loss: the counts go on as they would from the lost picture, and
      // either way places the units alike.
      {"a lost IDR picture whose counts line up", 32, {72, 68, 66, 70}, 8, true, {36, 34, 33, 35}},
      // Counted as read, b frame 35 would take the place of frame 33, shown already.
      {"a lost IDR picture whose counts fall back", 34, {72, 68, 66, 70}, 8, true, {38, 36, 35, 37}},
      // Frame number 1 after the IDR picture the stream had: nothing was lost.
      {"the P frame after an IDR picture", 1, {8, 4, 2, 6}, 8, false, {4, 2, 1, 3}},
      // A B frame lost at 33 of a long GOP whose next P frame has frame number 1: either way one
      // hole, and the counts as read stand.
      {"a lost picture that is no reference", 33, {72, 68, 70}, 8, false, {36, 34, 35}},
      {"counts that leave 32 bits", 30, {INT32_MIN, INT32_MIN + 4}, 8, false, {-1073741824, -1073741822}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv_display_order order(2);
    std::vector<int64_t> shown;
    for (int f = 0; f < c.frames_before; ++f) shown.push_back(order.next(2 * f, f == 0));
    const bool lost = orv_idr_lost_before(order, shown, c.counts, c.after_idr);
    EXPECT_EQ(lost, c.lost);
    if (lost) order.idr_lost();
    const int64_t shift = lost ? int64_t{c.after_idr} - c.counts[0] : 0;
    std::vector<int64_t> places;
    for (int32_t count : c.counts) places.push_back(order.next(static_cast<int32_t>(count + shift), false));
    EXPECT_EQ(places, c.places);
  }
  // Before any unit, the highest place is -1; a lost IDR picture takes place 0.
  orv_display_order order(2);
  EXPECT_EQ(order.highest(), -1);
  order.idr_lost();
  EXPECT_EQ(order.highest(), 0);
  EXPECT_EQ(order.next(4, false), 2);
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
