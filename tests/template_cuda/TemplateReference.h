#pragma once

// Host computation of the template blender's set-up tables, written from their definitions,
// against which the GPU set-up kernels are checked: the sphere map, the core weight of a lens
// and its two blend ramps.

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "Transform/Transform.h"

namespace orv {
namespace template_cuda_test {

constexpr double kPi = 3.14159265358979323846;

// H by W CV_32FC3: row r at polar angle r * pi / (H - 1), column c at azimuth 2 pi - c 2 pi / W.
inline cv::Mat sphereMap(int width, int height) {
  const float twoPi = 6.2831855f;
  cv::Mat m(height, width, CV_32FC3);
  for (int r = 0; r < height; ++r) {
    const float theta = static_cast<float>(r * kPi / (height - 1));
    for (int c = 0; c < width; ++c) {
      const float phi = twoPi - static_cast<float>(c) * twoPi / static_cast<float>(width);
      m.at<cv::Vec3f>(r, c) = cv::Vec3f(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta),
                                        std::cos(theta));
    }
  }
  return m;
}

struct Sector {
  float centre, gap, half;
};

inline Sector sector(int i, int n, int panoType, float blendAngle) {
  const float step = 360.f / n;
  Sector s{i * step, (180.f - step) / 2, blendAngle / 2};
  if (panoType == 2) s.centre = i * step - 180.f / n;
  if (panoType == 1) s.centre = i * step + 180.f / n;
  return s;
}

// Rows 0 and 1 of Ry(a) (the identity turned by rotYaw).
inline cv::Mat yaw(float a) {
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  Transform::rotYaw(a, R.ptr<float>());
  return R;
}

inline float dotRow(const cv::Mat& R, int row, const cv::Vec3f& d) {
  const float* m = R.ptr<float>(row);
  return (m[0] * d[0] + m[1] * d[1]) + m[2] * d[2];
}

inline double degrees(float radians) { return static_cast<double>(radians * 180.f) / kPi; }

inline float acosDegrees(float v) { return static_cast<float>(degrees(std::acos(std::min(1.f, std::max(-1.f, v))))); }

// Core weight of lens i: 1 where the direction is inside the sector, clear of both zones.
inline cv::Mat midAlpha(const cv::Mat& sphere, int i, int n, int panoType, float blendAngle) {
  const Sector s = sector(i, n, panoType, blendAngle);
  const cv::Mat R1 = yaw(s.centre + s.gap), R2 = yaw(s.centre - s.gap);
  cv::Mat alpha(sphere.size(), CV_32FC1, cv::Scalar(0));
  for (int r = 0; r < sphere.rows; ++r)
    for (int c = 0; c < sphere.cols; ++c) {
      const cv::Vec3f d = sphere.at<cv::Vec3f>(r, c);
      const float lon = static_cast<float>(std::fmod(degrees(std::atan2(d[1], d[0])) + 360 + s.centre, 360.0));
      const float a1 = acosDegrees(-dotRow(R1, 0, d));
      const float a2 = acosDegrees(-dotRow(R2, 0, d));
      if ((lon >= 180 && lon <= 360 && a1 >= 0 && a1 <= 90 - s.half) ||
          (lon >= 0 && lon < 180 && a2 >= 0 && a2 <= 90 - s.half))
        alpha.at<float>(r, c) = 1.f;
    }
  return alpha;
}

// Rising ramp over the left zone (left = true) or falling ramp over the right zone of lens i.
inline cv::Mat ramp(bool left, const cv::Mat& sphere, int i, int n, int panoType, float blendAngle) {
  const Sector s = sector(i, n, panoType, blendAngle);
  const cv::Mat R = yaw(left ? s.centre + s.gap : s.centre - s.gap);
  const float side = left ? 270.f : 90.f, B = 180.f / n, eps = 1e-5f;
  const int W = sphere.cols, H = sphere.rows;
  cv::Mat alpha(sphere.size(), CV_32FC1, cv::Scalar(0));
  for (int r = 0; r < H; ++r) {
    int first = -1, last = -1, firstOut = -1, lastOut = -1, count = 0;
    for (int c = 0; c < W; ++c) {
      const cv::Vec3f d = sphere.at<cv::Vec3f>(r, c);
      const float p0 = dotRow(R, 0, d), p1 = dotRow(R, 1, d);
      const float w = acosDegrees(-p0);
      const float A = static_cast<float>(std::fmod(degrees(std::atan2(p1, p0)) + 360, 360.0));
      if (eps + A >= side - B && A < side + B && w > 90 - s.half && w < 90 + s.half) {
        if (first < 0) first = c;
        last = c;
        ++count;
      } else {
        if (firstOut < 0) firstOut = c;
        lastOut = c;
      }
    }
    float* row = alpha.ptr<float>(r);
    auto put = [&](int c, int pos) {
      const float v = static_cast<float>(pos) / static_cast<float>(count + 1);
      row[c] = left ? v : 1.f - v;
    };
    if (first > 0 || (last >= 0 && last < W - 1)) {
      for (int c = first; c <= last; ++c) put(c, c - first + 1);
    } else {
      const int start = lastOut + 1, end = firstOut - 1 + W;
      for (int c = start; c <= end; ++c) put(c % W, c - start + 1);
    }
  }
  alpha.row(1).copyTo(alpha.row(0));
  alpha.row(H - 2).copyTo(alpha.row(H - 1));
  return alpha;
}

}  // namespace template_cuda_test
}  // namespace orv
