// Whole-call behaviour of the pixel flow: known shifts, both directions, the direction hint,
// transparency, the previous frame's flow and bad input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PixFlowImages.h"
#include "llog_capture.h"

namespace {

using namespace pixflowtest;
using surround360::optical_flow::OpticalFlowInterface;
using surround360::optical_flow::PixFlow;

// Error and mean checks skip a kMargin-pixel border on every side, so with 96 by 80 images the
// measured interior is 72 by 56 pixels.
constexpr int kW = 96, kH = 80, kMargin = 12;
// kNone is also flowOf's default hint, so tests that pass it do so only to make the no-hint case
// explicit.
constexpr auto kNone = OpticalFlowInterface::DIRECTION_NONE;
constexpr auto kRight = OpticalFlowInterface::DIRECTION_RIGHT;
constexpr auto kDown = OpticalFlowInterface::DIRECTION_DOWN;
constexpr auto kLeft = OpticalFlowInterface::DIRECTION_LEFT;
constexpr auto kUp = OpticalFlowInterface::DIRECTION_UP;

// The lambda ignores the pixel position, so every pixel is compared with the same expected vector
// (dx, dy); pass margin 0 when the flow has already been cropped to a block.
flowtest::FlowError errorTo(const cv::Mat& flow, float dx, float dy, int margin = kMargin) {
  return flowtest::flowError(flow, margin, [=](int, int) { return cv::Point2f(dx, dy); });
}

// Sets the alpha of `rect` in a BGRA image.
void setAlpha(cv::Mat& bgra, const cv::Rect& rect, uchar alpha) {
  // Channel 3 of a BGRA image is alpha: the image is split into four single-channel planes, the
  // rect of the alpha plane is filled, and the planes are merged back into bgra.
  std::vector<cv::Mat> ch;
  cv::split(bgra, ch);
  ch[3](rect).setTo(alpha);
  cv::merge(ch, bgra);
}

// dynamic_cast checks that each accepted name builds that exact template instance; names must
// match exactly, so an empty name or one with a trailing space is rejected.
TEST(PixFlowCall, FactoryNamesTheTwoInstances) {
  using Low = PixFlow<false, 0>;
  using Search = PixFlow<false, 20>;
  EXPECT_NE(dynamic_cast<Low*>(make("pixflow_low").get()), nullptr);
  EXPECT_NE(dynamic_cast<Search*>(make("pixflow_search_20").get()), nullptr);
  for (const char* name : {"pixflow", "", "pixflow_low "}) {
    try {
      make(name);
      // Reached only if make returned instead of throwing; the failure message names the accepted
      // name.
      ADD_FAILURE() << name;
    } catch (const std::string& e) {
      EXPECT_EQ(e, std::string("unrecognized flow algorithm name: ") + name);
    }
  }
}

// Each case pairs a shift with a bound on the mean per-pixel error; half- and quarter-pixel shifts
// get the looser 0.25, and the 7-pixel shift gets 0.1.
TEST(PixFlowCall, RecoversKnownShifts) {
  struct Case {
    float dx, dy;
    double meanTol;
  };
  const Case cases[] = {{2, 0, 0.06},       {-2, 0, 0.06},        {0, 2, 0.06}, {0, -2, 0.06},
                        {1.5f, -1, 0.25},   {-0.5f, 1.25f, 0.25}, {0, 0, 0.06}, {7, 0, 0.1}};
  for (const char* name : {"pixflow_low", "pixflow_search_20"}) {
    auto of = make(name);
    for (const Case& c : cases) {
      cv::Mat I0, I1;
      shiftedPair(kW, kH, c.dx, c.dy, I0, I1);
      const cv::Mat flow = flowOf(*of, I0, I1);
      // The output is always two-channel float at the input size, whatever the shift.
      ASSERT_EQ(flow.type(), CV_32FC2);
      ASSERT_EQ(flow.size(), I0.size());
      const flowtest::FlowError e = errorTo(flow, c.dx, c.dy);
      EXPECT_LT(e.mean, c.meanTol) << name << " (" << c.dx << ", " << c.dy << ")";
      EXPECT_LT(e.max, 1.0) << name << " (" << c.dx << ", " << c.dy << ")";
      // The mean flow checks for an overall bias, which small per-pixel errors of opposite sign
      // could hide from the mean error.
      const cv::Vec2f m = meanFlow(flow, kMargin);
      EXPECT_NEAR(m[0], c.dx, 0.15) << name;
      EXPECT_NEAR(m[1], c.dy, 0.15) << name;
    }
  }
}

TEST(PixFlowCall, OddSizesAreScaledBackToTheInput) {
  // 101 by 77 is worked at 50 by 38; the flow comes back at the input size in input pixels.
  cv::Mat I0, I1;
  shiftedPair(101, 77, -1.5f, 1.0f, I0, I1);
  const cv::Mat flow = flowOf(*make("pixflow_low"), I0, I1);
  ASSERT_EQ(flow.size(), cv::Size(101, 77));
  const cv::Vec2f m = meanFlow(flow, kMargin);
  EXPECT_NEAR(m[0], -1.5, 0.15);
  EXPECT_NEAR(m[1], 1.0, 0.15);
}

// The backward flow, from I1 to I0, should be the negated shift (-1.5, 1); roundTripError returns
// the worst mismatch and writes the mean through its pointer.
TEST(PixFlowCall, ForwardAndBackwardFlowsAgree) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 1.5f, -1.0f, I0, I1);
  auto of = make("pixflow_low");
  const cv::Mat forward = flowOf(*of, I0, I1), backward = flowOf(*of, I1, I0);
  EXPECT_LT(errorTo(backward, -1.5f, 1.0f).mean, 0.25);
  double mean = 0;
  const double worst = flowtest::roundTripError(forward, backward, kMargin, &mean);
  EXPECT_LT(mean, 0.2);
  EXPECT_LT(worst, 1.0);
}

