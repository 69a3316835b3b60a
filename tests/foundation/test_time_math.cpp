/*
 * Table tests for the checked 64-bit time arithmetic: add, subtract and multiply give an empty
 * optional when the exact result falls outside -kMax to kMax or when either operand is kMin, the
 * value meaning no time; orv_time_within compares two times against a limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "util/time_math.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();  // no time

struct Case {
  int64_t a, b;
  std::optional<int64_t> sum, difference, product;
};

TEST(TimeMath, SumsDifferencesAndProductsAtTheLimits) {
  const std::optional<int64_t> none;
  // The last two rows sit at the square root of kMax: 3037000499 squared is 9223372030926249001,
  // just inside, while 3037000500 squared is 9223372037000250000, past it.
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {33333, 30, 33363, 33303, 999990},
      {kMax, 0, kMax, kMax, 0},
      {kMax, 1, none, kMax - 1, kMax},
      {kMax, -1, kMax - 1, none, -kMax},
      {-kMax, -1, none, -kMax + 1, kMax},  // kMin itself would be "no time"
      {-kMax, 1, -kMax + 1, none, -kMax},
      {kMax, kMax, none, 0, none},
      {-kMax, kMax, 0, none, none},
      {4900000000000000000, -4900000000000000000, 0, none, none},
      {-5000000000000000000, 5000000000000000000, 0, none, none},
      {kMin, 0, none, none, none},  // no time stays no time, even times zero
      {0, kMin, none, none, none},
      {kMin, kMin, none, none, none},
      {3037000499, 3037000499, 6074000998, 0, 9223372030926249001},
      {3037000500, 3037000500, 6074001000, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(orv_time_add(c.a, c.b), c.sum);
    EXPECT_EQ(orv_time_sub(c.a, c.b), c.difference);
    EXPECT_EQ(orv_time_mul(c.a, c.b), c.product);
  }
}

TEST(TimeMath, WithinHoldsForAnyTwoTimes) {
  struct Within {
    int64_t a, b, limit;
    bool within;
  };
  // The limit is inclusive in either order: 16666 apart is within, 16667 is not. kMax and -kMax
  // lie 2^64 - 2 apart, which must not wrap to a small distance, and a negative limit accepts even
  // equal times as not within.
  const Within cases[] = {
      {0, 16666, 16666, true},
      {0, 16667, 16666, false},
      {16667, 0, 16666, false},
      {kMax, -kMax, kMax, false},  // 2^64 - 2 apart
      {kMax, 0, kMax, true},
      {-kMax, 0, kMax, true},
      {-kMax, 1, kMax, false},
      {4900000000000000000, 0, 16666, false},
      {kMin, kMin, kMax, false},  // no time is near nothing
      {kMin, 0, kMax, false},
      {5, 5, -1, false},
  };
  for (const Within& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << ", " << c.limit);
    EXPECT_EQ(orv_time_within(c.a, c.b, c.limit), c.within);
  }
}

}  // namespace
