// The steps of the pixel flow on small hand-made levels.

#include <gtest/gtest.h>

#include <cmath>

#include "PixFlowImages.h"
#include "llog_capture.h"

namespace {

using surround360::optical_flow::OpticalFlowInterface;
using Search = surround360::optical_flow::PixFlow<false, 20>;
using Hint = OpticalFlowInterface::DirectionHint;

Search standard() { return Search(0.9f, 0.001f, 0.01f, 0.01f, 0.5f, 0.5f, 0.0f); }

cv::Mat ones(int rows, int cols) { return cv::Mat(rows, cols, CV_32FC1, cv::Scalar(1.0f)); }

TEST(PixFlowSteps, PyramidLevels) {
  const Search of = standard();
  struct Case {
    cv::Size size;
    std::vector<cv::Size> levels;
  };
  const Case cases[] = {
      // The working size of a 100 by 100 input.
      {{50, 50}, {{50, 50}, {45, 45}, {41, 41}, {37, 37}, {33, 33}, {30, 30}, {27, 27}}},
      // The short side ends it: 27 * 0.9 rounds to 24.
      {{100, 30}, {{100, 30}, {90, 27}}},
      {{20, 200}, {{20, 200}}},
      {{25, 25}, {{25, 25}}},
  };
  for (const Case& c : cases) {
    const cv::Mat image(c.size, CV_32FC1, cv::Scalar(0.5f));
    const std::vector<cv::Mat> pyramid = of.buildPyramid(image);
    ASSERT_EQ(pyramid.size(), c.levels.size()) << c.size;
    for (size_t l = 0; l < pyramid.size(); ++l) EXPECT_EQ(pyramid[l].size(), c.levels[l]);
    EXPECT_EQ(pyramid[0].data, image.data);  // level 0 is the image itself
  }
}

TEST(PixFlowSteps, SearchBoxPerHint) {
  const Search of = standard();
  EXPECT_EQ(of.computeSearchDistance(), 5);
  struct Case {
    int hint;
    cv::Rect box;
  };
  for (const Case& c : {Case{OpticalFlowInterface::DIRECTION_RIGHT, {0, -1, 6, 3}},
                        Case{OpticalFlowInterface::DIRECTION_DOWN, {-1, 0, 3, 6}},
                        Case{OpticalFlowInterface::DIRECTION_LEFT, {-5, -1, 6, 3}},
                        Case{OpticalFlowInterface::DIRECTION_UP, {-1, -5, 3, 6}}}) {
    EXPECT_EQ(of.computeSearchBox(static_cast<Hint>(c.hint)), c.box) << c.hint;
  }
  orv_test::LogCapture log("pixflow_box");
  for (int hint : {0, 5, 7, -1})
    EXPECT_EQ(of.computeSearchBox(static_cast<Hint>(hint)), cv::Rect(0, 0, 0, 0)) << hint;
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  for (const char* line : {"]unexpected direction 0\n", "]unexpected direction 5\n",
                           "]unexpected direction 7\n", "]unexpected direction -1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(PixFlowSteps, UnexpectedDirectionIsWrittenAtLevelError) {
  const Search of = standard();
  orv_test::LogCapture log("pixflow_level");
  orv::Configuration::GetInstance()->Configure(0, "ERROR");
  of.computeSearchBox(static_cast<Hint>(9));
  EXPECT_NE(log.text().find("unexpected direction 9"), std::string::npos);
}

TEST(PixFlowSteps, PatchError) {
  const Search of = standard();
  const cv::Mat I0(10, 10, CV_32FC1, cv::Scalar(0.5f)), I1(10, 10, CV_32FC1, cv::Scalar(0.25f));
  const cv::Mat a = ones(10, 10);
  // Interior, no displacement: mean |0.5 - 0.25|.
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, a, 5, 5), 0.25f);
  // Each pixel of displacement adds a fifth: length 5 doubles it (I1 clamped at its edge).
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, a, 5, 0), 0.5f);
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, a, 8, 9), 0.5f);
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, a, 6, 5), 0.25f * 1.2f);
  // Half transparent in I1: the same differences over half the weight.
  const cv::Mat half(10, 10, CV_32FC1, cv::Scalar(0.5f));
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, half, 5, 5), 0.5f);
  // Corner of I0: only its 9 pixels count; one of them differs by 0.75.
  cv::Mat J0 = I0.clone();
  J0.at<float>(0, 0) = 1.0f;
  EXPECT_FLOAT_EQ(of.computePatchError(J0, a, 0, 0, I1, a, 0, 0), (0.75f + 8 * 0.25f) / 9);
  // Weights are taken where the samples are: a transparent I1 column outside the clamped window
  // does not count, one inside does.
  cv::Mat a1 = a.clone();
  a1.col(0).setTo(0.0f);
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 5, 5, I1, a1, 5, 5), 0.25f);
  EXPECT_FLOAT_EQ(of.computePatchError(I0, a, 2, 5, I1, a1, 2, 5), 0.25f * 25 / 20);
}