TEST(PixFlowCall, HintSeedsTheSearchInstanceOnly) {
  // 16 pixels is beyond what the sweeps find from zero flow; the seed search on the hinted side
  // finds it, a seed on the wrong side does not.
  struct Case {
    float dx, dy;
    OpticalFlowInterface::DirectionHint good, wrong;
  };
  for (const Case& c : {Case{16, 0, kRight, kLeft}, Case{-16, 0, kLeft, kRight},
                        Case{0, 16, kDown, kUp}, Case{0, -16, kUp, kDown}}) {
    SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ")");
    cv::Mat I0, I1;
    shiftedPair(kW, kH, c.dx, c.dy, I0, I1);
    auto low = make("pixflow_low");
    auto search = make("pixflow_search_20");
    const cv::Mat lowFlow = flowOf(*low, I0, I1, c.good);
    // NORM_INF of 0 means bit-identical output: the low instance ignores the hint entirely.
    EXPECT_EQ(cv::norm(lowFlow, flowOf(*low, I0, I1, kNone), cv::NORM_INF), 0.0);
    // A mean error above 10 for a 16-pixel shift means the flow stayed far from the true shift,
    // close to zero.
    EXPECT_GT(errorTo(lowFlow, c.dx, c.dy).mean, 10.0);
    EXPECT_LT(errorTo(flowOf(*search, I0, I1, c.good), c.dx, c.dy).mean, 1.0);
    // Seeding on the opposite side cannot reach the shift either, so success depends on the hint.
    EXPECT_GT(errorTo(flowOf(*search, I0, I1, c.wrong), c.dx, c.dy).mean, 10.0);
  }
}

// With no hint the search instance must match the low one bit for bit, so its extra search runs
// only when a hint is given.
TEST(PixFlowCall, WithoutAHintBothInstancesAgree) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 3.0f, -1.0f, I0, I1);
  const cv::Mat low = flowOf(*make("pixflow_low"), I0, I1, kNone);
  const cv::Mat search = flowOf(*make("pixflow_search_20"), I0, I1, kNone);
  EXPECT_EQ(cv::norm(low, search, cv::NORM_INF), 0.0);
}

// 7 is none of the four directions: the flow must equal the no-hint flow, and the call must write
// exactly one error line that names its source file.
TEST(PixFlowCall, UnexpectedHintIsLoggedOnceAndSearchesNothing) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 3.0f, 0.0f, I0, I1);
  auto search = make("pixflow_search_20");
  const cv::Mat none = flowOf(*search, I0, I1, kNone);
  orv_test::LogCapture log("pixflow_hint");
  const cv::Mat seven = flowOf(*search, I0, I1, static_cast<OpticalFlowInterface::DirectionHint>(7));
  EXPECT_EQ(cv::norm(none, seven, cv::NORM_INF), 0.0);
  const std::string text = log.text();
  EXPECT_NE(text.find("[ERROR "), std::string::npos) << text;
  EXPECT_NE(text.find("PixFlow.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("]unexpected direction 7\n"), std::string::npos) << text;
  // One newline means one log line for the whole call, not one per level or per pixel.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The sweeps alone take no hint: nothing is logged by the other instance.
  flowOf(*make("pixflow_low"), I0, I1, static_cast<OpticalFlowInterface::DirectionHint>(7));
  EXPECT_EQ(log.text(), text);
}

