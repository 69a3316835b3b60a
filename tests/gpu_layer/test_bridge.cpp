// GPU images through cv::_InputArray and its output forms.

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core/cuda.hpp>

#include "orv_gpu.h"

namespace orv {
namespace {

// A library-style entry point with host-or-GPU dispatch by kind().
int planesOf(cv::InputArray in) {
  // Checks the vector kind before the single-image kind and returns -1 for every other kind, which
  // OtherKindsOfArguments relies on when it passes a host cv::Mat.
  if (gpu_array::isGpuMatVector(in)) return static_cast<int>(gpu_array::getGpuMatVector(in).size());
  if (gpu_array::isGpuMat(in)) return 1;
  return -1;
}

// Writes through an output argument into the caller's image.
void fill(cv::InputOutputArray out, int value) {
  // The reference aliases the caller's own GpuMat, so create below allocates into the caller's
  // object, and setTo on a region writes through to the parent's memory.
  gpu::GpuMat& m = gpu_array::getGpuMatRef(out);
  // Only an empty image gets allocated, as 2 rows by 3 columns; a non-empty one, such as a region,
  // keeps its size and storage.
  if (m.empty()) m.create(2, 3, CV_8UC1);
  m.setTo(cv::Scalar(value));
}

// Wrapping and unwrapping must give back a header over the same memory, with the same data
// pointer, step and size, rather than a copy.
TEST(Bridge, SingleImagesRoundTrip) {
  gpu::GpuMat m(4, 5, CV_8UC1, cv::Scalar(1));
  const cv::_InputArray in = gpu_array::input(m);
  EXPECT_EQ(cv::_InputArray::CUDA_GPU_MAT, in.kind());
  EXPECT_TRUE(gpu_array::isGpuMat(in));
  const gpu::GpuMat back = gpu_array::getGpuMat(in);
  EXPECT_EQ(m.data, back.data);
  EXPECT_EQ(m.step, back.step);
  EXPECT_EQ(m.size(), back.size());
  EXPECT_EQ(1, planesOf(m)) << "implicit conversion as with OpenCV's GPU image";

  gpu::GpuMat target;
  fill(target, 9);
  cv::Mat h;
  target.download(h);
  EXPECT_EQ(cv::Size(3, 2), h.size()) << "created in the caller's object";
  // A 2x2 region at (1,1) of m, which holds 1 everywhere; after fill, host pixel (1,1) reads 4 and
  // (0,0) still reads 1.
  gpu::GpuMat region = m(cv::Rect(1, 1, 2, 2));
  fill(gpu_array::inputOutput(region), 4);
  m.download(h);
  EXPECT_EQ(4, h.at<uchar>(1, 1));
  EXPECT_EQ(1, h.at<uchar>(0, 0)) << "the region's neighbours are left alone";
}

TEST(Bridge, VectorsOfImagesRoundTrip) {
  std::vector<gpu::GpuMat> y(6), uv(6);
  for (int i = 0; i < 6; ++i) {
    y[i].create(8, 8, CV_8UC1);
    uv[i].create(4, 4, CV_8UC2);
  }
  gpu::GpuMat outY(8, 8, CV_8UC1), outUV(4, 4, CV_8UC2);
  // in[1] wraps the vector of six 4x4 two-channel planes, so planesOf sees the vector kind and
  // returns 6.
  const std::vector<cv::_InputArray> in{gpu_array::input(y), gpu_array::input(uv)};
  const std::vector<cv::_InputOutputArray> out{gpu_array::inputOutput(outY), gpu_array::inputOutput(outUV)};
  ASSERT_EQ(6, planesOf(in[1]));
  // Each element must point at the same device memory as uv[i].
  const std::vector<gpu::GpuMat> lenses = gpu_array::getGpuMatVector(in[1]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(uv[i].data, lenses[i].data);
  EXPECT_EQ(outUV.data, gpu_array::getGpuMat(out[1]).data);
  std::vector<gpu::GpuMat> grown;
  // The reference is the caller's own vector, so resizing it grows grown to 3 elements.
  gpu_array::getGpuMatVectorRef(gpu_array::output(grown)).resize(3);
  EXPECT_EQ(3u, grown.size());
}

TEST(Bridge, OtherKindsOfArguments) {
  // noArray gives empty results instead of throwing, unlike the host Mat below.
  EXPECT_TRUE(gpu_array::getGpuMat(cv::noArray()).empty());
  EXPECT_TRUE(gpu_array::getGpuMatVector(cv::noArray()).empty());
  const cv::Mat host(2, 2, CV_8UC1, cv::Scalar(0));
  EXPECT_EQ(-1, planesOf(host));
  EXPECT_THROW(gpu_array::getGpuMat(host), cv::Exception);
  EXPECT_THROW(gpu_array::getGpuMatVector(host), cv::Exception);
  EXPECT_THROW(gpu::GpuMat m(gpu_array::input(gpu::GpuMat(2, 2, CV_8UC1))), cv::Exception)
      << "upload takes host arrays only";
}

#ifndef ORV_GPU_BOARD
TEST(Bridge, OpenCVsOwnGpuImagesAreRejected) {
  // Even an empty OpenCV GpuMat is refused, because its kind is not accepted by getGpuMat.
  const cv::cuda::GpuMat theirs;  // OpenCV's, which this build cannot allocate
  EXPECT_THROW(gpu_array::getGpuMat(cv::_InputArray(theirs)), cv::Exception);
}
#endif

}  // namespace
}  // namespace orv
