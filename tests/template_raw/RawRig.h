#pragma once

// The synthetic raw rig: the ring rig's lenses photographing the known panorama through an
// RGGB mosaic, the mosaic of the known panorama to compare blends with, and hot samples.

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "RawFrames.h"
#include "SyntheticRig.h"

namespace orv_test {

constexpr double kRawScale = 256;  // pattern values (8-bit range) to 16-bit samples

// Raw picture (w by h, RGGB) of the known panorama seen by one lens: each sample holds its
// site's colour of the pattern, scaled to 16 bits (grey: the green channel at every site).
// Outside the circle: 0.
inline cv::Mat renderRawLens(const LensCalib& c, int w, int h, bool grey = false) {
  cv::Mat image(h, w, CV_16UC1, cv::Scalar(0));
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      cv::Vec3d world;
      if (!lensPixelDirection(c, w, h, px, py, world)) continue;
      const double v = pattern(world)[grey ? 1 : bayerChannel(py, px)];
      image.at<ushort>(py, px) = cv::saturate_cast<ushort>(v * kRawScale);
    }
  return image;
}

// The six 160 by 160 raw frames of the ring rig.
inline std::vector<cv::Mat> renderRawRing(bool grey) {
  std::vector<cv::Mat> out;
  for (const LensCalib& c : parseRig(ringRig())) out.push_back(renderRawLens(c, 160, 160, grey));
  return out;
}

inline const std::vector<cv::Mat>& rawRing() {
  static const std::vector<cv::Mat> images = renderRawRing(false);
  return images;
}

// Differences (in 8-bit pattern units) between a raw panorama and the mosaic of the known
// panorama of a W by H map, over rows [rowBegin, rowEnd).
inline ErrorStats compareWithMosaic(const cv::Mat& pano, int W, int H, int rowBegin, int rowEnd) {
  ErrorStats e;
  long count = 0;
  for (int i = rowBegin; i < rowEnd; ++i)
    for (int j = 0; j < pano.cols; ++j) {
      const double x = j * double(W) / pano.cols, y = i * double(H - 1) / (pano.rows - 1);
      const double want = pattern(directionAt(x, y, W, H))[bayerChannel(i, j)];
      const double d = std::abs(pano.at<ushort>(i, j) / kRawScale - want);
      e.mean += d;
      e.max = std::max(e.max, d);
      ++count;
    }
  e.mean /= std::max(1L, count);
  return e;
}

// Copies of the frames with samples raised to 65535 on a grid inside the 160 by 160 lens
// circle, where 1.6 times their brightest direct neighbour still fits in 16 bits (so each is
// hot); `planted` receives the count per frame.
inline std::vector<cv::Mat> withHotPixels(const std::vector<cv::Mat>& frames, std::vector<int>& planted) {
  std::vector<cv::Mat> hot;
  planted.clear();
  for (const cv::Mat& frame : frames) {
    cv::Mat f = frame.clone();
    int count = 0;
    for (int r = 3; r < f.rows - 1; r += 9)
      for (int c = 5; c < f.cols - 1; c += 11) {
        const int brightest = std::max(std::max(f.at<ushort>(r - 1, c), f.at<ushort>(r + 1, c)),
                                       std::max(f.at<ushort>(r, c - 1), f.at<ushort>(r, c + 1)));
        if (brightest * 1.6 >= 65535 || std::hypot(r - 79.5, c - 79.5) > 70) continue;
        f.at<ushort>(r, c) = 65535;
        ++count;
      }
    planted.push_back(count);
    hot.push_back(f);
  }
  return hot;
}

}  // namespace orv_test
