#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

}  // namespace
