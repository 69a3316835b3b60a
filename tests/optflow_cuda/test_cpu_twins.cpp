// GPU flow pieces against their CPU twins: the lens-pair driver's motion masks, the
// patch-match flow's initial search and motion-weighted update, and the whole flow on known
// shifts.

#include <opencv2/imgproc.hpp>

#include "Cuda/OpticalFlow/CudaOptFlow.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "FlowTestUtil.h"
#include "kernels.h"
#include "OpticalFlow/OptFlow.h"
#include "OpticalFlow/OpticalFlow.h"

namespace orv {
namespace {

using optflow_cuda_test::down;
using optflow_cuda_test::maxAbsDiff;
using optflow_cuda_test::randomImage;
using optflow_cuda_test::up;

// Grey strips of a pair and their references: noise everywhere, a moving block in each.
struct Frames {
  // Reference strips plus current strips that differ from them in three ways: left gains noise and
  // a brighter block, and right is darkened by 30.
  cv::Mat left, right, prevLeft, prevRight;
  explicit Frames(cv::Size size) {
    prevLeft = randomImage(size.height, size.width, CV_8UC1, 1);
    prevRight = randomImage(size.height, size.width, CV_8UC1, 2);
    // 8-bit arithmetic saturates, so sums clip at 255 and the subtraction below clips at 0.
    left = prevLeft + randomImage(size.height, size.width, CV_8UC1, 3, 0, 14);
    right = prevRight.clone();
    cv::subtract(right, 30, right);
    left(cv::Rect(size.width / 2, size.height / 3, size.width / 3, size.height / 3)) += 50;
  }
};

TEST(CudaFlowTwins, MotionMasksEqualTheLensPairDriversMasks) {
  // The 17 by 90 case gives an odd width and a strip taller than it is wide.
  for (const cv::Size size : {cv::Size(60, 44), cv::Size(17, 90)}) {
    const Frames f(size);
    OpticalFlow driver;
    for (const float ratio : {0.2f, 0.6f}) {
      // The ratio and the driver's motionThreshold are passed unchanged to the GPU call, so both
      // sides use the same parameters.
      driver.motionRatio = ratio;
      cv::Mat pl = f.prevLeft.clone(), pr = f.prevRight.clone(), cpu;
      driver.calcMotion(f.left, f.right, pl, pr, cpu);
      gpu::GpuMat gpuMask;
      cuda_optflow::calcMotion(up(f.left), up(f.right), up(f.prevLeft), up(f.prevRight), gpuMask,
                               driver.motionThreshold, ratio);
      EXPECT_EQ(cv::countNonZero(down(gpuMask) != cpu), 0) << size << " " << ratio;
      // Checks that some pixel is marked 255, so the equality above is not satisfied by two empty
      // masks.
      EXPECT_GT(cv::countNonZero(cpu == 255), 0);
    }
    cv::Mat cpuLeft, cpuRight;
    // This overload returns separate left and right masks; the GPU call is given a threshold of 10
    // and a ratio of 0.2 explicitly.
    OpticalFlow::calcMotion(f.left, f.right, f.prevLeft, f.prevRight, cpuLeft, cpuRight);
    gpu::GpuMat gl, gr;
    cuda_optflow::calcMotionLeftRight(up(f.left), up(f.right), up(f.prevLeft), up(f.prevRight), gl, gr, 10, 0.2f);
    EXPECT_EQ(cv::countNonZero(down(gl) != cpuLeft), 0) << size;
    EXPECT_EQ(cv::countNonZero(down(gr) != cpuRight), 0) << size;
  }
}

TEST(CudaFlowTwins, UpdateFlowWithMotionEqualsTheCpuFlowsUpdate) {
  const cv::Mat flow = randomImage(13, 21, CV_32FC2, 4, -5, 5), pre = randomImage(13, 21, CV_32FC2, 5, -5, 5);
  cv::Mat motion = randomImage(13, 21, CV_8UC1, 6);
  // Zeroing values below 128 mixes still pixels (0) with pixels of varying nonzero motion.
  motion.setTo(0, motion < 128);
  cv::Mat cpu = flow.clone();
  OptFlow().updateFlowWithMotion(cpu, pre, motion);
  gpu::GpuMat g = up(flow);
  cuda_optflow::updateFlowWithMotion(up(motion), g, up(pre));
  EXPECT_LE(maxAbsDiff(down(g), cpu), 1e-6);
}

// Noise in [0, 1) smoothed by a 5 by 5 Gaussian with sigma 1.
cv::Mat smoothFloatImage(cv::Size size, uint64 seed) {
  cv::Mat m = randomImage(size.height, size.width, CV_32FC1, seed, 0, 1);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.0);
  return m;
}

TEST(CudaFlowTwins, InitialSearchEqualsTheCpuFlowsSearch) {
  const cv::Size size(30, 26);
  const cv::Mat I0 = smoothFloatImage(size, 7);
  cv::Mat I1;
  // The forward matrix [1 0 -2; 0 1 1] moves the content by (-2, 1), which is within reach of both
  // the ANY and LEFT boxes.
  cv::warpAffine(I0, I1, cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, -2, 0, 1, 1)), size, cv::INTER_LINEAR,
                 cv::BORDER_REFLECT_101);
  // The gain of 0.8 and offset of 0.05 change brightness, so the search's intensity-ratio
  // compensation takes part.
  I1 = I1 * 0.8 + 0.05;
  const OptFlow::DirectionHint hints[] = {OptFlow::DIRECTION_ANY, OptFlow::DIRECTION_LEFT, OptFlow::DIRECTION_NONE};
  for (const OptFlow::DirectionHint hint : hints) {
    OptFlow cpuFlow;
    cv::Mat cpu(size, CV_32FC2, cv::Scalar::all(0));
    cpuFlow.adjustInitialFlow(I0, I1, cpu, cv::Mat(), hint);
    gpu::GpuMat g(size, CV_32FC2, cv::Scalar::all(0)), g1 = up(I1);
    cuda_opticalflow::OptFlow gpuFlow;
    // The GPU class computes its box for the same hint, cast across the two enums, and that box
    // must equal the CPU's before it drives the GPU search.
    const cv::Rect box = gpuFlow.computeSearchBox(static_cast<cuda_opticalflow::OptFlow::DirectionHint>(hint));
    EXPECT_EQ(box, cpuFlow.computeSearchBox(hint));
    cuda_optflow::adjustInitialFlow(up(I0), g1, g, gpu::GpuMat(), box);
    // The intensity ratios come from differently ordered sums, yet the same offsets win.
    const cv::Mat got = down(g);
    EXPECT_EQ(maxAbsDiff(got, cpu), 0) << hint;
  }
}

