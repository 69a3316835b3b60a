// The GPU pyramid patch-match flow: known motions recovered, the pyramid's sizes, the search
// boxes, both sweep modes, and the role of the incoming flow with and without a motion mask.

#include <opencv2/imgproc.hpp>

#include <thread>

#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "FlowTestUtil.h"

namespace orv {
namespace {

using GpuOptFlow = cuda_opticalflow::OptFlow;
using optflow_cuda_test::down;
using optflow_cuda_test::maxAbsDiff;
using optflow_cuda_test::randomImage;
using optflow_cuda_test::up;

// A smooth random texture and the same texture moved by (dx, dy) (content at (x, y) of the
// first appears at (x + dx, y + dy) of the second).
struct Pair {
  cv::Mat I0, I1;
  Pair(cv::Size size, int dx, int dy) {
    cv::Mat big = randomImage(size.height / 4 + 2, size.width / 4 + 2, CV_8UC1, 21);
    cv::resize(big, big, cv::Size(size.width + 16, size.height + 16), 0, 0, cv::INTER_CUBIC);
    I0 = big(cv::Rect(8, 8, size.width, size.height)).clone();
    I1 = big(cv::Rect(8 - dx, 8 - dy, size.width, size.height)).clone();
  }
};

// Mean distance of the flow from (dx, dy) away from the borders.
double meanError(const cv::Mat& flow, float dx, float dy, int margin) {
  const cv::Rect inner(margin, margin, flow.cols - 2 * margin, flow.rows - 2 * margin);
  double sum = 0;
  for (int y = inner.y; y < inner.br().y; ++y)
    for (int x = inner.x; x < inner.br().x; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
      sum += std::hypot(f[0] - dx, f[1] - dy);
    }
  return sum / inner.area();
}

TEST(CudaOptFlow, RecoversAHorizontalShiftInBothSweepModes) {
  const Pair p(cv::Size(96, 64), 6, 0);
  for (const int flag : {0, 1}) {
    GpuOptFlow of;
    of.setSweepFlag(flag);
    gpu::GpuMat flow;
    of.calc(up(p.I0), up(p.I1), flow, gpu::GpuMat());
    ASSERT_EQ(flow.size(), p.I0.size());
    ASSERT_EQ(flow.type(), CV_32FC2);
    EXPECT_LT(meanError(down(flow), 6, 0, 12), 0.25) << flag;
  }
}

TEST(CudaOptFlow, AnyNonZeroSweepFlagSelectsTheParallelPair) {
  const Pair p(cv::Size(64, 56), 3, 0);
  cv::Mat results[3];
  const int flags[] = {0, 1, -7};
  for (int i = 0; i < 3; ++i) {
    GpuOptFlow of;
    of.setSweepFlag(flags[i]);
    gpu::GpuMat flow;
    of.calc(up(p.I0), up(p.I1), flow, gpu::GpuMat());
    results[i] = down(flow);
  }
  EXPECT_EQ(maxAbsDiff(results[1], results[2]), 0);
  EXPECT_GT(maxAbsDiff(results[0], results[1]), 0);
}

TEST(CudaOptFlow, RecoversAVerticalShiftAndOddSizes) {
  const Pair p(cv::Size(81, 67), 0, -4);
  GpuOptFlow of;
  gpu::GpuMat flow;
  of.calc(up(p.I0), up(p.I1), flow, gpu::GpuMat());
  ASSERT_EQ(flow.size(), p.I0.size());
  EXPECT_LT(meanError(down(flow), 0, -4, 12), 0.25);
}

TEST(CudaOptFlow, PyramidShrinksBy087UntilASideWouldBe24OrLess) {
  GpuOptFlow of;
  struct Case {
    cv::Size size;
    std::vector<cv::Size> levels;
  };
  const Case cases[] = {{{28, 28}, {{28, 28}}},                        // next 24 by 24: one level
                        {{40, 30}, {{40, 30}, {35, 26}}},              // then 30 by 23
                        {{60, 45}, {{60, 45}, {52, 39}, {45, 34}, {39, 30}, {34, 26}}}};
  for (const Case& c : cases) {
    const std::vector<gpu::GpuMat> pyramid = of.buildPyramid(gpu::GpuMat(c.size, CV_32FC1, cv::Scalar::all(0.5)));
    ASSERT_EQ(pyramid.size(), c.levels.size()) << c.size;
    for (size_t i = 0; i < pyramid.size(); ++i) EXPECT_EQ(pyramid[i].size(), c.levels[i]) << c.size << " " << i;
  }
  // Level 0 is the image itself.
  const gpu::GpuMat image(40, 30, CV_32FC1, cv::Scalar::all(0.5));
  EXPECT_EQ(of.buildPyramid(image)[0].data, image.data);
}

TEST(CudaOptFlow, SearchBoxesOfTheHints) {
  GpuOptFlow of;
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_NONE), cv::Rect(0, 0, 0, 0));
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_RIGHT), cv::Rect(0, -1, 6, 3));
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_DOWN), cv::Rect(-1, 0, 3, 6));
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_LEFT), cv::Rect(-5, -1, 6, 3));
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_UP), cv::Rect(-1, -5, 3, 6));
  EXPECT_EQ(of.computeSearchBox(GpuOptFlow::DIRECTION_ANY), cv::Rect(-5, -5, 10, 10));
  EXPECT_EQ(of.computeSearchBox(static_cast<GpuOptFlow::DirectionHint>(9)), cv::Rect(0, 0, 0, 0));
}

