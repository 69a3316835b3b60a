#pragma once

// Host-side looks at images for the tests: the pixels of a GPU image, exact equality and the
// largest difference.

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv_test {

// The pixels of a GPU image, copied to the host.
inline cv::Mat download(const orv::gpu::GpuMat& m) {
  cv::Mat h;
  m.download(h);
  return h;
}

// True when two images have the same size, type and values in every channel.
inline bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// The largest difference of any channel of any pixel (0 for two empty images), or -1 when the
// sizes or types differ.
inline int maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return -1;
  return a.empty() ? 0 : static_cast<int>(cv::norm(a, b, cv::NORM_INF));
}

}  // namespace orv_test