TEST(PixFlowSteps, IntensityRatioIsWeightedByBothAlphas) {
  const Search of = standard();
  cv::Mat I0(4, 4, CV_32FC1, cv::Scalar(0.5f)), I1(4, 4, CV_32FC1, cv::Scalar(0.25f));
  cv::Mat a0 = ones(4, 4), a1 = ones(4, 4);
  EXPECT_FLOAT_EQ(of.computeIntensityRatio(I0, a0, I1, a1), 2.0f);
  // A bright pixel that is transparent in either image does not count.
  I0.at<float>(1, 1) = 1.0f;
  a1.at<float>(1, 1) = 0.0f;
  EXPECT_FLOAT_EQ(of.computeIntensityRatio(I0, a0, I1, a1), 2.0f);
  a1.at<float>(1, 1) = 1.0f;
  a0.at<float>(1, 1) = 0.5f;
  EXPECT_FLOAT_EQ(of.computeIntensityRatio(I0, a0, I1, a1), (15 * 0.5f + 0.5f) / (15 * 0.25f + 0.125f));
}

TEST(PixFlowStepsDeathTest, IntensityRatioOfDifferentSizes) {
  const Search of = standard();
  EXPECT_DEATH(of.computeIntensityRatio(ones(4, 4), ones(4, 4), ones(4, 5), ones(4, 4)),
               "lhs\\.size\\(\\) == rhs\\.size\\(\\)");
}

// Vertical stripes of dyadic values (sums are exact, the brightness ratio is 1) and their copy
// moved 3 pixels right, so that (3, -1), (3, 0) and (3, 1) all match exactly.
void stripes(cv::Mat& I0, cv::Mat& I1) {
  const float values[] = {0.25f, 0.75f, 0.5f, 1.0f, 0.125f, 0.625f, 0.375f};
  I0.create(12, 21, CV_32FC1);
  I1.create(12, 21, CV_32FC1);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 21; ++x) {
      I0.at<float>(y, x) = values[x % 7];
      I1.at<float>(y, x) = values[(x + 7 - 3) % 7];
    }
}

TEST(PixFlowSteps, SeedSearchKeepsTheFirstOfEqualOffsets) {
  const Search of = standard();
  cv::Mat I0, I1;
  stripes(I0, I1);
  cv::Mat flow = cv::Mat::zeros(I0.size(), CV_32FC2);
  of.adjustInitialFlow(I0, I1, ones(12, 21), ones(12, 21), flow, OpticalFlowInterface::DIRECTION_RIGHT);
  // Rows are searched from dy = -1: where that row exists it wins the tie.
  for (int y = 0; y < 12; ++y)
    for (int x = 2; x < 15; ++x)
      ASSERT_EQ(flow.at<cv::Point2f>(y, x), cv::Point2f(3, y == 0 ? 0 : -1)) << x << "," << y;
}

TEST(PixFlowSteps, SeedSearchNeedsAFifthLessThanZeroDisplacement) {
  // I0 uniform; I1 deviates by +p in column 2 (inside the patch of pixel (4, 4) at zero
  // displacement only), by +q in column 7 (inside it one pixel right) and by -(p + q) in
  // column 8, so that the brightness ratio stays 1. Zero displacement costs 0.8 * 5p / 25, one
  // pixel right 1.2 * 5q / 25: it wins only for q < p / 1.5.
  const Search of = standard();
  const cv::Mat a = ones(9, 9);
  const cv::Mat I0(9, 9, CV_32FC1, cv::Scalar(0.5f));
  const float p = 0.125f;
  for (const float q : {0.0625f, 0.09375f}) {
    cv::Mat I1(9, 9, CV_32FC1, cv::Scalar(0.5f));
    I1.col(2).setTo(0.5f + p);
    I1.col(7).setTo(0.5f + q);
    I1.col(8).setTo(0.5f - p - q);
    ASSERT_EQ(of.computeIntensityRatio(I0, a, I1, a), 1.0f);
    cv::Mat flow = cv::Mat::zeros(I0.size(), CV_32FC2);
    of.adjustInitialFlow(I0, I1, a, a, flow, OpticalFlowInterface::DIRECTION_RIGHT);
    EXPECT_EQ(flow.at<cv::Point2f>(4, 4), q < p / 1.5f ? cv::Point2f(1, 0) : cv::Point2f(0, 0))
        << q;
  }

  // Pixels with alpha 0.9 or less keep zero flow.
  cv::Mat a0 = ones(12, 21);
  a0.col(6).setTo(0.9f);
  cv::Mat S0, S1;
  stripes(S0, S1);
  cv::Mat f2 = cv::Mat::zeros(S0.size(), CV_32FC2);
  of.adjustInitialFlow(S0, S1, a0, ones(12, 21), f2, OpticalFlowInterface::DIRECTION_RIGHT);
  EXPECT_EQ(f2.at<cv::Point2f>(5, 6), cv::Point2f(0, 0));
  EXPECT_EQ(f2.at<cv::Point2f>(5, 7).x, 3.0f);
}

