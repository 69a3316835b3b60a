// The GPU lens index against the CPU one of the dewarp object.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "CudaTestUtil.h"
#include "Dewarp/Dewarp.h"

namespace orv {
namespace {

using s1_cuda_test::download;

// n masks of width by height: random weights in [-0.5, 1), with exact zeros and NaNs mixed in.
std::vector<cv::Mat> masks(int n, int width, int height) {
  std::vector<cv::Mat> out;
  // Reseeded with 77 on every call, so equal arguments give equal masks.
  cv::RNG rng(77);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int k = 0; k < n; ++k) {
    cv::Mat m(height, width, CV_32FC1);
    rng.fill(m, cv::RNG::UNIFORM, -0.5, 1.0);
    // A quarter of the pixel count of random positions, repeats allowed, are set to an exact 0 or
    // a NaN. Both backends therefore meet the same zeros and NaNs.
    for (int i = 0; i < width * height / 4; ++i) {
      const int x = rng.uniform(0, width), y = rng.uniform(0, height);
      m.at<float>(y, x) = rng.uniform(0, 2) ? 0.f : nan;
    }
    out.push_back(m);
  }
  return out;
}

cv::Mat cpuIndex(const std::vector<cv::Mat>& masks, int width, int height) {
  Dewarp dewarp;
  std::vector<float*> alphas;
  // alphas holds float* for getAlphaIndex, hence the const_cast. clone copies the returned buffer
  // into a Mat that owns its data.
  for (const cv::Mat& m : masks) alphas.push_back(const_cast<float*>(m.ptr<float>()));
  return cv::Mat(height, width, CV_8UC1, dewarp.getAlphaIndex(alphas, width, height)).clone();
}

TEST(CudaAlphaIndex, EqualsTheCpuIndexWithZerosAndNaNs) {
  const int width = 53, height = 29;
  // The mask counts run from one up to eight, the number of bits in a CV_8UC1 index.
  for (int n : {1, 3, 6, 8}) {
    const std::vector<cv::Mat> host = masks(n, width, height);
    std::vector<gpu::GpuMat> alphas;
    for (const cv::Mat& m : host) alphas.emplace_back(m);
    gpu::GpuMat index;  // created by the call
    cuda_orv::getAlphaIndex(alphas, index, width, height, gpu::Stream::Null());
    ASSERT_EQ(CV_8UC1, index.type());
    ASSERT_EQ(cv::Size(width, height), index.size());
    EXPECT_TRUE(s1_cuda_test::equal(cpuIndex(host, width, height), download(index))) << n << " masks";
  }
}

TEST(CudaAlphaIndex, OneBitPerPositiveLens) {
  // At (0, 0) the masks hold 0, 0.2, 0 and 1: bits 1 and 3.
  std::vector<gpu::GpuMat> alphas;
  // Bit k stands for mask k: masks 1 and 3 are positive, so every pixel should read 2 + 8 = 10.
  for (float v : {0.f, 0.2f, 0.f, 1.f}) alphas.emplace_back(2, 3, CV_32FC1, cv::Scalar(v));
  // Prefilling with 255 checks that the call overwrites every bit, not just the ones it sets.
  gpu::GpuMat index(2, 3, CV_8UC1, cv::Scalar(255));  // cleared first
  cuda_orv::getAlphaIndex(alphas, index, 3, 2, gpu::Stream::Null());
  EXPECT_EQ(0, cv::countNonZero(download(index) != 10));
}

TEST(CudaAlphaIndex, MasksBeyondTheEighthSetNoBit) {
  const int width = 40, height = 18;
  const std::vector<cv::Mat> host = masks(11, width, height);
  std::vector<gpu::GpuMat> alphas;
  for (const cv::Mat& m : host) alphas.emplace_back(m);
  gpu::GpuMat index;
  cuda_orv::getAlphaIndex(alphas, index, width, height, gpu::Stream::Null());
  // An 8-bit index has no bits for masks 8 to 10, so the result must equal the CPU index of the
  // first eight alone.
  const std::vector<cv::Mat> firstEight(host.begin(), host.begin() + 8);
  EXPECT_TRUE(s1_cuda_test::equal(cpuIndex(firstEight, width, height), download(index)));
}

TEST(CudaAlphaIndex, WorksOnAStreamOfItsOwnAndOnLensRowsOfAStackedMask) {
  const int width = 37, height = 21, n = 6;
  const std::vector<cv::Mat> host = masks(n, width, height);
  cv::Mat stackedHost;
  cv::vconcat(host, stackedHost);
  const gpu::GpuMat stacked(stackedHost);
  std::vector<gpu::GpuMat> alphas;
  // Each mask is a row-range view into one stacked GpuMat, so the kernel reads masks that share a
  // buffer and start at row offsets.
  for (int k = 0; k < n; ++k) alphas.push_back(stacked.rowRange(k * height, (k + 1) * height));
  gpu::Stream stream;
  gpu::GpuMat index;
  cuda_orv::getAlphaIndex(alphas, index, width, height, stream);
  // The work was queued on a stream of its own, so the test waits before downloading the index.
  stream.waitForCompletion();
  EXPECT_TRUE(s1_cuda_test::equal(cpuIndex(host, width, height), download(index)));
}

TEST(CudaAlphaIndex, NoMasksGiveAClearedIndex) {
  gpu::GpuMat index;
  // With an empty list the index is still created at width by height and every byte is 0.
  cuda_orv::getAlphaIndex({}, index, 5, 4, gpu::Stream::Null());
  ASSERT_EQ(cv::Size(5, 4), index.size());
  EXPECT_EQ(0, cv::countNonZero(download(index)));
}

}  // namespace
}  // namespace orv
