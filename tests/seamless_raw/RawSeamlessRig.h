#pragma once

// The raw rig of the seamless raw tests: the textured ring of the seamless tests as RGGB mosaics
// of 12-bit samples, and the known-answer error of a raw panorama in the blend zones.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "RawFrames.h"
#include "RawRig.h"
#include "SeamlessBlender/BlenderRaw/SeamlessBlenderRaw.h"
#include "SeamlessRig.h"

namespace orv_test {
namespace raw_seamless {

using RawSeamless = orv_test::SeamlessInspector<orv::SeamlessBlenderRaw>;
constexpr int W = 400, H = 200;
constexpr double kScale = 16;  // 8-bit pattern values to 12-bit samples (the guides' range)

// RGGB mosaic of a BGR picture, each sample its site's colour scaled to 12 bits.
inline cv::Mat mosaicOf(const cv::Mat& bgr) {
  cv::Mat raw(bgr.size(), CV_16UC1);
  for (int r = 0; r < bgr.rows; ++r)
    for (int c = 0; c < bgr.cols; ++c)
      raw.at<ushort>(r, c) =
          static_cast<ushort>(bgr.at<cv::Vec3b>(r, c)[orv_test::bayerChannel(r, c)] * kScale);
  return raw;
}

inline std::vector<cv::Mat> mosaicsOf(const std::vector<cv::Mat>& images) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& m : images) out.push_back(mosaicOf(m));
  return out;
}

inline const std::vector<cv::Mat>& rawParallaxRing() {
  static const std::vector<cv::Mat> frames = mosaicsOf(orv_test::parallaxRing());
  return frames;
}

inline const std::vector<cv::Mat>& rawAlignedRing() {
  static const std::vector<cv::Mat> frames = mosaicsOf(orv_test::alignedRing());
  return frames;
}

// Mean absolute error (8-bit units) of the sites of one colour of a raw panorama against the
// texture, over the middle of the blend zones (both weights between 0.25 and 0.75), away from
// the poles.
inline double zoneError(const cv::Mat& raw, const RawSeamless& b, int colour) {
  double sum = 0;
  long count = 0;
  for (int y = H * 30 / 180; y < H * 150 / 180; ++y)
    for (int x = 0; x < W; ++x) {
      if (orv_test::bayerChannel(y, x) != colour) continue;
      bool mid = false;
      for (const cv::Rect& lens : b.sphereRois) {
        const float a = b.rightSphereAlpha(lens).at<float>(y, x);
        mid = mid || (a > 0.25f && a < 0.75f);
      }
      if (!mid) continue;
      sum += std::abs(raw.at<ushort>(y, x) / kScale -
                      orv_test::texture(orv_test::directionAt(x, y, W, H))[colour]);
      ++count;
    }
  EXPECT_GT(count, 100);
  return sum / count;
}

}  // namespace raw_seamless
}  // namespace orv_test
