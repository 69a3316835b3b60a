// GPU resampling and conversion of the flow code against OpenCV's resize and convertTo, and
// against direct readings of the area and whole-factor rules.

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

// Uploads src, resizes it on the null stream and downloads the result, so each call returns only
// after the work is done. With zero factors the output size comes from dsize; with an empty dsize
// it comes from fx and fy.
cv::Mat gpuResize(const cv::Mat& src, cv::Size dsize, int interpolation, float fx = 0, float fy = 0) {
  gpu::GpuMat dst;
  cuda_optflow::resize(up(src), dst, dsize, fx, fy, interpolation, gpu::Stream::Null());
  return down(dst);
}

// Linear interpolation only. alpha multiplies every output value, so alpha 1 must give plain
// linear resizing.
cv::Mat gpuResizeAlpha(const cv::Mat& src, cv::Size dsize, float alpha, float fx = 0, float fy = 0) {
  gpu::GpuMat dst;
  cuda_optflow::resizeAlpha(up(src), dst, dsize, alpha, fx, fy, cv::INTER_LINEAR, gpu::Stream::Null());
  return down(dst);
}

// Mean of the 2 by 2 block at (2x, 2y): the whole-factor-2 rule, 8-bit means truncated.
cv::Mat blockMeans(const cv::Mat& src) {
  // Integer halving drops an odd last row or column. Every image passed here has even sides.
  cv::Mat out(src.rows / 2, src.cols / 2, src.type());
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x)
      for (int c = 0; c < src.channels(); ++c) {
        // Reads channel c of column k in row r as a double, whether the image holds bytes or
        // floats, so one sum serves both depths.
        auto at = [&](int r, int k) {
          return src.depth() == CV_8U ? static_cast<double>(src.ptr<uchar>(r)[k * src.channels() + c])
                                      : static_cast<double>(src.ptr<float>(r)[k * src.channels() + c]);
        };
        // For 8-bit values 1, 2, 3 and 5 the sum is 11. Shifting right by 2 gives 2, not 2.75,
        // which is the truncation the GPU is expected to match.
        const double sum = at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1);
        if (src.depth() == CV_8U)
          out.ptr<uchar>(y)[x] = static_cast<uchar>(static_cast<int>(sum) >> 2);
        else
          out.ptr<float>(y)[x * src.channels() + c] = static_cast<float>(sum * 0.25);
      }
  return out;
}

// 100 by 60 to 50 by 30 is exactly factor 2 on both axes. Here linear and area modes must both
// reduce to block means, exact for bytes and within float rounding otherwise.
TEST(CudaFlowResize, HalvingTakesTheMeanOfEach2By2BlockInLinearAndAreaMode) {
  for (int type : {CV_8UC1, CV_32FC1, CV_32FC2}) {
    const cv::Mat src = randomImage(60, 100, type, 3);
    const cv::Mat expected = blockMeans(src);
    for (int code : {cv::INTER_LINEAR, cv::INTER_AREA}) {
      const cv::Mat got = gpuResize(src, cv::Size(50, 30), code);
      EXPECT_LE(maxAbsDiff(got, expected), type == CV_8UC1 ? 0 : 1e-4) << type << " " << code;
    }
  }
}

TEST(CudaFlowResize, LinearMatchesOpenCvAtFractionalFactors) {
  struct Case {
    cv::Size from, to;
  };
  // Sizes are width by height. Only the first and third cases grow in width.
  const Case cases[] = {{{37, 23}, {50, 31}},    // enlarging
                        {{64, 40}, {45, 29}},    // shrinking by a fraction
                        {{100, 60}, {200, 120}},  // doubling (area mode falls back to linear)
                        {{30, 20}, {30, 13}}};    // one axis only
  for (const Case& c : cases)
    for (int type : {CV_8UC1, CV_32FC1, CV_32FC2}) {
      const cv::Mat src = randomImage(c.from.height, c.from.width, type, 5);
      cv::Mat expected;
      cv::resize(src, expected, c.to, 0, 0, cv::INTER_LINEAR);
      // 8-bit: OpenCV interpolates in fixed point, so one level apart at most.
      const double tolerance = type == CV_8UC1 ? 1 : 1e-3;
      EXPECT_LE(maxAbsDiff(gpuResize(src, c.to, cv::INTER_LINEAR), expected), tolerance) << c.to << " " << type;
      // Area mode is compared with OpenCV's linear result only when enlarging. The one-axis case
      // keeps its width and is skipped.
      if (c.to.width > c.from.width) {
        EXPECT_LE(maxAbsDiff(gpuResize(src, c.to, cv::INTER_AREA), expected), tolerance) << c.to << " " << type;
      }
    }
}

