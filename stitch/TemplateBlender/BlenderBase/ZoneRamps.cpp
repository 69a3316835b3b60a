#include "TemplateBlender/BlenderBase/ZoneRamps.h"

#include "TemplateBlender/BlenderBase/RowBands.h"

namespace orv {
namespace template_blender {

namespace {

// The ramp across one blend zone, row by row: the zone is the band of half-width `halfBlend`
// degrees around the meridian at `zoneCentre` degrees of the frame turned by R, limited to
// `sideHalf` degrees of azimuth to each side. Left zones rise with the column, right zones fall.
void rampRows(cv::Mat& alpha, const cv::Mat& sphere, const cv::Matx33f& R, float zoneCentre,
              float sideHalf, float halfBlend, bool rising, int begin, int end) {
  const int W = alpha.cols;
  constexpr float eps = 1e-5f;
  for (int row = begin; row < end; ++row) {
    const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(row);
    float* out = alpha.ptr<float>(row);
    int firstIn = -1, lastIn = -1, firstOut = -1, lastOut = -1, count = 0;
    for (int c = 0; c < W; ++c) {
      const float p0 = R(0, 0) * d[c][0] + R(0, 1) * d[c][1] + R(0, 2) * d[c][2];
      const float p1 = R(1, 0) * d[c][0] + R(1, 1) * d[c][1] + R(1, 2) * d[c][2];
      const float w = acosDegrees(-p0);
      const float A = static_cast<float>(std::fmod(toDegrees(std::atan2(p1, p0)) + 360.0, 360.0));
      const bool in = eps + A >= zoneCentre - sideHalf && A < zoneCentre + sideHalf &&
                      w > 90.f - halfBlend && w < 90.f + halfBlend;
      if (in) {
        if (firstIn < 0) firstIn = c;
        lastIn = c;
        ++count;
      } else {
        if (firstOut < 0) firstOut = c;
        lastOut = c;
      }
    }
    const float denominator = static_cast<float>(count + 1);
    auto value = [&](int position) {
      const float up = static_cast<float>(position + 1) / denominator;
      return rising ? up : 1.f - up;
    };
    if (firstIn > 0 || (lastIn >= 0 && lastIn < W - 1)) {
      for (int c = firstIn; c <= lastIn; ++c) out[c] = value(c - firstIn);
    } else {
      // The zone runs over the last column into the first (or the row has none: empty range).
      const int s = lastOut + 1, e = firstOut - 1 + W;
      for (int c = s; c <= e; ++c) out[c % W] = value(c - s);
    }
  }
}

// The first and last rows of a ramp repeat their neighbours (the poles).
void copyPoleRows(cv::Mat& alpha) {
  if (alpha.rows < 2) return;
  alpha.row(1).copyTo(alpha.row(0));
  alpha.row(alpha.rows - 2).copyTo(alpha.row(alpha.rows - 1));
}

void edgeZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                   PANOTYPE type, float blendAngle, int workers, bool left) {
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const cv::Matx33f R = yawMatrix(left ? s.centre + s.gap : s.centre - s.gap);
  const float side = 180.f / static_cast<float>(n);
  runRowBands(H, workers, [&](int begin, int end) {
    rampRows(alpha, sphere, R, left ? 270.f : 90.f, side, blendAngle / 2.f, left, begin, end);
  });
  copyPoleRows(alpha);
}

}  // namespace

void leftZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                   PANOTYPE type, float blendAngle, int workers) {
  edgeZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, workers, true);
}

void rightZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                    PANOTYPE type, float blendAngle, int workers) {
  edgeZoneAlpha(alpha, W, H, index, n, sphere, type, blendAngle, workers, false);
}

void midZoneAlpha(cv::Mat& alpha, int W, int H, int index, int n, const cv::Mat& sphere,
                  PANOTYPE type, float blendAngle, int workers) {
  if (alpha.empty()) alpha = cv::Mat::zeros(H, W, CV_32FC1);
  const Sector s = sectorOf(index, n, type);
  const float limit = 90.f - blendAngle / 2.f;
  const cv::Matx33f R1 = yawMatrix(s.centre + s.gap), R2 = yawMatrix(s.centre - s.gap);
  runRowBands(H, workers, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const cv::Vec3f* d = sphere.ptr<cv::Vec3f>(r);
      float* out = alpha.ptr<float>(r);
      for (int c = 0; c < W; ++c) {
        const float lon = static_cast<float>(
            std::fmod(toDegrees(std::atan2(d[c][1], d[c][0])) + 360.0 + s.centre, 360.0));
        const float a1 =
            acosDegrees(-(R1(0, 0) * d[c][0] + R1(0, 1) * d[c][1] + R1(0, 2) * d[c][2]));
        const float a2 =
            acosDegrees(-(R2(0, 0) * d[c][0] + R2(0, 1) * d[c][1] + R2(0, 2) * d[c][2]));
        if ((lon >= 180.f && lon <= 360.f && a1 >= 0.f && a1 <= limit) ||
            (lon >= 0.f && lon < 180.f && a2 >= 0.f && a2 <= limit))
          out[c] = 1.f;
      }
    }
  });
}

}  // namespace template_blender
}  // namespace orv
