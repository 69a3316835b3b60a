// The instant of a frame set over picture times at the limits of int64_t: no sum, difference or
// product wraps, and a time that cannot be counted puts its lens off the instant.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "stitcher/frame_instant.h"

namespace {

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kBottom = std::numeric_limits<int64_t>::min();  // no time
constexpr int64_t kPeriod = 33333;
using Times = std::vector<std::optional<int64_t>>;
using P = frame_place;

TEST(FrameInstant, OffsetsAndGridNeverWrap) {
  struct Case {
    int64_t picture, start;
    std::optional<int64_t> offset;
  };
  const std::optional<int64_t> none;
  for (const Case& c : {Case{1500000, 0, 1500000}, Case{0, 1000, -1000}, Case{kTop, 0, kTop}, Case{kTop, -1, none},
                        Case{-kTop, 1, none}, Case{kTop, kTop, 0}, Case{-kTop, kTop, none}, Case{kBottom, 0, none},
                        Case{0, kBottom, none}, Case{4900000000000500000, 0, 4900000000000500000}}) {
    SCOPED_TRACE(testing::Message() << c.picture << " from " << c.start);
    EXPECT_EQ(frame_offset(c.picture, c.start), c.offset);
  }
  EXPECT_EQ(frame_grid_time(15, kPeriod), 15 * kPeriod);
  EXPECT_EQ(frame_grid_time(UINT32_MAX, kPeriod), int64_t{UINT32_MAX} * kPeriod);
  EXPECT_EQ(frame_grid_time(UINT32_MAX, kTop / 4), std::nullopt);
  EXPECT_EQ(frame_grid_time(0, kTop), 0);
}

TEST(FrameInstant, NearHoldsForAnyTwoTimes) {
  struct Case {
    int64_t a, b, period;
    bool near;
  };
  for (const Case& c : {Case{0, 16666, kPeriod, true}, Case{0, 16667, kPeriod, false}, Case{0, -16666, kPeriod, true},
                        Case{10, 11, 2, true}, Case{10, 11, 1, false}, Case{10, 10, 0, true}, Case{10, 11, -5, false},
                        // 2 |a - b| overflows where |a - b| does not, and |a - b| itself beyond 63 bits
                        Case{4900000000000000000, 0, kPeriod, false}, Case{kTop, -kTop, kPeriod, false},
                        Case{kTop, -kTop, kTop, false}, Case{kTop, 0, kTop, false}, Case{kTop / 2, 0, kTop, true}, Case{kTop, kTop - 1, 2, true},
                        Case{kBottom, 0, kTop, false}, Case{0, kBottom, kTop, false}}) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << " at " << c.period);
    EXPECT_EQ(frame_times_near(c.a, c.b, c.period), c.near);
    EXPECT_EQ(frame_times_near(c.b, c.a, c.period), c.near);
  }
}

