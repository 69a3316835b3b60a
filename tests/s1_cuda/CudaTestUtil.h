#pragma once

// Shared fixtures of the CUDA-path tests: host/GPU copies, random images and maps, the lens
// rotation the blenders build, and the direction map of the GPU fisheye map builders.

#include <cmath>

#include <opencv2/core.hpp>

#include "Transform/Transform.h"
#include "mat_checks.h"
#include "orv_gpu.h"

namespace orv {
namespace s1_cuda_test {

using orv_test::download;

inline cv::Mat randomImage(int rows, int cols, int type, uint64 seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  if (CV_MAT_DEPTH(type) == CV_16U)
    rng.fill(m, cv::RNG::UNIFORM, 0, 65536);
  else
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Uniform positions in [lo, hi) on both axes.
inline cv::Mat randomMap(int rows, int cols, float lo, float hi, uint64 seed) {
  cv::Mat m(rows, cols, CV_32FC2);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// R = Ry(pitch + 90) * Rz(yaw) * Rx(roll), as the blenders build a lens's rotation.
inline cv::Mat lensRotation(float yaw, float pitch, float roll) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotPitch(pitch + 90, R.ptr<float>());
  Transform::rotYaw(yaw, R.ptr<float>());
  Transform::rotRoll(roll, R.ptr<float>());
  return R;
}

// The directions at which the GPU builds a fisheye map: row i at polar angle i * pi / rowSteps
// (in double precision, narrowed), column j at azimuth 2 * pi - j * 2 * pi / W (single
// precision). The normalised lens maps use rowSteps = H - 1, the sphere direction map's grid;
// the pixel maps use H.
inline cv::Mat gpuGridDirections(int width, int height, int rowSteps) {
  constexpr float kTwoPi = 2.f * 3.14159265358979323846f;
  cv::Mat sphere(height, width, CV_32FC3);
  for (int i = 0; i < height; ++i) {
    const float polar = static_cast<float>(i * M_PI / rowSteps);
    for (int j = 0; j < width; ++j) {
      const float azimuth = kTwoPi - static_cast<float>(j) * kTwoPi / static_cast<float>(width);
      sphere.at<cv::Vec3f>(i, j) = cv::Vec3f(std::sin(polar) * std::cos(azimuth),
                                             std::sin(polar) * std::sin(azimuth), std::cos(polar));
    }
  }
  return sphere;
}

// Angle in degrees between the lens axis and direction v turned by R, as the map builders
// compute it.
inline float lensAngle(const cv::Mat& R, const cv::Vec3f& v) {
  const float* r = R.ptr<float>();
  float d[3];
  for (int k = 0; k < 3; ++k) d[k] = (r[3 * k] * v[0] + r[3 * k + 1] * v[1]) + r[3 * k + 2] * v[2];
  const float n = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  return std::acos(d[2] / n) * 180.f / 3.14159265358979323846f;
}

inline int maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a.reshape(1), b.reshape(1), d);
  double m = 0;
  cv::minMaxLoc(d, nullptr, &m);
  return static_cast<int>(m);
}

inline bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

}  // namespace s1_cuda_test
}  // namespace orv
