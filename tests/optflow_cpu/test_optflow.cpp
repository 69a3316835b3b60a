#include <gtest/gtest.h>

#include "FlowImages.h"
#include "OpticalFlow/OptFlow.h"

namespace {

using orv::OptFlow;
using namespace flowtest;

TEST(OptFlow, SearchBoxPerHint) {
  OptFlow of;
  EXPECT_EQ(of.computeSearchDistance(), 5);
  struct Case {
    int hint;
    cv::Rect box;
  };
  for (const Case& c : {Case{OptFlow::DIRECTION_NONE, {0, 0, 0, 0}},
                        Case{OptFlow::DIRECTION_RIGHT, {0, -1, 6, 3}},
                        Case{OptFlow::DIRECTION_DOWN, {-1, 0, 3, 6}},
                        Case{OptFlow::DIRECTION_LEFT, {-5, -1, 6, 3}},
                        Case{OptFlow::DIRECTION_UP, {-1, -5, 3, 6}},
                        Case{OptFlow::DIRECTION_ANY, {-5, -5, 10, 10}}, Case{9, {0, 0, 0, 0}}}) {
    EXPECT_EQ(of.computeSearchBox(static_cast<OptFlow::DirectionHint>(c.hint)), c.box) << c.hint;
  }
}

TEST(OptFlow, Clamp) {
  const int lo = 0, hi = 9;
  for (int v : {-3, 0, 4, 9, 12}) EXPECT_EQ(orv::clamp<int>(v, lo, hi), std::min(9, std::max(0, v)));
}

TEST(OptFlow, PatchErrorCutsI0AtTheEdgeAndClampsI1) {
  OptFlow of;
  cv::Mat I0(10, 10, CV_32FC1, cv::Scalar(0.5f)), I1(10, 10, CV_32FC1, cv::Scalar(0.25f));
  // Interior, no displacement: mean |0.5 - 0.25| over 25 samples.
  EXPECT_FLOAT_EQ(of.computePatchError(I0, 5, 5, I1, 5, 5), 0.25f);
  // A displacement of 5 doubles it; of 3-4 (length 5) as well.
  EXPECT_FLOAT_EQ(of.computePatchError(I0, 5, 5, I1, 0, 5), 0.5f);
  EXPECT_FLOAT_EQ(of.computePatchError(I0, 5, 5, I1, 8, 9), 0.5f);
  // Corner: only the 9 samples inside I0 count; one bright I0 pixel among them.
  I0.at<float>(0, 0) = 1.0f;
  EXPECT_FLOAT_EQ(of.computePatchError(I0, 0, 0, I1, 0, 0), (0.75f + 8 * 0.25f) / 9);
  // I1 window clamped at its edge: I1's edge column differs, outside reads repeat it.
  cv::Mat J1 = I1.clone();
  J1.col(9).setTo(0.5f);
  // Columns 7..11 read 7, 8, 9, 9, 9: two columns differ by 0.25, three match.
  EXPECT_FLOAT_EQ(of.computePatchError(I0, 5, 5, J1, 9, 5), (10 * 0.25f) / 25 * (4.0f / 5 + 1));
}

TEST(OptFlow, SummedAreaPatchErrorIsTheDirectErrorOfTheScaledImage) {
  // I0 in [0.6, 0.9], I1 in [0.1, 0.3]: for scales up to 2 I0 is the brighter one at every pair
  // of pixels, from 9 on the scaled I1 is, so the difference of the patch sums is the sum of
  // the pixel differences and both errors agree. 11 rows by 14 columns, to tell rows from
  // columns.
  cv::Mat I0(11, 14, CV_32FC1), I1(11, 14, CV_32FC1);
  cv::RNG rng(17);
  rng.fill(I0, cv::RNG::UNIFORM, 0.6f, 0.9f);
  rng.fill(I1, cv::RNG::UNIFORM, 0.1f, 0.3f);
  struct Case {
    const char* what;
    int x0, y0, x1, y1;
    float scale;
  };
  const Case cases[] = {
      {"interior, in place", 6, 5, 6, 5, 1.f},
      {"interior, displaced by (3, -2)", 6, 5, 9, 3, 2.f},
      {"interior, displaced by (-4, -4)", 6, 5, 2, 1, 0.5f},
      {"top-left corner", 0, 0, 0, 0, 1.f},
      {"bottom-right corner", 13, 10, 13, 10, 2.f},
      {"left edge, I1 window past the top", 0, 4, 1, 0, 1.f},
      {"interior patch, I1 window past the bottom right", 7, 5, 13, 10, 1.f},
      {"interior patch, I1 window past the top left", 4, 3, 0, 0, 2.f},
      {"right edge, I1 window past the left", 13, 6, 1, 6, 1.f},
      {"one column from the edge, displaced by (4, 3)", 1, 1, 5, 4, 0.5f},
      {"brighter second image, interior", 6, 5, 8, 6, 9.f},
      {"brighter second image, corners", 13, 0, 9, 3, 9.f},
      {"brighter second image, I1 window clamped", 2, 9, 0, 10, 12.f},
  };
  OptFlow of;
  for (const int depth : {CV_32F, CV_64F}) {
    cv::Mat sum0, sum1;
    cv::integral(I0, sum0, depth);
    cv::integral(I1, sum1, depth);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (depth == CV_32F ? ", float tables" : ", double tables"));
      const cv::Mat scaled = I1 * c.scale;
      const float direct = of.computePatchError(I0, c.x0, c.y0, scaled, c.x1, c.y1);
      EXPECT_NEAR(of.computePatchError1(sum0, c.x0, c.y0, sum1, c.x1, c.y1, c.scale), direct, 1e-5f * (1 + direct));
    }
  }

  // Where neither image is brighter throughout, pixel differences of both signs cancel in the
  // sums: never more than the direct error, and less somewhere.
  cv::Mat J0(11, 14, CV_32FC1), J1(11, 14, CV_32FC1), sum0, sum1;
  rng.fill(J0, cv::RNG::UNIFORM, 0.f, 1.f);
  rng.fill(J1, cv::RNG::UNIFORM, 0.f, 1.f);
  cv::integral(J0, sum0, CV_64F);
  cv::integral(J1, sum1, CV_64F);
  const float scale = 1.25f;
  const cv::Mat scaled = J1 * scale;
  double deficit = 0;
  for (int y = 0; y < J0.rows; ++y)
    for (int x = 0; x < J0.cols; ++x)
      for (const cv::Point d : {cv::Point(0, 0), cv::Point(3, -1), cv::Point(-5, 4)}) {
        const int x1 = orv::clamp<int>(x + d.x, 0, J0.cols - 1), y1 = orv::clamp<int>(y + d.y, 0, J0.rows - 1);
        const float direct = of.computePatchError(J0, x, y, scaled, x1, y1);
        const float sums = of.computePatchError1(sum0, x, y, sum1, x1, y1, scale);
        ASSERT_LE(sums, direct + 1e-5f) << x << "," << y << " to " << x1 << "," << y1;
        deficit = std::max(deficit, static_cast<double>(direct - sums));
      }
  EXPECT_GT(deficit, 0.1);
}