// A smooth 8-bit texture and the same texture moved by (dx, dy).
void shiftedPair(cv::Size size, int dx, int dy, cv::Mat& I0, cv::Mat& I1) {
  // Noise at a quarter of the size, plus 2, is upscaled with cubic interpolation to the size plus
  // 16, leaving an 8-pixel margin on each side.
  cv::Mat big = randomImage(size.height / 4 + 2, size.width / 4 + 2, CV_8UC1, 21);
  cv::resize(big, big, cv::Size(size.width + 16, size.height + 16), 0, 0, cv::INTER_CUBIC);
  I0 = big(cv::Rect(8, 8, size.width, size.height)).clone();
  // Cropping at (8 - dx, 8 - dy) makes I1(x, y) equal I0(x - dx, y - dy). With dx = 6 the crop
  // starts at column 2, and shifts up to 8 stay inside big.
  I1 = big(cv::Rect(8 - dx, 8 - dy, size.width, size.height)).clone();
}

// Mean endpoint distance between two flow fields over the area inside `margin` pixels from each
// edge; a margin of 0 uses the whole field.
double meanDistance(const cv::Mat& a, const cv::Mat& b, int margin) {
  const cv::Rect inner(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
  cv::Mat d = a(inner) - b(inner);
  std::vector<cv::Mat> c;
  cv::split(d, c);
  cv::Mat mag;
  cv::magnitude(c[0], c[1], mag);
  return cv::mean(mag)[0];
}

TEST(CudaFlowTwins, GpuFlowAgreesWithTheCpuFlowOnKnownShifts) {
  struct Case {
    cv::Size size;
    int dx, dy;
  };
  const Case cases[] = {{{96, 64}, 6, 0}, {{80, 72}, -4, 2}};
  for (const Case& c : cases) {
    cv::Mat I0, I1;
    shiftedPair(c.size, c.dx, c.dy, I0, I1);
    cv::Mat cpu;
    OptFlow().calc(I0, I1, cpu, cv::Mat());
    gpu::GpuMat g;
    cuda_opticalflow::OptFlow().calc(up(I0), up(I1), g, gpu::GpuMat());
    const cv::Mat truth(c.size, CV_32FC2, cv::Scalar(c.dx, c.dy));
    const cv::Mat gpuFlow = down(g);
    // The CPU and GPU flows are each checked against the truth and then against each other.
    EXPECT_LT(meanDistance(cpu, truth, 12), 0.25) << c.size;
    EXPECT_LT(meanDistance(gpuFlow, truth, 12), 0.25) << c.size;
    EXPECT_LT(meanDistance(gpuFlow, cpu, 12), 0.25) << c.size;
  }
}

TEST(CudaFlowTwins, GpuFlowAgreesWithTheCpuFlowUnderAMotionMask) {
  // Left half moving, right half still, previous flow (-6, 3) where the truth is (5, 0).
  const cv::Size size(96, 72);
  cv::Mat I0, I1;
  shiftedPair(size, 5, 0, I0, I1);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  // A mask of 255 marks the left half as moving; the right half stays 0.
  mask(cv::Rect(0, 0, size.width / 2, size.height)).setTo(255);
  const cv::Mat previous(size, CV_32FC2, cv::Scalar(-6, 3));
  cv::Mat cpu = previous.clone();
  OptFlow().calc(I0, I1, cpu, mask);
  const cv::Rect moving(8, 8, size.width / 2 - 16, size.height - 16);
  const cv::Rect still(size.width / 2 + 8, 8, size.width / 2 - 16, size.height - 16);
  const cv::Mat truth(size, CV_32FC2, cv::Scalar(5, 0));
  EXPECT_LT(meanDistance(cpu(moving), truth(moving), 0), 0.3);
  // The four directional sweeps per level (flag 0) and the jump-flooding parallel pair (flag 1)
  // both carry the flow along whole rows as the CPU raster does.
  for (const int flag : {0, 1}) {
    gpu::GpuMat g = up(previous);
    cuda_opticalflow::OptFlow gpuFlow;
    // Flag 0 selects the four directional sweeps per level and flag 1 the jump-flooding pair.
    gpuFlow.setSweepFlag(flag);
    gpuFlow.calc(up(I0), up(I1), g, up(mask));
    const cv::Mat gpuFlowField = down(g);
    EXPECT_LT(meanDistance(gpuFlowField(moving), truth(moving), 0), 0.3) << flag;
    // The truth reaches the still half along the rows; there it keeps 10 % of it.
    EXPECT_LT(meanDistance(gpuFlowField(still), cpu(still), 0), 0.1) << flag;
    // Still pixels blend 0.9 of the previous flow with 0.1 of the found flow: 0.9·(-6, 3) +
    // 0.1·(5, 0) = (-4.9, 2.7).
    const cv::Mat kept = previous * 0.9 + truth * 0.1;
    EXPECT_LT(meanDistance(gpuFlowField(still), kept(still), 0), 0.1) << flag;
  }
}

TEST(CudaFlowTwins, UcharSamplerEqualsTheCpuFlowsSampler) {
  // Whole and fractional positions, the last row and column, and positions beyond every edge.
  const cv::Mat img = randomImage(13, 17, CV_8UC1, 31);
  cv::Mat imgFloat;
  img.convertTo(imgFloat, CV_32F);
  cv::Mat coords = randomImage(9, 11, CV_32FC2, 32, -3, 20);
  // The image is 17 wide and 13 high, so (16, 12) is its last pixel. The other fixed points are
  // fractional on the last row and column, or lie beyond the left and bottom edges.
  const cv::Vec2f fixed[] = {{0, 0}, {16, 12}, {15.5f, 12}, {16, 11.25f}, {-0.5f, 6}, {7.75f, 30}, {3, 4}};
  for (int i = 0; i < 7; ++i) coords.at<cv::Vec2f>(0, i) = fixed[i];
  gpu::GpuMat out;
  optflow_cuda_test::sampleUchar(up(img), up(coords), out);
  const cv::Mat got = down(out);
  OptFlow cpu;
  for (int y = 0; y < coords.rows; ++y)
    for (int x = 0; x < coords.cols; ++x) {
      const cv::Vec2f c = coords.at<cv::Vec2f>(y, x);
      float expected;
      cpu.slerpFloat(imgFloat, c[0], c[1], expected);
      // Exact equality: the 8-bit GPU sampler must reproduce the CPU float sampler bit for bit.
      EXPECT_EQ(got.at<float>(y, x), expected) << c;
    }
  // The whole position (3, 4) returns the pixel at row 4, column 3 unchanged.
  EXPECT_EQ(got.at<float>(0, 6), img.at<uchar>(4, 3));
}

TEST(CudaFlowTwins, FourViewErrorAndGradientEqualTheCpuFlowsWithoutItsIntensityTerm) {
  // The CPU error over zero intensity images is the gradient-only error of the four views.
  const cv::Size size(23, 17);
  const cv::Mat I0x = randomImage(size.height, size.width, CV_32FC1, 41, -0.3, 0.3);
  const cv::Mat I0y = randomImage(size.height, size.width, CV_32FC1, 42, -0.3, 0.3);
  cv::Mat I1x, I1y;
  cv::GaussianBlur(I0x, I1x, cv::Size(3, 3), 0.8);
  cv::GaussianBlur(I0y, I1y, cv::Size(3, 3), 0.8);
  const cv::Mat flow = randomImage(size.height, size.width, CV_32FC2, 43, -4, 4);
  const cv::Mat blurred = randomImage(size.height, size.width, CV_32FC2, 44, -4, 4);
  gpu::GpuMat err, grad;
  optflow_cuda_test::gradientError(up(I0x), up(I0y), up(I1x), up(I1y), up(flow), up(blurred), err, grad);
  const cv::Mat gotErr = down(err), gotGrad = down(grad);
  // Zero intensity images remove the CPU error's intensity term, which leaves only the four
  // gradient views.
  const cv::Mat zero(size, CV_32FC1, cv::Scalar(0));
  OptFlow cpu;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const float e = cpu.errorFunction(zero, zero, I0x, I0y, I1x, I1y, x, y, blurred.at<cv::Point2f>(y, x),
                                        flow.at<cv::Point2f>(y, x));
      // The gradient takes the error e just computed for the same pixel, as the GPU pass does.
      const cv::Point2f g = cpu.errorGradient(zero, zero, I0x, I0y, I1x, I1y, x, y, flow, blurred, e);
      EXPECT_NEAR(gotErr.at<float>(y, x), e, 1e-6) << x << " " << y;
      EXPECT_NEAR(gotGrad.at<cv::Vec2f>(y, x)[0], g.x, 1e-3) << x << " " << y;
      EXPECT_NEAR(gotGrad.at<cv::Vec2f>(y, x)[1], g.y, 1e-3) << x << " " << y;
    }
  // The error is not flat: the gradients are not all zero.
  EXPECT_GT(cv::norm(gotGrad, cv::NORM_INF), 0.1);
}

}  // namespace
}  // namespace orv
