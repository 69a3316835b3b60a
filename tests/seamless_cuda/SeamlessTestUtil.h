#pragma once

// Shared fixtures of the CUDA seamless tests: the sphere direction map as the blenders hold it
// on the GPU, host/GPU copies, a host reading of the zone and strip geometry and the seam strips
// cut through the strip maps directly.

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Cuda/Dewarp/CudaDewarp.h"
#include "Cuda/OpticalFlow/CudaOptFlowCu.h"
#include "Transform/Transform.h"
#include "mat_checks.h"
#include "orv_gpu.h"

namespace orv {
namespace seamless_cuda_test {

constexpr double kPi = 3.14159265358979323846;

using orv_test::download;

// A seam strip cut as the blender cut it before it kept any positions: `lens` remapped through
// `map` stretched over `strip` (through the lens texture, or read as an image when `texture` is
// 0), then shrunk to the map's size by area averaging.
inline cv::Mat remappedStrip(const gpu::GpuMat& lens, cudaTextureObject_t texture, const gpu::GpuMat& map,
                             const cv::Size& strip) {
  gpu::GpuMat full(strip, lens.type()), out(map.size(), lens.type());
  gpu::GpuMat& target = strip == map.size() ? out : full;
  if (texture != 0) {
    if (strip == map.size())
      cuda_orv::mapImageTexture(texture, target, map, lens.cols, lens.rows, gpu::Stream::Null());
    else
      cuda_orv::mapImageTex(texture, target, map, lens.cols, lens.rows, gpu::Stream::Null());
  } else {
    cuda_orv::mapImageNorm(lens, target, map, gpu::Stream::Null());
  }
  if (strip != map.size()) cuda_optflow::resize(full, out, map.size(), 0.f, 0.f, cv::INTER_AREA, gpu::Stream::Null());
  return download(out);
}

// H by W unit directions (x, y, z, 0): row i at polar angle i * pi / (H - 1) from +z, column j
// at azimuth 2 * pi - j * 2 * pi / W.
inline cv::Mat sphereDirections(int width, int height) {
  cv::Mat sphere(height, width, CV_32FC4);
  for (int i = 0; i < height; ++i) {
    const double polar = i * kPi / (height - 1);
    for (int j = 0; j < width; ++j) {
      const double azimuth = 2 * kPi - j * 2 * kPi / width;
      sphere.at<cv::Vec4f>(i, j) = cv::Vec4f(static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                                             static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                                             static_cast<float>(std::cos(polar)), 0.f);
    }
  }
  return sphere;
}

inline cv::Mat yaw(float degrees) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotYaw(degrees, R.ptr<float>());
  return R;
}

// Sector centre and gap of lens i of n, degrees; pano 1 turns by +180/n, 2 by -180/n.
inline void sector(int i, int n, int pano, float& centre, float& gap) {
  const float step = 360.f / static_cast<float>(n);
  centre = static_cast<float>(i) * step;
  if (pano == 2) centre -= 180.f / static_cast<float>(n);
  if (pano == 1) centre += 180.f / static_cast<float>(n);
  gap = (180.f - step) / 2.f;
}

inline cv::Vec3f turn(const cv::Mat& R, const cv::Vec3f& d) {
  cv::Vec3f u;
  for (int r = 0; r < 3; ++r) {
    const float* m = R.ptr<float>(r);
    u[r] = m[0] * d[0] + m[1] * d[1] + m[2] * d[2];
  }
  return u;
}

// Samples a map of sphere positions (x wrapping around mapW) bilinearly at (x, y), both axes
// clamped, with every tap's x first brought within mapW / 2 of `near`, so that taps on both sides
// of the wrap do not average to a column half a turn away.
inline cv::Vec2f sampleSpherePosition(const cv::Mat& map, float x, float y, float near, int mapW) {
  x = std::min(std::max(x, 0.f), map.cols - 1.f);
  y = std::min(std::max(y, 0.f), map.rows - 1.f);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, map.cols - 1), y1 = std::min(y0 + 1, map.rows - 1);
  const float fx = x - x0, fy = y - y0;
  auto tap = [&](int r, int c) {
    cv::Vec2f v = map.at<cv::Vec2f>(r, c);
    v[0] += mapW * std::round((near - v[0]) / mapW);
    return v;
  };
  return (tap(y0, x0) * (1 - fx) + tap(y0, x1) * fx) * (1 - fy) + (tap(y1, x0) * (1 - fx) + tap(y1, x1) * fx) * fy;
}

}  // namespace seamless_cuda_test
}  // namespace orv