TEST(PixFlowCall, TransparentPixelsTakeTheFlowAroundThem) {
  // Inside the block I1 shows noise: swept there, the flow follows the noise; transparent in
  // either image, the block takes the flow of its surroundings.
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 2.0f, 0.0f, I0, I1);
  const cv::Rect block(36, 28, 24, 24);
  // The noise also randomises alpha; the fixed seed 5 makes the block the same on every run.
  cv::Mat noise(block.size(), CV_8UC4);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  noise.copyTo(I1(block));
  // Resets the whole alpha of I1 to opaque, undoing the random alpha the noise copied in.
  setAlpha(I1, cv::Rect(0, 0, kW, kH), 255);
  auto of = make("pixflow_low");
  // With the noise opaque, the block's mean error against the true shift exceeds 0.35; margin 0
  // because the flow is already cropped to the block.
  EXPECT_GT(errorTo(flowOf(*of, I0, I1)(block), 2, 0, 0).mean, 0.35);

  // which = 0 makes the block transparent in I0, which = 1 makes it transparent in I1.
  for (int which : {0, 1}) {
    cv::Mat J0 = I0.clone(), J1 = I1.clone();
    setAlpha(which == 0 ? J0 : J1, block, 0);
    const flowtest::FlowError e = errorTo(flowOf(*of, J0, J1)(block), 2, 0, 0);
    EXPECT_LT(e.mean, 0.25) << which;
    EXPECT_LT(e.max, 0.4) << which;
  }
}

// I0 alone is made fully transparent; even with a hint for the search instance, every flow
// component must be exactly zero.
TEST(PixFlowCall, FullyTransparentImagesGiveZeroFlow) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 2.0f, 1.0f, I0, I1);
  setAlpha(I0, cv::Rect(0, 0, kW, kH), 0);
  const cv::Mat flow = flowOf(*make("pixflow_search_20"), I0, I1, kRight);
  // reshape(1) views both flow channels as one channel, which countNonZero requires.
  EXPECT_EQ(cv::countNonZero(flow.reshape(1)), 0);
}

TEST(PixFlowCall, PreviousFlowHoldsWhereNothingMoved) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 2.0f, 0.0f, I0, I1);
  auto of = make("pixflow_low");
  const cv::Mat plain = flowOf(*of, I0, I1);
  const cv::Mat black = cv::Mat::zeros(I0.size(), CV_8UC4);
  struct Case {
    float prev;        // previous flow, input pixels
    float lo, hi;      // where the mean new flow must lie when nothing moved
  };
  // The true shift is 2: a previous flow of 2 keeps the mean near 2, while 0 or 4 pulls it toward
  // the previous value, into (0.3, 1.2) or (2.9, 3.9).
  for (const Case& c : {Case{0, 0.3f, 1.2f}, Case{2, 1.9f, 2.1f}, Case{4, 2.9f, 3.9f}}) {
    // The previous flow must have the input size and be CV_32FC2, as the death test below
    // requires.
    const cv::Mat prev(I0.size(), CV_32FC2, cv::Scalar(c.prev, 0));
    cv::Mat still, moved;
    // Same images as last frame: every level keeps 70 percent of the previous flow.
    of->computeOpticalFlow(I0, I1, prev, I0, I1, still, kNone);
    const cv::Vec2f m = meanFlow(still, kMargin);
    EXPECT_GT(m[0], c.lo) << c.prev;
    EXPECT_LT(m[0], c.hi) << c.prev;
    EXPECT_NEAR(m[1], 0.0, 0.05) << c.prev;
    // Everything changed (motion far above 0.1): the previous flow has no say.
    of->computeOpticalFlow(I0, I1, prev, black, black, moved, kNone);
    EXPECT_EQ(cv::norm(moved, plain, cv::NORM_INF), 0.0) << c.prev;
  }
  // A call without a previous flow is not affected by the one before.
  EXPECT_EQ(cv::norm(flowOf(*of, I0, I1), plain, cv::NORM_INF), 0.0);
}

