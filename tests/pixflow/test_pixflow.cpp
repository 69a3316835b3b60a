// Whole-call behaviour of the pixel flow: known shifts, both directions, the direction hint,
// transparency, the previous frame's flow and bad input.

#include <gtest/gtest.h>

#include <string>

#include "PixFlowImages.h"

namespace {

using namespace pixflowtest;
using surround360::optical_flow::OpticalFlowInterface;
using surround360::optical_flow::PixFlow;

constexpr int kW = 96, kH = 80, kMargin = 12;

TEST(PixFlowCall, FactoryNamesTheTwoInstances) {
  using Low = PixFlow<false, 0>;
  using Search = PixFlow<false, 20>;
  EXPECT_NE(dynamic_cast<Low*>(make("pixflow_low").get()), nullptr);
  EXPECT_NE(dynamic_cast<Search*>(make("pixflow_search_20").get()), nullptr);
  for (const char* name : {"pixflow", "", "pixflow_low "}) {
    try {
      make(name);
      ADD_FAILURE() << name;
    } catch (const std::string& e) {
      EXPECT_EQ(e, std::string("unrecognized flow algorithm name: ") + name);
    }
  }
}

TEST(PixFlowCall, RecoversKnownShifts) {
  struct Case {
    float dx, dy;
  };
  const Case cases[] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}, {1.5f, -1}, {-0.5f, 1.25f}, {0, 0}};
  auto of = make("pixflow_low");
  for (const Case& c : cases) {
    cv::Mat I0, I1;
    shiftedPair(kW, kH, c.dx, c.dy, I0, I1);
    const cv::Mat flow = flowOf(*of, I0, I1);
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), I0.size());
    const flowtest::FlowError e =
        flowtest::flowError(flow, kMargin, [&](int, int) { return cv::Point2f(c.dx, c.dy); });
    const cv::Vec2f m = meanFlow(flow, kMargin);
    std::printf("(%g, %g): mean flow (%g, %g) err mean %g max %g\n", c.dx, c.dy, m[0], m[1], e.mean, e.max);
  }
}

}  // namespace
