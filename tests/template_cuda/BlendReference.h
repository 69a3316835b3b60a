#pragma once

// Host computation of one blended output plane, written from the blend's definition with the
// library's CPU bilinear rule, against which the GPU blend kernels are checked. Samples of
// lens images and logos are kept as floats (not truncated to their pixel type).

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "Transform/Transform.h"

namespace orv {
namespace template_cuda_test {

struct HostTables {
  cv::Mat map;     // n*H by W, CV_32FC2
  cv::Mat alpha;   // n*H by W, CV_32FC1
  cv::Mat index;   // H by W, CV_8UC1
  cv::Mat sphere;  // H by W, CV_32FC3
  int W, H, n;
};

inline float dot3(const float* m, const float* v) { return (m[0] * v[0] + m[1] * v[1]) + m[2] * v[2]; }

inline void turn(const cv::Mat& R, float* v) {
  float q[3];
  for (int r = 0; r < 3; ++r) q[r] = dot3(R.ptr<float>(r), v);
  v[0] = q[0], v[1] = q[1], v[2] = q[2];
}

inline void normalise(float* v) {
  const float n = std::sqrt(dot3(v, v));
  for (int k = 0; k < 3; ++k) v[k] /= n;
}

// Map position of equirectangular output pixel (j, i), turned by the rotation when there is one.
inline cv::Vec2f spherePosition(int j, int i, cv::Size out, const HostTables& t, const cv::Mat& rotation) {
  float x = static_cast<float>(j) * (static_cast<float>(t.W) / static_cast<float>(out.width));
  float y = static_cast<float>(i) * (static_cast<float>(t.H - 1) / static_cast<float>(out.height - 1));
  if (rotation.empty()) return {x, y};
  cv::Vec3f d;
  Transform::slerpMap3(t.sphere, cv::Vec2f(x, y), d);
  float q[3] = {d[0], d[1], d[2]};
  turn(rotation, q);
  normalise(q);
  const float twoPi = 6.2831855f, pi = 3.14159265358979323846f;
  const float theta = std::acos(q[2]);
  const float w = std::fmod(std::atan2(q[1], q[0]) + twoPi, twoPi);
  x = (twoPi - w) / twoPi * static_cast<float>(t.W);
  y = theta / pi * static_cast<float>(t.H - 1);
  return {x, y};
}

// Map position of cube-layout pixel (a, b), faces of f pixels in 3 by 2.
inline cv::Vec2f cubePosition(int a, int b, int f, const HostTables& t, const cv::Mat& rotation) {
  const int k = a < f ? 0 : (a < 2 * f ? 1 : 2);
  const int row = b < f ? 0 : 1;
  float s = (static_cast<float>(a - k * f) + 0.5f) / static_cast<float>(f);
  float u = (static_cast<float>(b - row * f) + 0.5f) / static_cast<float>(f);
  s = (s - 0.5f) * 1.01f + 0.5f;
  u = (u - 0.5f) * 1.01f + 0.5f;
  float P[3];
  switch (row * 3 + k) {
    case 0: P[0] = s - 0.5f, P[1] = 0.5f, P[2] = 0.5f - u; break;
    case 1: P[0] = 0.5f - s, P[1] = -0.5f, P[2] = 0.5f - u; break;
    case 2: P[0] = 0.5f - u, P[1] = s - 0.5f, P[2] = 0.5f; break;
    case 3: P[0] = u - 0.5f, P[1] = s - 0.5f, P[2] = -0.5f; break;
    case 4: P[0] = -0.5f, P[1] = s - 0.5f, P[2] = 0.5f - u; break;
    default: P[0] = 0.5f, P[1] = 0.5f - s, P[2] = 0.5f - u; break;
  }
  if (!rotation.empty()) turn(rotation, P);
  normalise(P);
  const double pi = 3.14159265358979323846;
  float lon = static_cast<float>(static_cast<double>(std::atan2(-P[1], P[0])) / (2 * pi));
  if (lon < 0) lon += 1.f;
  const float lat = static_cast<float>(static_cast<double>(std::acos(P[2])) / pi);
  return {static_cast<float>(t.W) * lon, static_cast<float>(t.H - 1) * lat};
}

// Bilinear sample of channel-interleaved pixels of E at (x, y), kept as floats: x clamped or
// wrapped, y clamped.
template <typename E, int cn>
void sample(const cv::Mat& src, float x, float y, bool wrapX, float* out) {
  namespace d = Transform::detail;
  const d::Tap tx = wrapX ? d::wrapTap(x, src.cols) : d::clampTap(x, src.cols);
  const d::Tap ty = d::clampTap(y, src.rows);
  const d::Weights w = d::weights(tx.f, ty.f);
  const E* r0 = src.ptr<E>(ty.i0);
  const E* r1 = src.ptr<E>(ty.i1);
  for (int c = 0; c < cn; ++c)
    out[c] = d::mix(static_cast<float>(r0[tx.i0 * cn + c]), static_cast<float>(r0[tx.i1 * cn + c]),
                    static_cast<float>(r1[tx.i0 * cn + c]), static_cast<float>(r1[tx.i1 * cn + c]), w);
}

inline unsigned char lensBits(const HostTables& t, float x, float y) {
  const Transform::detail::Tap tx = Transform::detail::wrapTap(x, t.W), ty = Transform::detail::clampTap(y, t.H);
  const cv::Mat& I = t.index;
  return I.at<uchar>(ty.i0, tx.i0) | I.at<uchar>(ty.i0, tx.i1) | I.at<uchar>(ty.i1, tx.i0) |
         I.at<uchar>(ty.i1, tx.i1);
}

// One output plane of `size` and element type cv::Vec<E, cn>, equirectangular or cube.
template <typename E, int cn>
cv::Mat blend(const std::vector<cv::Mat>& images, cv::Size size, const HostTables& t, const cv::Mat& logo,
              const cv::Mat& logoAlpha, const cv::Mat& rotation, bool cube) {
  typedef cv::Vec<E, cn> Px;
  cv::Mat out(size, CV_MAKETYPE(cv::DataType<E>::depth, cn));
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j) {
      const cv::Vec2f pos =
          cube ? cubePosition(j, i, size.width / 3, t, rotation) : spherePosition(j, i, size, t, rotation);
      const unsigned char bits = lensBits(t, pos[0], pos[1]);
      float sum[cn] = {};
      float ws = 0;
      for (int k = 0; k < std::min(t.n, 8); ++k) {
        if (!(bits & (1 << k))) continue;
        cv::Vec<float, 1> w;
        Transform::slerp10(t.alpha.rowRange(k * t.H, (k + 1) * t.H), pos, w, 1);
        if (!(w[0] > 0)) continue;
        cv::Vec2f uv;
        Transform::slerp10(t.map.rowRange(k * t.H, (k + 1) * t.H), pos, uv, 2);
        const cv::Mat& image = images[k];
        float s[cn];
        sample<E, cn>(image, uv[0] * static_cast<float>(image.cols), uv[1] * static_cast<float>(image.rows),
                      false, s);
        for (int c = 0; c < cn; ++c) sum[c] = sum[c] + s[c] * w[0];
        ws = ws + w[0];
      }
      if (ws <= 0) ws = 1;
      float value[cn];
      for (int c = 0; c < cn; ++c) value[c] = sum[c] / ws;
      if (sizeof(E) == 1 && !logo.empty()) {
        const float ratio = static_cast<float>(logo.rows) / (static_cast<float>(logo.cols) / 2.f);
        const float scale = static_cast<float>(logo.cols) / static_cast<float>(t.W);
        const float ly = pos[1] - (1.f - ratio) * static_cast<float>(t.H);
        if (ly >= 0) {
          const cv::Vec2f lp(pos[0] * scale, ly * scale);
          float a, L[cn];
          sample<uchar, 1>(logoAlpha, lp[0], lp[1], true, &a);
          sample<E, cn>(logo, lp[0], lp[1], true, L);
          const float af = a / 255.f;
          for (int c = 0; c < cn; ++c) value[c] = value[c] * (1.f - af) + L[c] * af;
        }
      }
      Px& o = out.at<Px>(i, j);
      for (int c = 0; c < cn; ++c) o[c] = cv::saturate_cast<E>(static_cast<int>(value[c] + 0.5f));
    }
  return out;
}

}  // namespace template_cuda_test
}  // namespace orv
