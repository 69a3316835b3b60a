/*
 * Death tests for ORV_ASSERT: a false condition ends the process with a message giving the
 * condition's text, file and line, a bounds-checking helper shows it guarding real code, and the
 * condition is evaluated once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "OrvAssert.h"

namespace {

int checkedIndex(const std::vector<int>& v, int i) {
  ORV_ASSERT(i >= 0 && i < static_cast<int>(v.size()));
  return v[i];
}

}  // namespace

TEST(AssertDeathTest, StopsWithTheFailedConditionFileAndLine) {
  std::vector<int> imageVect(5);
  size_t circleNum = 6;
  EXPECT_DEATH(ORV_ASSERT(circleNum == imageVect.size()),
               "Assertion failed: circleNum == imageVect\\.size\\(\\) \\(.*test_assert\\.cpp:[0-9]+\\)");
}

TEST(AssertDeathTest, HoldsInEveryBuildType) {
  // The macro must survive NDEBUG: Release builds check preconditions too.
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(checkedIndex(v, 2), 3);
  EXPECT_DEATH(checkedIndex(v, 3), "i >= 0 && i < static_cast<int>\\(v\\.size\\(\\)\\)");
}

TEST(AssertTest, ConditionIsEvaluatedOnce) {
  int calls = 0;
  // A second evaluation would see calls at 2, fail, and end the test process before the check
  // below.
  ORV_ASSERT(++calls == 1);
  EXPECT_EQ(calls, 1);
}