// Passing the same Mat as previous flow and output must give the same result as a separate output.
TEST(PixFlowCall, PreviousFlowMayBeTheOutput) {
  cv::Mat I0, I1;
  shiftedPair(kW, kH, 2.0f, 0.0f, I0, I1);
  auto of = make("pixflow_low");
  cv::Mat separate, inPlace(I0.size(), CV_32FC2, cv::Scalar(2, 0));
  // The clone keeps this first call from changing inPlace before the second call reads it.
  of->computeOpticalFlow(I0, I1, inPlace.clone(), I0, I1, separate, kNone);
  of->computeOpticalFlow(I0, I1, inPlace, I0, I1, inPlace, kNone);
  EXPECT_EQ(cv::norm(separate, inPlace, cv::NORM_INF), 0.0);
}

TEST(PixFlowCall, TinyImages) {
  auto of = make("pixflow_search_20");
  // Sizes from 2 by 3 up to 10 by 11 must come back at the input size; checkRange rejects any NaN
  // or infinity.
  for (int n : {2, 3, 5, 10}) {
    cv::Mat I0, I1;
    shiftedPair(n, n + 1, 1, 0, I0, I1);
    const cv::Mat flow = flowOf(*of, I0, I1, kRight);
    EXPECT_EQ(flow.size(), cv::Size(n, n + 1));
    EXPECT_TRUE(cv::checkRange(flow)) << n;
  }
  // Nothing left at half size: OpenCV refuses the resize and the output is left alone.
  cv::Mat I0, I1;
  shiftedPair(1, 8, 1, 0, I0, I1);
  // Filled with 5s at a different size, so any write to the output before the exception would
  // show.
  cv::Mat flow(3, 3, CV_32FC2, cv::Scalar(5, 5));
  EXPECT_THROW(of->computeOpticalFlow(I0, I1, cv::Mat(), cv::Mat(), cv::Mat(), flow, kRight),
               cv::Exception);
  EXPECT_EQ(flow.size(), cv::Size(3, 3));
  EXPECT_EQ(flow.at<cv::Vec2f>(1, 1), cv::Vec2f(5, 5));
}

// Each call breaks one precondition, and the death message must contain the exact text of the
// failed condition.
TEST(PixFlowCallDeathTest, BadInputStopsWithTheFailedCondition) {
  cv::Mat I0, I1;
  shiftedPair(32, 24, 1, 0, I0, I1);
  auto of = make("pixflow_low");
  cv::Mat flow;
  const cv::Mat none;
  const cv::Mat prevFlow(I0.size(), CV_32FC2, cv::Scalar(0, 0));
  // 16 by 12 against the 32 by 24 input.
  const cv::Mat smallFlow(12, 16, CV_32FC2, cv::Scalar(0, 0));
  cv::Mat bgr;
  cv::cvtColor(I1, bgr, cv::COLOR_BGRA2BGR);
  // 30 by 24: only the width differs from I0.
  const cv::Mat smaller = I1(cv::Rect(0, 0, 30, 24)).clone();

  EXPECT_DEATH(of->computeOpticalFlow(I0, I1, smallFlow, I0, I1, flow, kNone),
               "prevFlow\\.dims == 0 \\|\\| prevFlow\\.size\\(\\) == rgba0byte\\.size\\(\\)");
  EXPECT_DEATH(of->computeOpticalFlow(I0, bgr, none, none, none, flow, kNone),
               "rgba0byte\\.type\\(\\) == CV_8UC4 && rgba1byte\\.type\\(\\) == CV_8UC4");
  // Empty images already fail the type check on the first image.
  EXPECT_DEATH(of->computeOpticalFlow(none, none, none, none, none, flow, kNone),
               "rgba0byte\\.type\\(\\) == CV_8UC4");
  EXPECT_DEATH(of->computeOpticalFlow(I0, smaller, none, none, none, flow, kNone),
               "rgba0byte\\.size\\(\\) == rgba1byte\\.size\\(\\)");
  EXPECT_DEATH(of->computeOpticalFlow(I0, I1, cv::Mat(I0.size(), CV_32FC1), I0, I1, flow, kNone),
               "prevFlow\\.type\\(\\) == CV_32FC2");
  // A previous flow needs the previous frame's two images, as large as this frame's.
  EXPECT_DEATH(of->computeOpticalFlow(I0, I1, prevFlow, none, I1, flow, kNone),
               "prevI0BGRA\\.type\\(\\) == CV_8UC4");
  EXPECT_DEATH(of->computeOpticalFlow(I0, I1, prevFlow, I0, smaller, flow, kNone),
               "prevI1BGRA\\.type\\(\\) == CV_8UC4 && prevI1BGRA\\.size\\(\\) == rgba0byte\\.size\\(\\)");
}

}  // namespace
