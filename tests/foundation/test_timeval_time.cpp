#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <limits>

#include "util/timeval_time.h"

namespace {

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// Every 64-bit time goes into a timeval and comes back unchanged; no time comes back as no time,
// never as 0 or a wrapped value.
TEST(TimevalTime, EveryTimeComesBackAsItWent) {
  const int64_t times[] = {0,          1,           -1,           999999,   1000000,   -1000000, -1000001,
                           33333,      -33333,      kTop,         kTop - 1, -kTop,     kNone + 1,
                           4900000000000000000, -5000000000000000000};
  for (int64_t us : times) {
    SCOPED_TRACE(us);
    const struct timeval t = orv_timeval_from_us(us);
    EXPECT_GE(t.tv_usec, 0);
    EXPECT_LT(t.tv_usec, 1000000);
    EXPECT_EQ(orv_us_from_timeval(t), us);
  }
  EXPECT_EQ(orv_us_from_timeval(orv_timeval_from_us(kNone)), kNone);
  EXPECT_EQ(orv_timeval_from_us(-1).tv_sec, -1);
  EXPECT_EQ(orv_timeval_from_us(-1).tv_usec, 999999);
}

// A timeval that no 64-bit time gives is no time.
TEST(TimevalTime, TimevalsBeyondTheRangeAreNoTime) {
  struct Case {
    time_t sec;
    suseconds_t usec;
  };
  const Case cases[] = {{std::numeric_limits<time_t>::max(), 0},
                        {std::numeric_limits<time_t>::min(), 0},
                        {9223372036855, 0},
                        {-9223372036855, 0},
                        {0, -1},
                        {0, 1000000}};
  for (const Case& c : cases) {
    struct timeval t;
    t.tv_sec = c.sec;
    t.tv_usec = c.usec;
    EXPECT_EQ(orv_us_from_timeval(t), kNone) << c.sec << " s " << c.usec << " us";
  }
}

}  // namespace