TEST(CudaOptFlow, SingleLevelWithoutSearchStartsFromZero) {
  // 56 by 56 works at 28 by 28: one level. Without a search the sweeps alone move the flow, so
  // a shift of 6 pixels (3 at the working size) is not found as well as with the search.
  const Pair p(cv::Size(56, 56), 6, 0);
  GpuOptFlow any, none;
  none.setDirectionHint(GpuOptFlow::DIRECTION_NONE);
  gpu::GpuMat fa, fn;
  any.calc(up(p.I0), up(p.I1), fa, gpu::GpuMat());
  none.calc(up(p.I0), up(p.I1), fn, gpu::GpuMat());
  EXPECT_LT(meanError(down(fa), 6, 0, 10), 0.25);
  EXPECT_GT(meanError(down(fn), 6, 0, 10), meanError(down(fa), 6, 0, 10));
}

TEST(CudaOptFlow, TheDefaultHintSearchesUpAndDown) {
  // One level (56 by 56 works at 28 by 28). Vertical flow costs ten times as much as horizontal
  // flow, so the sweeps alone do not find a vertical shift of 6 pixels (3 at the working size):
  // only an initial search that reaches it does. Without a hint the search reaches both.
  for (const int dy : {6, -6}) {
    SCOPED_TRACE(testing::Message() << "shift " << dy);
    const Pair p(cv::Size(56, 56), 0, dy);
    GpuOptFlow byDefault, any;
    any.setDirectionHint(GpuOptFlow::DIRECTION_ANY);
    gpu::GpuMat fd, fa;
    byDefault.calc(up(p.I0), up(p.I1), fd, gpu::GpuMat());
    any.calc(up(p.I0), up(p.I1), fa, gpu::GpuMat());
    EXPECT_EQ(maxAbsDiff(down(fd), down(fa)), 0);
    EXPECT_LT(meanError(down(fd), 0, dy, 10), 0.15);
  }
}

TEST(CudaOptFlow, TheFlowPriorIsTheFlowsFifteenTapGaussianOfSigma8) {
  // Flat images: the data term is zero for every flow, so a pixel's error is the distance of its
  // flow from the prior (weighted 0.001) plus the penalty on horizontal flow (0.05 / width). A
  // flow of 20 left of column 36 and 0 right of it: the zero flow spreads leftwards over the
  // columns whose prior lies closer to 0 than to 20 by more than that penalty, a band whose
  // width follows the prior's shape: 5 columns for the 15-tap Gaussian of sigma 8, 2 for one of
  // sigma 2.
  const cv::Size size(72, 24);
  const int edge = 36;
  const float v = 20.f;
  cv::Mat start(size, CV_32FC2, cv::Scalar(0, 0));
  start.colRange(0, edge).setTo(cv::Scalar(v, 0));
  const auto bandOfPrior = [&](double sigma) {
    cv::Mat prior;
    cv::GaussianBlur(start, prior, cv::Size(15, 15), sigma, sigma, cv::BORDER_REFLECT_101);
    int band = 0;
    for (int x = edge - 1; x >= 0; --x, ++band) {
      const float b = prior.at<cv::Vec2f>(0, x)[0];
      if (!(0.001f * std::abs(b) < 0.001f * std::abs(b - v) + 0.05f * v / size.width)) break;
    }
    return band;
  };
  const int expected = bandOfPrior(8);
  ASSERT_EQ(expected, 5);
  ASSERT_EQ(bandOfPrior(2), 2);

  for (const int flag : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "sweep flag " << flag);
    GpuOptFlow of;
    of.setSweepFlag(flag);
    gpu::GpuMat I0(size, CV_32FC1, cv::Scalar::all(0.5)), I1(size, CV_32FC1, cv::Scalar::all(0.5));
    gpu::GpuMat flow = up(start);
    of.patchMatchXY(I0, I1, flow, gpu::GpuMat());
    const cv::Mat got = down(flow);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const cv::Vec2f f = got.at<cv::Vec2f>(y, x);
        const float want = x < edge - expected ? v : 0.f;
        ASSERT_NEAR(f[0], want, 0.1f) << x << "," << y;
        ASSERT_NEAR(f[1], 0.f, 0.1f) << x << "," << y;
      }
  }
}