TEST(OptFlow, InitialSearchFindsIntegerShiftsAndFavoursZero) {
  // Noise and a circular shift of it by (3, -2): equal brightness, an exact match exists.
  cv::Mat I0(40, 40, CV_32FC1), I1(40, 40, CV_32FC1);
  cv::RNG rng(3);
  rng.fill(I0, cv::RNG::UNIFORM, 0.f, 1.f);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) I1.at<float>((y + 38) % 40, (x + 3) % 40) = I0.at<float>(y, x);
  OptFlow of;
  cv::Mat flow = cv::Mat::zeros(I0.size(), CV_32FC2);
  of.adjustInitialFlow(I0, I1, flow, cv::Mat(), OptFlow::DIRECTION_ANY);
  for (int y = 8; y < 32; ++y)
    for (int x = 8; x < 32; ++x) ASSERT_EQ(flow.at<cv::Point2f>(y, x), cv::Point2f(3, -2)) << x << "," << y;

  // No search rectangle: zero everywhere.
  of.adjustInitialFlow(I0, I1, flow, cv::Mat(), OptFlow::DIRECTION_NONE);
  EXPECT_EQ(cv::countNonZero(flow.reshape(1)), 0);

  // All-zero I1: the brightness ratio is not finite, no candidate wins.
  flow.setTo(cv::Scalar(7, 7));
  of.adjustInitialFlow(I0, cv::Mat::zeros(I0.size(), CV_32FC1), flow, cv::Mat(),
                       OptFlow::DIRECTION_ANY);
  EXPECT_EQ(cv::countNonZero(flow.reshape(1)), 0);
}

TEST(OptFlow, PyramidSteps) {
  OptFlow of;
  const cv::Mat img(100, 36, CV_32FC1, cv::Scalar(0));
  const auto p = of.buildPyramid(img);
  // 36 -> 32 -> 29 -> 26 -> (23 stops)
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].data, img.data);
  EXPECT_EQ(p[1].size(), cv::Size(32, 90));
  EXPECT_EQ(p[3].size(), cv::Size(26, 73));
  EXPECT_EQ(of.buildPyramid(cv::Mat(24, 24, CV_32FC1)).size(), 1u);
}