TEST(FrameInstant, InstantAndPlacesAtTheLimits) {
  struct Case {
    const char* name;
    Times at;
    uint32_t set;
    int64_t period;
    std::optional<int64_t> instant;
    std::vector<P> places;
  };
  const std::optional<int64_t> none;
  const Case cases[] = {
      {"six on the grid", {0, 10, -10, 5, 0, 0}, 0, kPeriod, 0, {P::on, P::on, P::on, P::on, P::on, P::on}},
      {"one dropped frame", {15 * kPeriod, 16 * kPeriod, 15 * kPeriod, 15 * kPeriod, 15 * kPeriod, 15 * kPeriod}, 15,
       kPeriod, 15 * kPeriod, {P::on, P::ahead, P::on, P::on, P::on, P::on}},
      {"one early lens", {15 * kPeriod, 14 * kPeriod}, 15, kPeriod, 15 * kPeriod, {P::on, P::behind}},
      // At the first frame set, most lenses agree away from the grid: the grid holds (the rig's
      // timeline has placed every lens's start, a common offset included), and they are off it.
      {"most agree elsewhere", {9 * kPeriod, 9 * kPeriod, 9 * kPeriod, 6 * kPeriod}, 6, kPeriod, 6 * kPeriod,
       {P::ahead, P::ahead, P::ahead, P::on}},
      // The raised fragment: 4.9e18 us from the instant, where a doubled difference wraps.
      {"a time 4.9e18 us on", {15 * kPeriod, 4900000000000500000, 15 * kPeriod}, 15, kPeriod, 15 * kPeriod,
       {P::on, P::ahead, P::on}},
      {"times at both ends", {kTop, -kTop, 0}, 0, kPeriod, 0, {P::ahead, P::behind, P::on}},
      {"times that cannot be counted", {none, 0, none}, 0, kPeriod, 0, {P::no_time, P::on, P::no_time}},
      // A grid beyond 64 bits: the lenses' own agreement decides.
      {"no grid time", {kTop - 5, kTop, kTop - 1}, UINT32_MAX, kTop / 2, kTop - 5, {P::on, P::on, P::on}},
      // The grid's time holds against lenses far off it at both ends.
      {"lenses apart from the grid", {kTop, -kTop}, UINT32_MAX, 1000, int64_t{UINT32_MAX} * 1000,
       {P::ahead, P::behind}},
      {"nothing to compare", {none, none}, UINT32_MAX, kTop, none, {P::no_time, P::no_time}},
      // Times off the grid at both ends, however many agree on them: the grid holds.
      {"tie off the grid", {-kTop, -kTop, kTop - 1, kTop - 1}, 0, kPeriod, 0,
       {P::behind, P::behind, P::ahead, P::ahead}},
      {"tie, nearer below", {-kTop + 10, -kTop + 10, kTop, kTop}, 0, kPeriod, 0,
       {P::behind, P::behind, P::ahead, P::ahead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const frame_instant r = find_frame_instant(c.at, c.set, c.period);
    EXPECT_EQ(r.instant, c.instant);
    EXPECT_EQ(r.places, c.places);
  }
}

// After the first frame set, each instant lies a period after the one before, as the lenses keep
// it: lenses that miss it, however many, are off it; the lenses on time never are.
TEST(FrameInstant, TimelineStaysWhole) {
  struct Case {
    const char* name;
    Times at;
    int64_t previous;
    std::optional<int64_t> instant;
    std::vector<P> places;
  };
  const int64_t k44 = 44 * kPeriod, k45 = 45 * kPeriod, k46 = 46 * kPeriod;
  const Case cases[] = {
      {"every lens on time", {k45, k45 + 3, k45 - 2, k45, k45, k45}, k44, k45, {P::on, P::on, P::on, P::on, P::on, P::on}},
      {"all six miss it", {k46, k46, k46, k46, k46, k46}, k44, k45,
       {P::ahead, P::ahead, P::ahead, P::ahead, P::ahead, P::ahead}},
      {"five of six miss it", {k45, k46, k46, k46, k46, k46}, k44, k45,
       {P::on, P::ahead, P::ahead, P::ahead, P::ahead, P::ahead}},
      {"three of six miss it", {k45, k46, k45, k46, k45, k46}, k44, k45,
       {P::on, P::ahead, P::on, P::ahead, P::on, P::ahead}},
      // A lens early by a frame among five that miss the instant: neither side moves it.
      {"early and late", {k44, k46, k46, k46, k46, k46}, k44, k45,
       {P::behind, P::ahead, P::ahead, P::ahead, P::ahead, P::ahead}},
      // The lenses 5 ms late (a rate a little off): the instant follows them.
      {"all a little late", {k45 + 5000, k45 + 5000, k45 + 5100, k45 + 4900}, k44, k45 + 4900,
       {P::on, P::on, P::on, P::on}},
      // One lens a third of a period late, five on time: the instant stays with the five.
      {"one lens drifting", {k45 + 11000, k45, k45, k45, k45, k45}, k44, k45,
       {P::on, P::on, P::on, P::on, P::on, P::on}},
      {"one lens drifted", {k45 + 17000, k45, k45, k45, k45, k45}, k44, k45,
       {P::ahead, P::on, P::on, P::on, P::on, P::on}},
      {"no lens has a time", {std::nullopt, std::nullopt}, k44, k45, {P::no_time, P::no_time}},
      // The instant before is the last one that can be represented: the first frame set's rule,
      // the grid's time.
      {"no next instant", {kTop - 5, kTop}, kTop - 1, 45 * kPeriod, {P::ahead, P::ahead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const frame_instant r = find_frame_instant(c.at, 45, kPeriod, c.previous);
    EXPECT_EQ(r.instant, c.instant);
    EXPECT_EQ(r.places, c.places);
  }
}

// An hour at 60 frames per second, six lenses on exact picture times: the period, rounded to
// 16667 us, runs a third of a microsecond a frame ahead of them (half a period after 25000
// frames), yet every lens stays on every instant.
TEST(FrameInstant, RoundedPeriodNeverDrifts) {
  const int64_t period = 16667;
  std::optional<int64_t> previous;
  for (uint32_t k = 0; k < 216000; ++k) {
    const int64_t t = static_cast<int64_t>(k) * 1000000 / 60;
    const frame_instant r = find_frame_instant(Times(6, t), k, period, previous);
    ASSERT_EQ(r.places, std::vector<P>(6, P::on)) << "frame " << k;
    previous = r.instant;
  }
}

// A lens ahead of its instant whose picture is its own next frame has drifted (another rate); one
// whose picture comes later than that misses frames.
TEST(FrameInstant, NextFrameTellsDriftFromMissingFrames) {
  EXPECT_EQ(frame_next_time(std::nullopt, true, kPeriod), 0);
  EXPECT_EQ(frame_next_time(100, false, kPeriod), 100 + kPeriod);
  EXPECT_EQ(frame_next_time(std::nullopt, false, kPeriod), std::nullopt);
  EXPECT_EQ(frame_next_time(kTop - kPeriod + 1, false, kPeriod), std::nullopt);
  struct Case {
    std::optional<int64_t> expected;
    int64_t at;
    bool follows;
  };
  for (const Case& c : {Case{63 * kPeriod + 16600, 63 * kPeriod + 16900, true},  // drifted past half a period
                        Case{60 * kPeriod, 61 * kPeriod, false},          // frame 60 missing
                        Case{0, kPeriod * 30, false},                     // the first second missing
                        Case{kTop, kTop, true}, Case{kTop, -kTop, false},
                        Case{std::nullopt, 0, false}, Case{0, 4900000000000500000, false}}) {
    SCOPED_TRACE(testing::Message() << c.at);
    EXPECT_EQ(frame_follows(c.expected, c.at, kPeriod), c.follows);
  }
}

// Two rates are the same within 1%, and within how far each may lie off the rate of its picture
// times: 60 frames per second in 1/90 s, taken from 64 frames, is up to a unit over about 94 of
// them off either way.
TEST(FrameInstant, RatesAgree) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double a, a_precision, b, b_precision;
    bool agree;
  };
  for (const Case& c : {
           Case{"the same", 30, 0, 30, 0, true},
           Case{"29.97 and 30", 30000.0 / 1001, 0, 30, 0, true},
           Case{"within 1%", 99.5, 0, 100, 0, true},
           Case{"more than 1% apart", 98.9, 0, 100, 0, false},
           Case{"24 and 25", 24, 0, 25, 0, false},
           Case{"60 in 1/90 s, a unit off either way", 90 / (95.0 / 63), 1 / 94.0, 90 / (94.0 / 63), 1 / 94.0, true},
           Case{"60 in 1/90 s against exact 60", 90 / (95.0 / 63), 1 / 94.0, 60, 0, true},
           Case{"the same apart without their precision", 90 / (95.0 / 63), 0, 90 / (94.0 / 63), 0, false},
           Case{"24 and 25 in 1/90 s", 24, 1 / 350.0, 25, 1 / 350.0, false},
           Case{"60 and 90 in 1/90 s", 60, 1 / 94.0, 90, 1 / 63.0, false},
           Case{"an unknown rate", 0, 0, 0, 0, false},
           Case{"not a number", nan, 0, 30, 0, false},
           Case{"a precision that is not a number", 29, nan, 30, 0, false},
           Case{"an infinite precision", 20, inf, 30, 0, false},
       }) {
    EXPECT_EQ(frame_rates_agree(c.a, c.a_precision, c.b, c.b_precision), c.agree) << c.name;
    EXPECT_EQ(frame_rates_agree(c.b, c.b_precision, c.a, c.a_precision), c.agree) << c.name << ", the other way";
  }
}

}  // namespace
