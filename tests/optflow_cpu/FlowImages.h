#pragma once

// Synthetic image pairs with a known flow between them.

#include <cmath>
#include <functional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Transform/Transform.h"

namespace flowtest {

// A smooth texture defined everywhere in the plane: a sum of plane waves of several
// wavelengths and directions, values in about [20, 235].
inline float texture(float x, float y) {
  static const float waves[][4] = {
      // kx, ky, phase, amplitude
      {0.21f, 0.05f, 0.3f, 30.f},  {-0.07f, 0.19f, 1.1f, 28.f}, {0.13f, -0.16f, 2.0f, 22.f},
      {0.31f, 0.27f, 0.7f, 14.f},  {0.05f, 0.09f, 2.9f, 12.f},  {-0.23f, -0.29f, 1.7f, 10.f},
  };
  float v = 128.f;
  for (const auto& w : waves) v += w[3] * std::sin(w[0] * x + w[1] * y + w[2]);
  return v;
}

// Image whose pixel (x, y) shows the texture at `at(x, y)`, rounded to 8 bits.
inline cv::Mat render(int width, int height,
                      const std::function<cv::Point2f(float, float)>& at) {
  cv::Mat img(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const cv::Point2f p = at(float(x), float(y));
      img.at<uchar>(y, x) = cv::saturate_cast<uchar>(texture(p.x, p.y));
    }
  return img;
}

// I0 = texture, I1 = texture moved by (dx, dy): pixel (x, y) of I0 matches (x + dx, y + dy).
inline void shiftedPair(int width, int height, float dx, float dy, cv::Mat& I0, cv::Mat& I1) {
  I0 = render(width, height, [](float x, float y) { return cv::Point2f(x, y); });
  I1 = render(width, height, [=](float x, float y) { return cv::Point2f(x - dx, y - dy); });
}

// A fine random texture (uniform noise enlarged `grain` times, bicubic) and the same texture
// moved by (dx, dy), resampled bilinearly: pixel (x, y) of I0 matches (x + dx, y + dy). Little
// of it survives the coarse pyramid levels, so large shifts must be found at the fine ones.
inline void noisePair(int width, int height, int grain, float dx, float dy, cv::Mat& I0, cv::Mat& I1,
                      uint64_t seed = 21) {
  cv::Mat noise(height / grain + 8, width / grain + 8, CV_8UC1), big;
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::resize(noise, big, cv::Size(noise.cols * grain, noise.rows * grain), 0, 0, cv::INTER_CUBIC);
  const int m = 2 * grain;
  I0 = big(cv::Rect(m, m, width, height)).clone();
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx - m, 0, 1, dy - m);
  cv::warpAffine(big, I1, move, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
}

// Statistics of |flow - expected| over the interior (a margin cut off on every side).
struct FlowError {
  double mean = 0, max = 0;
};
inline FlowError flowError(const cv::Mat& flow, int margin,
                           const std::function<cv::Point2f(int, int)>& expected) {
  FlowError e;
  int n = 0;
  for (int y = margin; y < flow.rows - margin; ++y)
    for (int x = margin; x < flow.cols - margin; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
      const cv::Point2f d = expected(x, y);
      const double err = std::hypot(f[0] - d.x, f[1] - d.y);
      e.mean += err;
      e.max = std::max(e.max, err);
      ++n;
    }
  e.mean /= std::max(n, 1);
  return e;
}

// Largest |flowAB(p) + flowBA(p + flowAB(p))| over the interior (bilinear, clamped).
inline double roundTripError(const cv::Mat& ab, const cv::Mat& ba, int margin, double* mean) {
  double worst = 0, sum = 0;
  int n = 0;
  for (int y = margin; y < ab.rows - margin; ++y)
    for (int x = margin; x < ab.cols - margin; ++x) {
      const cv::Vec2f f = ab.at<cv::Vec2f>(y, x);
      cv::Vec2f g;
      orv::Transform::slerp00(ba, cv::Vec2f(x + f[0], y + f[1]), g, 2);
      const double e = std::hypot(f[0] + g[0], f[1] + g[1]);
      worst = std::max(worst, e);
      sum += e;
      ++n;
    }
  if (mean) *mean = sum / std::max(n, 1);
  return worst;
}

}  // namespace flowtest