// Same-size resizing must copy bit for bit, and resizeAlpha with alpha 1 must not touch the values
// either.
TEST(CudaFlowResize, ResizeToTheSameSizeKeepsTheImage) {
  for (int type : {CV_8UC1, CV_32FC1, CV_32FC2}) {
    const cv::Mat src = randomImage(21, 34, type, 9);
    EXPECT_EQ(maxAbsDiff(gpuResize(src, src.size(), cv::INTER_LINEAR), src), 0) << type;
    EXPECT_EQ(maxAbsDiff(gpuResizeAlpha(src, src.size(), 1.f), src), 0) << type;
  }
}

// 10 columns to 4 gives a factor of 2.5, so output i spans source columns 2.5i to 2.5i+2.5. The
// expected means take whole pixels 0–2, 2–4, 5–7 and 7–9, so pixels 2 and 7 each count twice.
TEST(CudaFlowResize, AreaAveragesWholePixelsSharingEdgePixels) {
  cv::Mat row = (cv::Mat_<float>(1, 10) << 1, 2, 4, 8, 16, 32, 64, 128, 256, 512);
  const cv::Mat got = gpuResize(row, cv::Size(4, 1), cv::INTER_AREA);
  const float expected[] = {(1 + 2 + 4) / 3.f, (4 + 8 + 16) / 3.f, (32 + 64 + 128) / 3.f, (128 + 256 + 512) / 3.f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got.at<float>(0, i), expected[i]) << i;

  // 8-bit means are truncated.
  cv::Mat bytes = (cv::Mat_<uchar>(1, 10) << 1, 2, 4, 8, 16, 32, 64, 128, 255, 200);
  const cv::Mat gotBytes = gpuResize(bytes, cv::Size(4, 1), cv::INTER_AREA);
  // Integer division matches the truncating 8-bit mean. For example, 224 / 3 gives 74 and 583 / 3
  // gives 194.
  const int expectedBytes[] = {7 / 3, 28 / 3, 224 / 3, (128 + 255 + 200) / 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gotBytes.at<uchar>(0, i), expectedBytes[i]) << i;
}

// 63 by 48 to 21 by 16 is exactly factor 3, where OpenCV's area mode averages each 3 by 3 block.
TEST(CudaFlowResize, AreaMatchesOpenCvAtWholeFactors) {
  for (int type : {CV_32FC1, CV_32FC2}) {
    const cv::Mat src = randomImage(48, 63, type, 11);
    cv::Mat expected;
    cv::resize(src, expected, cv::Size(21, 16), 0, 0, cv::INTER_AREA);
    EXPECT_LE(maxAbsDiff(gpuResize(src, cv::Size(21, 16), cv::INTER_AREA), expected), 1e-3) << type;
  }
}

// At a whole factor of 3 in linear mode, each output averages only the top-left 2 by 2 of its 3 by
// 3 block. For example, output (x 1, y 2) reads rows 6–7 and columns 3–4.
TEST(CudaFlowResize, WholeFactorsAboveTwoAverageTheFirst2By2Pixels) {
  const cv::Mat src = randomImage(9, 12, CV_32FC1, 13);
  const cv::Mat got = gpuResize(src, cv::Size(4, 3), cv::INTER_LINEAR);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const float mean = (src.at<float>(3 * y, 3 * x) + src.at<float>(3 * y, 3 * x + 1) +
                          src.at<float>(3 * y + 1, 3 * x) + src.at<float>(3 * y + 1, 3 * x + 1)) * 0.25f;
      EXPECT_FLOAT_EQ(got.at<float>(y, x), mean) << x << "," << y;
    }
}

// Width 101 times 0.87 is 87.87: resize truncates it to 87, resizeAlpha rounds it to 88. Height 51
// times 0.87 is 44.37, which gives 44 either way.
TEST(CudaFlowResize, SizeFromFactorsTruncatesWhileResizeAlphaRounds) {
  const cv::Mat src = randomImage(51, 101, CV_32FC1, 17);
  EXPECT_EQ(gpuResize(src, cv::Size(), cv::INTER_LINEAR, 0.87f, 0.87f).size(), cv::Size(87, 44));
  EXPECT_EQ(gpuResizeAlpha(src, cv::Size(), 1.f, 0.87f, 0.87f).size(), cv::Size(88, 44));
}

// Each size is checked as 1.5 times the plain linear result, computed on the host from the same
// GPU resize.
TEST(CudaFlowResize, ResizeAlphaScalesTheLinearResult) {
  for (const cv::Size to : {cv::Size(40, 26), cv::Size(10, 6), cv::Size(17, 9)}) {
    const cv::Mat flow = randomImage(13, 20, CV_32FC2, 19, -4, 4);
    gpu::GpuMat plain;
    cuda_optflow::resize(up(flow), plain, to, 0, 0, cv::INTER_LINEAR, gpu::Stream::Null());
    const cv::Mat expected = down(plain) * 1.5f;
    // The factors come from the sizes here and from their quotient in resize: a few ulps apart.
    EXPECT_LE(maxAbsDiff(gpuResizeAlpha(flow, to, 1.5f), expected), 1e-4) << to;
  }
}