TEST(OptFlow, RecoversKnownShifts) {
  struct Case {
    float dx, dy;
    int width, height;
    double tolerance;  // mean error in the interior, pixels
  };
  // The vertical-flow penalty and the zero bias cost some accuracy on diagonal shifts; 48 by 48
  // runs on a single 24 by 24 level.
  for (const Case& c : {Case{3.f, 0.f, 72, 300, 0.1}, Case{-2.5f, 0.5f, 72, 300, 0.3},
                        Case{1.f, 1.f, 48, 48, 0.5}, Case{2.f, 0.f, 49, 51, 0.1}}) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " " << c.width << "x" << c.height);
    cv::Mat I0, I1, flow;
    shiftedPair(c.width, c.height, c.dx, c.dy, I0, I1);
    OptFlow().calc(I0, I1, flow, cv::Mat());
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), I0.size());
    const FlowError e = flowError(flow, 8, [&](int, int) { return cv::Point2f(c.dx, c.dy); });
    EXPECT_LT(e.mean, c.tolerance);
  }
}

TEST(OptFlow, ForwardAndBackwardFlowsAgree) {
  cv::Mat I0, I1, fwd, bwd;
  shiftedPair(72, 300, 2.f, 0.f, I0, I1);
  OptFlow().calc(I0, I1, fwd, cv::Mat());
  OptFlow().calc(I1, I0, bwd, cv::Mat());
  double mean = 0;
  roundTripError(fwd, bwd, 8, &mean);
  EXPECT_LT(mean, 0.5);
}

TEST(OptFlow, EmptyMaskIgnoresTheIncomingFlow) {
  cv::Mat I0, I1;
  shiftedPair(72, 120, 2.f, 0.f, I0, I1);
  cv::Mat fresh, garbage(I0.size(), CV_32FC2, cv::Scalar(-9, 9));
  OptFlow().calc(I0, I1, fresh, cv::Mat());
  OptFlow().calc(I0, I1, garbage, cv::Mat());
  EXPECT_EQ(cv::norm(fresh, garbage, cv::NORM_INF), 0.0);
}

TEST(OptFlow, MotionMaskPullsStillPixelsToThePreviousFlow) {
  cv::Mat I0, I1;
  shiftedPair(72, 300, 2.f, 0.f, I0, I1);
  const cv::Point2f previous(4.f, 1.f);
  cv::Mat mask(I0.size(), CV_8UC1, cv::Scalar(0));
  mask.rowRange(0, 150).setTo(255);
  cv::Mat flow(I0.size(), CV_32FC2, cv::Scalar(previous.x, previous.y));
  cv::Mat view = flow;
  OptFlow().calc(I0, I1, flow, mask);
  EXPECT_EQ(view.data, flow.data);  // written into the caller's buffer
  // Still rows keep at least 90 percent of the previous flow.
  const FlowError still = flowError(flow.rowRange(180, 300), 8, [&](int, int) { return previous; });
  EXPECT_LT(still.max, 0.1 * std::hypot(4.0, 1.0) + 0.6);
  const FlowError moving = flowError(flow.rowRange(0, 120), 8, [](int, int) { return cv::Point2f(2, 0); });
  EXPECT_LT(moving.mean, 0.5);

  // The blend itself.
  OptFlow of;
  cv::Mat f(1, 2, CV_32FC2, cv::Scalar(1, 2)), p(1, 2, CV_32FC2, cv::Scalar(11, 12));
  cv::Mat m = (cv::Mat_<uchar>(1, 2) << 0, 1);
  of.updateFlowWithMotion(f, p, m);
  EXPECT_NEAR(f.at<cv::Point2f>(0, 0).x, 10.f, 1e-5);
  EXPECT_NEAR(f.at<cv::Point2f>(0, 0).y, 11.f, 1e-5);
  EXPECT_EQ(f.at<cv::Point2f>(0, 1), cv::Point2f(1, 2));
}

TEST(OptFlow, BilinearSampleClampsToTheImage) {
  OptFlow of;
  const cv::Mat img = (cv::Mat_<float>(2, 2) << 0, 1, 2, 3);
  float v = -1;
  of.slerpFloat(img, 0.5f, 0.5f, v);
  EXPECT_FLOAT_EQ(v, 1.5f);
  of.slerpFloat(img, -4.f, 9.f, v);
  EXPECT_FLOAT_EQ(v, 2.f);
  of.slerpFloat(img, 1.f, 0.25f, v);
  EXPECT_FLOAT_EQ(v, 1.5f);
}

}  // namespace