TEST(CudaOptFlow, WithoutAMaskTheIncomingFlowDoesNotMatter) {
  const Pair p(cv::Size(64, 48), 3, 1);
  GpuOptFlow of;
  gpu::GpuMat empty, filled(up(randomImage(48, 64, CV_32FC2, 5, -9, 9))), bytes(48, 64, CV_8UC1);
  of.calc(up(p.I0), up(p.I1), empty, gpu::GpuMat());
  of.calc(up(p.I0), up(p.I1), filled, gpu::GpuMat());
  of.calc(up(p.I0), up(p.I1), bytes, gpu::GpuMat());  // another type is replaced, not written over
  EXPECT_EQ(maxAbsDiff(down(empty), down(filled)), 0);
  EXPECT_EQ(maxAbsDiff(down(empty), down(bytes)), 0);
}

TEST(CudaOptFlow, StillPixelsKeepNinetyPercentOfThePreviousFlow) {
  // 96 by 72 works at 48 by 36 over four pyramid levels, each pulled towards the previous flow.
  const cv::Size size(96, 72);
  const Pair p(size, 4, 0);
  for (const int flag : {0, 1}) {
    GpuOptFlow of;
    of.setSweepFlag(flag);
    // Previous flow: the true motion. With nothing moving the result stays close to it.
    const cv::Mat previous(size, CV_32FC2, cv::Scalar(4, 0));
    gpu::GpuMat flow = up(previous);
    const gpu::GpuMat still(size, CV_8UC1, cv::Scalar::all(0));
    of.calc(up(p.I0), up(p.I1), flow, still);
    EXPECT_LT(meanError(down(flow), 4, 0, 0), 0.1) << flag;

    // A previous flow far from the truth: a still pixel ends at 0.9 of it plus 0.1 of a flow
    // that was itself pulled towards it at every level, so between the previous flow and
    // 0.9 of it plus 0.1 of the truth; a moving pixel finds the truth.
    const cv::Mat wrong(size, CV_32FC2, cv::Scalar(-10, 5));
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, size.width / 2, size.height)).setTo(255);
    gpu::GpuMat mixed = up(wrong);
    of.calc(up(p.I0), up(p.I1), mixed, up(mask));
    const cv::Mat got = down(mixed);
    for (int y = 8; y < size.height - 8; y += 8) {
      const cv::Vec2f stillPixel = got.at<cv::Vec2f>(y, size.width - 10);
      EXPECT_GE(stillPixel[0], -10.f - 0.2f) << y << " " << flag;
      EXPECT_LE(stillPixel[0], 0.9f * -10.f + 0.1f * 4.f + 0.2f) << y << " " << flag;
      EXPECT_GE(stillPixel[1], 0.9f * 5.f - 0.2f) << y << " " << flag;
      EXPECT_LE(stillPixel[1], 5.f + 0.2f) << y << " " << flag;
      const cv::Vec2f movingPixel = got.at<cv::Vec2f>(y, 16);
      EXPECT_NEAR(movingPixel[0], 4.f, 0.5f) << y << " " << flag;
      EXPECT_NEAR(movingPixel[1], 0.f, 0.5f) << y << " " << flag;
    }
  }
}

TEST(CudaOptFlow, TwoDirectionsOnTwoThreadsGiveTheSerialResults) {
  // As the seamless blender's pair workers do: each thread its own object and images.
  const Pair p(cv::Size(72, 56), 5, 1);
  gpu::GpuMat serialLR, serialRL;
  GpuOptFlow().calc(up(p.I0), up(p.I1), serialLR, gpu::GpuMat());
  GpuOptFlow().calc(up(p.I1), up(p.I0), serialRL, gpu::GpuMat());
  const gpu::GpuMat a0 = up(p.I0), a1 = up(p.I1), b0 = up(p.I1), b1 = up(p.I0);
  gpu::GpuMat lr, rl;
  std::thread t1([&] { GpuOptFlow().calc(a0, a1, lr, gpu::GpuMat()); });
  std::thread t2([&] { GpuOptFlow().calc(b0, b1, rl, gpu::GpuMat()); });
  t1.join();
  t2.join();
  EXPECT_EQ(maxAbsDiff(down(lr), down(serialLR)), 0);
  EXPECT_EQ(maxAbsDiff(down(rl), down(serialRL)), 0);
}

}  // namespace
}  // namespace orv
