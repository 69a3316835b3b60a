// GPU gradients, Gaussian kernels and blurs, the integral image and the per-element weighted
// sums of the flow code against OpenCV's Sobel, getGaussianKernel, sepFilter2D, GaussianBlur,
// integral and addWeighted.

#include <limits>

#include <opencv2/imgproc.hpp>

#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "FlowTestUtil.h"

namespace orv {
namespace {

using optflow_cuda_test::down;
using optflow_cuda_test::maxAbsDiff;
using optflow_cuda_test::printed;
using optflow_cuda_test::randomImage;
using optflow_cuda_test::up;

// Three sizes, one of them a single column and one a single row, so the replicated border meets
// every side. Aperture 1 is the plain central difference with no smoothing, and the GPU result
// packs the x gradient then the y gradient as two channels.
TEST(CudaFlowGradient, SobelXYIsOpenCvsApertureOneSobelWithReplicatedBorder) {
  for (const cv::Size size : {cv::Size(23, 17), cv::Size(1, 5), cv::Size(6, 1)}) {
    const cv::Mat src = randomImage(size.height, size.width, CV_32FC1, 3, 0, 1);
    gpu::GpuMat dst;
    cuda_optflow::sobelXY(up(src), dst, gpu::Stream::Null());
    cv::Mat gx, gy, expected;
    cv::Sobel(src, gx, CV_32F, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(src, gy, CV_32F, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
    cv::merge(std::vector<cv::Mat>{gx, gy}, expected);
    // Exact equality is required, with no tolerance.
    EXPECT_EQ(maxAbsDiff(down(dst), expected), 0) << size;
  }
}

// Only the interior is compared, so nothing here constrains what the GPU writes in the outermost
// frame of pixels.
TEST(CudaFlowGradient, SobelTakesOneDerivativeOverTheInterior) {
  const cv::Mat src = randomImage(14, 19, CV_32FC1, 5, 0, 1);
  // 19 - 2 columns by 14 - 2 rows, starting at (1, 1): everything but one pixel on each side.
  const cv::Rect interior(1, 1, 17, 12);
  // The (1, 1) case checks that asking for both derivatives yields the x derivative alone.
  for (const auto& d : {cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
    gpu::GpuMat dst;
    cuda_optflow::sobel(up(src), dst, d.x, d.y, gpu::Stream::Null());
    cv::Mat expected;
    cv::Sobel(src, expected, CV_32F, d.x, d.x != 0 ? 0 : d.y, 1);  // dx wins when both are set
    EXPECT_EQ(maxAbsDiff(down(dst), expected(interior)), 0) << d;
  }
}

// With size 0 the tap count comes from sigma. For float images 0.8 * 4 * 2 + 1 = 7.4 rounds to 7.
// For 8-bit images 0.8 * 3 * 2 + 1 = 5.8 rounds to 6 and is forced odd, giving 7. So both element
// types expect 7 taps.
TEST(CudaFlowGaussian, KernelsFollowOpenCvsSizeRule) {
  cv::Mat kx, ky;
  for (int type : {CV_32FC1, CV_8UC1}) {
    cuda_optflow::createGaussianKernels(kx, ky, type, cv::Size(0, 0), 0.8, 0);
    EXPECT_EQ(kx.rows, 7) << type;
    EXPECT_EQ(kx.cols, 1);
    // The kernel is 32-bit float for both the float and the 8-bit image.
    EXPECT_EQ(kx.type(), CV_32F);
    EXPECT_EQ(kx.data, ky.data);  // the same matrix
    EXPECT_EQ(cv::norm(kx, cv::getGaussianKernel(7, 0.8, CV_32F), cv::NORM_INF), 0);
  }
  // Explicit odd sizes with separate sigmas give two different kernels, here of 64-bit depth for a
  // 64-bit image.
  cuda_optflow::createGaussianKernels(kx, ky, CV_64FC2, cv::Size(5, 3), 1.5, 0.5);
  EXPECT_EQ(kx.type(), CV_64F);
  EXPECT_EQ(cv::norm(kx, cv::getGaussianKernel(5, 1.5, CV_64F), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(ky, cv::getGaussianKernel(3, 0.5, CV_64F), cv::NORM_INF), 0);

  // An even size, a zero size and a negative size must each raise OpenCV's assertion error (code
  // -215), with the message and function name checked verbatim.
  for (const cv::Size bad : {cv::Size(4, 4), cv::Size(3, 0), cv::Size(-1, 3)}) {
    try {
      cuda_optflow::createGaussianKernels(kx, ky, CV_32F, bad, 0, 0);
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << bad << " accepted";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, -215) << bad;
      EXPECT_EQ(e.err, "ksize.width > 0 && ksize.width % 2 == 1 && ksize.height > 0 && ksize.height % 2 == 1");
      EXPECT_EQ(e.func, "createGaussianKernels");
    }
  }
}

// Reference blur: OpenCV's separable filter with the anchor at the kernel centre and
// BORDER_REFLECT_101, which is what BORDER_DEFAULT means in OpenCV.
cv::Mat sepFilterReflect101(const cv::Mat& src, const cv::Mat& kx, const cv::Mat& ky, int ddepth) {
  cv::Mat out;
  cv::sepFilter2D(src, out, ddepth, kx, ky, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  return out;
}

// Each case blurs once without a kept X-pass image, then twice with one, requiring bit-identical
// output, and finally compares against the CPU reference.
TEST(CudaFlowGaussian, BlurWithKernelsIsTheSeparableFilterWithReflect101Border) {
  struct Case {
    int type;
    cv::Size size;
    int taps;
    double sigma;
  };
  // The 15-tap kernel has a radius of 7, more than the 5-pixel width of the second case.
  const Case cases[] = {{CV_32FC1, {31, 19}, 5, 0.25},  {CV_32FC2, {26, 17}, 15, 8.0},
                        {CV_32FC1, {5, 3}, 15, 8.0},     // kernel wider than the image: folded again
                        {CV_8UC1, {33, 21}, 7, 0.8},    {CV_32FC2, {1, 9}, 3, 0.5}};
  // A kept X-pass image, carried from case to case: of another size and type at first, and
  // holding the last case's pass after that.
  gpu::GpuMat pass(2, 3, CV_16UC1, cv::Scalar::all(9));
  for (const Case& c : cases) {
    // 8-bit sources span the byte range; float sources lie between 0 and 1.
    const cv::Mat src = randomImage(c.size.height, c.size.width, c.type, 7, 0, c.type == CV_8UC1 ? 256 : 1);
    const cv::Mat k = cv::getGaussianKernel(c.taps, c.sigma, CV_32F);
    gpu::GpuMat dst, keptDst;
    gpu::Stream stream;
    cuda_optflow::GaussianBlurWidthKernel(up(src), dst, up(k), up(k), cv::BORDER_DEFAULT, stream);
    // The blur runs on its own stream, so it is finished before dst serves as the reference below.
    stream.waitForCompletion();
    // In round 0 the kept image was shaped for another size and type: the initial 2 by 3 CV_16UC1
    // image, or the previous case's pass. In round 1 it is the one round 0 left for this case.
    for (int round = 0; round < 2; ++round) {
      cuda_optflow::GaussianBlurWidthKernel(up(src), keptDst, up(k), up(k), cv::BORDER_DEFAULT, stream, &pass);
      EXPECT_EQ(maxAbsDiff(down(keptDst), down(dst)), 0) << c.size << " round " << round;
    }
    if (c.type == CV_8UC1) {
      // The passes round to 8 bits in between, so one level apart at most.
      EXPECT_LE(maxAbsDiff(down(dst), sepFilterReflect101(src, k, k, CV_8U)), 1) << c.size;
    } else {
      EXPECT_LE(maxAbsDiff(down(dst), sepFilterReflect101(src, k, k, CV_32F)), 2e-6) << c.size;
    }
  }
}

TEST(CudaFlowGaussian, GaussianBlurMatchesOpenCvsForFloatImagesOnly) {
  for (int type : {CV_32FC1, CV_32FC2}) {
    const cv::Mat src = randomImage(24, 37, type, 9, 0, 1);
    gpu::GpuMat dst;
    cuda_optflow::GaussianBlur(up(src), dst, cv::Size(0, 0), 1.2, 0, cv::BORDER_DEFAULT, gpu::Stream::Null());
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(0, 0), 1.2, 0, cv::BORDER_REFLECT_101);
    EXPECT_LE(maxAbsDiff(down(dst), expected), 2e-6) << type;
  }
  // Other element types: the output is made, nothing is written and nothing is said.
  gpu::GpuMat dst(5, 5, CV_8UC1, cv::Scalar::all(9));
  EXPECT_EQ(printed([&] {
              // Border 4 is BORDER_REFLECT_101 passed as a plain integer.
              cuda_optflow::GaussianBlur(up(randomImage(5, 5, CV_8UC1, 1)), dst, cv::Size(3, 3), 1, 1, 4,
                                         gpu::Stream::Null());
            }),
            "");
  EXPECT_EQ(cv::countNonZero(down(dst) != 9), 0);
  // The 16-bit image goes through the kernel-taking entry point and must equally be left unwritten
  // and silent.
  gpu::GpuMat wide(5, 5, CV_16UC1, cv::Scalar::all(9));
  const cv::Mat k = cv::getGaussianKernel(3, 0.5, CV_32F);
  EXPECT_EQ(printed([&] {
              cuda_optflow::GaussianBlurWidthKernel(up(randomImage(5, 5, CV_16UC1, 1)), wide, up(k), up(k), 4,
                                                    gpu::Stream::Null());
            }),
            "");
  EXPECT_EQ(cv::countNonZero(down(wide) != 9), 0);
}

TEST(CudaFlowIntegral, MatchesOpenCvsFloatIntegral) {
  // Kept row sums, carried from size to size: NaN at first, so a read of anything the pass has
  // not written shows.
  gpu::GpuMat rowSums(2, 17, CV_32FC1, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
  // Each size runs twice: once into a fresh output, and once into a pre-filled output with the
  // shared row-sum image. Both must equal OpenCV's float integral, which is (h + 1) by (w + 1)
  // with a zero first row and column.
  for (const cv::Size size : {cv::Size(16, 1), cv::Size(1, 1), cv::Size(17, 33), cv::Size(1, 20), cv::Size(32, 16)}) {
    const cv::Mat src = randomImage(size.height, size.width, CV_8UC1, 11);
    cv::Mat expected;
    cv::integral(src, expected, CV_32F);
    gpu::GpuMat dst;
    cuda_optflow::integral(up(src), dst, gpu::Stream::Null());
    // Exact equality holds because every sum here stays an exact float integer: at most 33 * 17 *
    // 255 = 143055, far below 2^24.
    EXPECT_EQ(maxAbsDiff(down(dst), expected), 0) << size;
    gpu::GpuMat kept(size.height + 1, size.width + 1, CV_32FC1, cv::Scalar::all(5));  // cleared by the call
    cuda_optflow::integral(up(src), kept, gpu::Stream::Null(), &rowSums);
    EXPECT_EQ(maxAbsDiff(down(kept), expected), 0) << size;
  }
  gpu::GpuMat dst;
  cuda_optflow::integral(up(cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))), dst, gpu::Stream::Null());
  // A single pixel of 7 gives a 2 by 2 result whose only nonzero entry is the bottom-right corner.
  EXPECT_EQ(maxAbsDiff(down(dst), (cv::Mat_<float>(2, 2) << 0, 0, 0, 7)), 0);
}

TEST(CudaFlowWeightedSum, MultiplyAlphaIsAddWeightedAndMayWriteIntoItsFirstInput) {
  const float wa = 0.7f, wb = 0.3f;
  for (int type : {CV_8UC1, CV_32FC1}) {
    const cv::Mat a = randomImage(19, 27, type, 13), b = randomImage(19, 27, type, 14);
    cv::Mat expected;
    cv::addWeighted(a, wa, b, wb, 0, expected);
    gpu::GpuMat ga = up(a);
    // Output and first input are the same GpuMat, so each element is read before it is
    // overwritten.
    cuda_optflow::multiplyAlpha(ga, up(b), ga, wa, wb);  // in place, as the reference update does
    // 8-bit: halves go up here, to even in OpenCV.
    EXPECT_LE(maxAbsDiff(down(ga), expected), type == CV_8UC1 ? 1 : 1e-4) << type;
  }
  // Mixing an 8-bit and a float input prints the message, and the 5s already in dst stay
  // untouched.
  gpu::GpuMat dst(3, 3, CV_8UC1, cv::Scalar::all(5));
  EXPECT_EQ(printed([&] {
              cuda_optflow::multiplyAlpha(up(randomImage(3, 3, CV_8UC1, 1)), up(randomImage(3, 3, CV_32FC1, 1)), dst,
                                          wa, wb);
            }),
            "not supported cuda multiplyAlpha type\n");
  EXPECT_EQ(cv::countNonZero(down(dst) != 5), 0);
}

TEST(CudaFlowWeightedSum, MultiplyScalesInPlace) {
  // Floats times 1.75 must equal OpenCV's scalar product exactly.
  const cv::Mat f = randomImage(9, 14, CV_32FC1, 15, -2, 2);
  gpu::GpuMat gf = up(f);
  cuda_optflow::multiply(gf, gf, 1.75f);
  EXPECT_EQ(maxAbsDiff(down(gf), f * 1.75f), 0);

  // Values stay below 128, so 1.5 times them is at most 190.5 and never saturates.
  const cv::Mat u = randomImage(9, 14, CV_8UC1, 16, 0, 128);
  gpu::GpuMat gu = up(u);
  cuda_optflow::multiply(gu, gu, 1.5f);
  cv::Mat expected;
  u.convertTo(expected, CV_8U, 1.5);
  // Products such as 3 * 1.5 = 4.5 fall on a half, so the two sides may round one level apart.
  EXPECT_LE(maxAbsDiff(down(gu), expected), 1);

  // Two-channel floats are not scaled: no message is printed and every element stays (1, 2).
  gpu::GpuMat pair(up(cv::Mat(3, 3, CV_32FC2, cv::Scalar(1, 2))));
  EXPECT_EQ(printed([&] { cuda_optflow::multiply(pair, pair, 3.f); }), "");
  EXPECT_EQ(maxAbsDiff(down(pair), cv::Mat(3, 3, CV_32FC2, cv::Scalar(1, 2))), 0);
}

// Any nonzero mask value counts as moving; the single 1 at row 9, column 11 shows that 255 is not
// required.
TEST(CudaFlowWeightedSum, UpdateFlowWithMotionKeepsTheNewFlowOnlyWhereThingsMove) {
  const cv::Mat flow = randomImage(11, 13, CV_32FC2, 17, -3, 3), pre = randomImage(11, 13, CV_32FC2, 18, -3, 3);
  cv::Mat motion(11, 13, CV_8UC1, cv::Scalar(0));
  motion(cv::Rect(2, 3, 5, 4)).setTo(255);
  motion.at<uchar>(9, 11) = 1;
  gpu::GpuMat g = up(flow);
  cuda_optflow::updateFlowWithMotion(up(motion), g, up(pre));
  const cv::Mat got = down(g);
  for (int y = 0; y < flow.rows; ++y)
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x), p = pre.at<cv::Vec2f>(y, x);
      // Still pixels blend 0.1 of the new flow with 0.9 of pre: for f = (2, 0) and p = (-1, 0)
      // that is 0.2 - 0.9 = -0.7 in x.
      const cv::Vec2f want = motion.at<uchar>(y, x) != 0 ? f : f * 0.1f + p * (1.f - 0.1f);
      EXPECT_NEAR(got.at<cv::Vec2f>(y, x)[0], want[0], 1e-6);
      EXPECT_NEAR(got.at<cv::Vec2f>(y, x)[1], want[1], 1e-6);
    }
}

}  // namespace
}  // namespace orv