TEST(PixFlowSteps, BilinearSampleClampsAndStaysInside) {
  // Exactly allocated, so that a read past the last pixel is caught by the address checker.
  cv::Mat image(3, 4, CV_32FC1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image.at<float>(y, x) = 10.f * y + x;
  struct Case {
    float x, y, value;
  };
  for (const Case& c : {Case{1.5f, 0.5f, 6.5f}, Case{0.25f, 1.75f, 17.75f}, Case{3, 2, 23},
                        Case{3.5f, 2.5f, 23}, Case{3, 1.5f, 18}, Case{2.5f, 2, 22.5f},
                        Case{-4, -1, 0}, Case{9, -3, 3}, Case{-1, 7, 20}, Case{NAN, 1, 10}}) {
    EXPECT_FLOAT_EQ(Search::getPixBilinear32FExtend(image, c.x, c.y), c.value) << c.x << "," << c.y;
  }
}

TEST(PixFlowSteps, ErrorOfAFlatLevelIsTheRegularisation) {
  // Equal gradients everywhere: only the distance to the blurred flow and |u|, |v| count, both
  // over the level's width.
  const Search of = standard();
  const cv::Mat gx(8, 40, CV_32FC1, cv::Scalar(0.1f)), gy(8, 40, CV_32FC1, cv::Scalar(-0.2f));
  // The intensities and alphas do not enter the error: any images do.
  const cv::Mat any(8, 40, CV_32FC1, cv::Scalar(0.7f)), none;
  const cv::Mat blurred(8, 40, CV_32FC2, cv::Scalar(1, 0));
  cv::Mat flow(8, 40, CV_32FC2, cv::Scalar(4, -4));
  const float err =
      of.errorFunction(any, none, none, any, gx, gy, gx, gy, 3, 3, flow, blurred, cv::Point2f(4, -4));
  EXPECT_FLOAT_EQ(err, 0.001f * 5 + 0.01f * 4 / 40 + 0.01f * 4 / 40);
  // Its gradient points away from zero flow and towards the blurred flow.
  const cv::Point2f grad = of.errorGradient(any, none, none, any, gx, gy, gx, gy, 3, 3, flow, blurred, err);
  EXPECT_NEAR(grad.x, 0.001 * 0.6 + 0.01 / 40, 2e-4);
  EXPECT_NEAR(grad.y, 0.001 * -0.8 - 0.01 / 40, 2e-4);
  // A gradient mismatch of (0.3, 0.4) at the matched position adds 0.5.
  cv::Mat g1x = gx.clone(), g1y = gy.clone();
  g1x.at<float>(1, 7) += 0.3f;
  g1y.at<float>(1, 7) += 0.4f;
  EXPECT_NEAR(of.errorFunction(any, any, any, any, gx, gy, g1x, g1y, 3, 5, flow, blurred, cv::Point2f(4, -4)),
              err + 0.5f, 1e-6);
  // A candidate is adopted only with a strictly lower error.
  float currErr = err;
  of.proposeFlowUpdate(any, any, any, any, gx, gy, gx, gy, flow, blurred, currErr, 3, 3, cv::Point2f(4, -4));
  EXPECT_EQ(currErr, err);
  of.proposeFlowUpdate(any, any, any, any, gx, gy, g1x, g1y, flow, blurred, currErr, 3, 5, cv::Point2f(4, -4));
  EXPECT_EQ(currErr, err);
  EXPECT_EQ(flow.at<cv::Point2f>(5, 3), cv::Point2f(4, -4));
  of.proposeFlowUpdate(any, any, any, any, gx, gy, gx, gy, flow, blurred, currErr, 3, 3, cv::Point2f(1, 0));
  EXPECT_FLOAT_EQ(currErr, 0.01f * 1 / 40);
  EXPECT_EQ(flow.at<cv::Point2f>(3, 3), cv::Point2f(1, 0));
}

TEST(PixFlowSteps, OnlyPixelsOpaqueInBothImagesAreSwept) {
  // A level whose true shift is 1.5 pixels, entered with constant flow (0.5, 0): where nothing
  // is swept the flow stays constant through the median filters and the diffusion.
  const Search of = standard();
  cv::Mat g0, g1;
  flowtest::shiftedPair(40, 32, 1.5f, 0.0f, g0, g1);
  cv::Mat I0, I1;
  g0.convertTo(I0, CV_32F, 1.0 / 255);
  g1.convertTo(I1, CV_32F, 1.0 / 255);
  struct Case {
    float alpha0, alpha1;
    bool swept;
  };
  for (const Case& c : {Case{0.9f, 1.0f, false}, Case{1.0f, 0.9f, false},
                        Case{0.9001f, 0.9001f, true}, Case{1.0f, 1.0f, true}}) {
    const cv::Mat a0(I0.size(), CV_32FC1, cv::Scalar(c.alpha0));
    const cv::Mat a1(I0.size(), CV_32FC1, cv::Scalar(c.alpha1));
    cv::Mat flow(I0.size(), CV_32FC2, cv::Scalar(0.5f, 0.0f));
    of.patchMatchPropagationAndSearch(I0, I1, a0, a1, flow, OpticalFlowInterface::DIRECTION_RIGHT);
    const cv::Scalar m = cv::mean(flow(cv::Rect(8, 8, 24, 16)));
    if (c.swept)
      EXPECT_GT(m[0], 1.0) << c.alpha0 << " " << c.alpha1;
    else
      EXPECT_NEAR(cv::norm(flow - cv::Scalar(0.5f, 0.0f), cv::NORM_INF), 0.0, 1e-5)
          << c.alpha0 << " " << c.alpha1;
  }
}

TEST(PixFlowSteps, TransparentPixelsTakeTheBlurredFlow) {
  const Search of = standard();
  cv::Mat flow(20, 20, CV_32FC2, cv::Scalar(0, 0));
  flow(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(2, -2));
  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, cv::Size(15, 15), 8, 8);
  cv::Mat a0 = ones(20, 20), a1 = ones(20, 20);
  a0.at<float>(5, 9) = 0.0f;   // transparent in I0
  a1.at<float>(5, 10) = 0.0f;  // transparent in I1
  a0.at<float>(6, 9) = 0.5f;   // half in both: d = 0.75
  a1.at<float>(6, 9) = 0.5f;
  const cv::Mat before = flow.clone();
  of.lowAlphaFlowDiffusion(a0, a1, flow);
  EXPECT_EQ(flow.at<cv::Point2f>(5, 9), blurred.at<cv::Point2f>(5, 9));
  EXPECT_EQ(flow.at<cv::Point2f>(5, 10), blurred.at<cv::Point2f>(5, 10));
  const cv::Point2f mix = 0.75f * blurred.at<cv::Point2f>(6, 9) + 0.25f * before.at<cv::Point2f>(6, 9);
  EXPECT_NEAR(flow.at<cv::Point2f>(6, 9).x, mix.x, 1e-6);
  EXPECT_NEAR(flow.at<cv::Point2f>(6, 9).y, mix.y, 1e-6);
  EXPECT_EQ(flow.at<cv::Point2f>(7, 9), before.at<cv::Point2f>(7, 9));  // opaque: unchanged
}

TEST(PixFlowSteps, MotionDecidesHowMuchOfTheNewFlowIsKept) {
  const Search of = standard();
  struct Case {
    float motion, keep;
  };
  const Case cases[] = {{0, 0.3f}, {0.02f, 0.3f}, {0.03f, 0.3f}, {0.05f, 0.5f},
                        {0.1f, 1},  {0.5f, 1},     {2, 1}};
  const int n = static_cast<int>(std::size(cases));
  cv::Mat motion(1, n, CV_32FC1), flow(1, n, CV_32FC2, cv::Scalar(10, -10));
  const cv::Mat prev(1, n, CV_32FC2, cv::Scalar(0, 20));
  for (int i = 0; i < n; ++i) motion.at<float>(0, i) = cases[i].motion;
  of.adjustFlowTowardPrevious(prev, motion, flow);
  for (int i = 0; i < n; ++i) {
    const float w = cases[i].keep;
    EXPECT_NEAR(flow.at<cv::Point2f>(0, i).x, 10 * w, 1e-5) << cases[i].motion;
    EXPECT_NEAR(flow.at<cv::Point2f>(0, i).y, -10 * w + 20 * (1 - w), 1e-5) << cases[i].motion;
  }
}

}  // namespace
