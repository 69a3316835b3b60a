#pragma once

// Shared fixtures of the GPU flow tests: host/GPU copies, random images, comparisons and the
// capture of the one-line messages the wrappers print.

#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace optflow_cuda_test {

inline gpu::GpuMat up(const cv::Mat& m) { return gpu::GpuMat(m); }

inline cv::Mat down(const gpu::GpuMat& m) {
  cv::Mat h;
  m.download(h);
  return h;
}

// Uniform values in [lo, hi) for float images, [0, 256) for 8-bit ones.
inline cv::Mat randomImage(int rows, int cols, int type, uint64 seed, double lo = 0, double hi = 256) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

inline double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  if (a.size() != b.size() || a.type() != b.type()) return 1e30;
  return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

// Standard output written while `f` runs.
template <typename F>
std::string printed(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace optflow_cuda_test
}  // namespace orv