TEST(CudaFlowResize, UnsupportedTypesAndCodesCreateTheOutputButWriteNothing) {
  struct Case {
    int type, code;
    const char* message;
  };
  // Nearest interpolation, three-channel bytes and 16-bit images are each refused, with the
  // message printed to standard output.
  const Case cases[] = {{CV_8UC1, cv::INTER_NEAREST, "not supported cuda resize interpolation type\n"},
                        {CV_8UC3, cv::INTER_LINEAR, "not supported cuda resize type\n"},
                        {CV_8UC3, cv::INTER_AREA, "not supported cuda resize type\n"},
                        {CV_16UC1, cv::INTER_LINEAR, "not supported cuda resize type\n"}};
  for (const Case& c : cases) {
    const gpu::GpuMat src(up(randomImage(10, 10, c.type, 23)));
    // dst starts at 4 by 4 and filled with 77. It must still come out 5 by 5, so the output is
    // sized before the type check.
    gpu::GpuMat dst(4, 4, c.type, cv::Scalar::all(77));
    const std::string out = printed(
        [&] { cuda_optflow::resize(src, dst, cv::Size(5, 5), 0, 0, c.code, gpu::Stream::Null()); });
    EXPECT_EQ(out, c.message);
    // ASSERT stops the loop at the first case that leaves dst at the wrong size.
    ASSERT_EQ(dst.size(), cv::Size(5, 5));
  }
  // A dst of the right size keeps its content.
  gpu::GpuMat kept(5, 5, CV_8UC3, cv::Scalar::all(77));
  printed([&] {
    // Code 1 is cv::INTER_LINEAR. The source type is refused, and dst already has the target size,
    // so it is not reallocated.
    cuda_optflow::resize(up(randomImage(10, 10, CV_8UC3, 29)), kept, cv::Size(5, 5), 0, 0, 1, gpu::Stream::Null());
  });
  // reshape(1) makes the comparison cover all three channels of every pixel.
  EXPECT_EQ(cv::countNonZero(down(kept).reshape(1) != 77), 0);

  gpu::GpuMat alphaDst;
  EXPECT_EQ(printed([&] {
              // resizeAlpha has its own refusal message for a 16-bit source.
              cuda_optflow::resizeAlpha(up(randomImage(10, 10, CV_16UC1, 31)), alphaDst, cv::Size(5, 5), 1.f, 0, 0,
                                        1, gpu::Stream::Null());
            }),
            "not supported cuda resizeAlpha type\n");
}

// The work is queued on a stream of its own, so the stream must finish before the download reads
// dst.
TEST(CudaFlowResize, RunsOnAStreamOfItsOwn) {
  const cv::Mat src = randomImage(60, 100, CV_32FC1, 37);
  gpu::Stream stream;
  gpu::GpuMat dst;
  cuda_optflow::resize(up(src), dst, cv::Size(50, 30), 0, 0, cv::INTER_AREA, stream);
  stream.waitForCompletion();
  EXPECT_LE(maxAbsDiff(down(dst), blockMeans(src)), 1e-4);
}

TEST(CudaFlowConvert, ScalesBytesToFloat) {
  const cv::Mat src = randomImage(17, 29, CV_8UC1, 41);
  gpu::GpuMat dst(src.size(), CV_32FC1);
  gpu::Stream stream;
  // dst is allocated as float beforehand. Scaling by 1/255 maps byte 255 to 1.0 and 0 to 0.
  cuda_optflow::convert(up(src), dst, 1.f / 255.f, stream);
  cv::Mat expected;
  src.convertTo(expected, CV_32F, 1.f / 255.f);
  EXPECT_LE(maxAbsDiff(down(dst), expected), 1e-7);
}

TEST(CudaFlowConvert, RefusesAnythingButBytesIntoFloats) {
  // An empty dst is refused even with a byte source, and it stays empty afterwards.
  gpu::GpuMat empty;
  EXPECT_EQ(printed([&] { cuda_optflow::convert(up(randomImage(4, 4, CV_8UC1, 1)), empty, 1.f, gpu::Stream::Null()); }),
            "cuda convert not supported type\n");
  EXPECT_TRUE(empty.empty());
  // A float source is refused too. The 3s already in dst must survive.
  gpu::GpuMat dst(4, 4, CV_32FC1, cv::Scalar::all(3));
  EXPECT_EQ(printed([&] { cuda_optflow::convert(up(randomImage(4, 4, CV_32FC1, 1)), dst, 1.f, gpu::Stream::Null()); }),
            "cuda convert not supported type\n");
  EXPECT_EQ(cv::countNonZero(down(dst) != 3), 0);
}

}  // namespace
}  // namespace orv
