#pragma once

// The six lens pictures of the built-in rig, rendered once per process from the textured
// synthetic scene, and their raw mosaic (the 4:2:0 planes: orv_test::toI420).

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SampleMaker.h"
#include "SyntheticRig.h"
#include "rig_strings.h"

namespace sample_pictures {

// BGR pictures at the calibration size (2560 by 1440), black outside the image circle.
inline const std::vector<cv::Mat>& fullPictures() {
  static const std::vector<cv::Mat> pictures = [] {
    const orv_sample::Scene scene(1);
    const std::vector<orv_sample::LensView> lenses = orv_sample::rigLenses(orv_test::kSixLensRig);
    const cv::Mat rays = orv_sample::cameraRays(lenses[0]);  // every lens has the same circle
    std::vector<cv::Mat> out(lenses.size());
    for (size_t i = 0; i < lenses.size(); ++i) orv_sample::LensRenderer(lenses[i], rays, scene).render(0, out[i]);
    return out;
  }();
  return pictures;
}

// The pictures at 1 / factor of the size (area average).
inline std::vector<cv::Mat> shrunkPictures(int factor) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& full : fullPictures()) {
    cv::Mat small;
    cv::resize(full, small, cv::Size(full.cols / factor, full.rows / factor), 0, 0, cv::INTER_AREA);
    out.push_back(small);
  }
  return out;
}

// Half and a quarter of the size, for the cases that need not be full size.
inline const std::vector<cv::Mat>& halfPictures() {
  static const std::vector<cv::Mat> pictures = shrunkPictures(2);
  return pictures;
}
inline const std::vector<cv::Mat>& quarterPictures() {
  static const std::vector<cv::Mat> pictures = shrunkPictures(4);
  return pictures;
}

// 16-bit RGGB mosaic of a BGR picture, each sample scaled to the 16-bit range.
inline cv::Mat toRaw(const cv::Mat& bgr) {
  cv::Mat raw(bgr.size(), CV_16UC1);
  for (int r = 0; r < bgr.rows; ++r)
    for (int c = 0; c < bgr.cols; ++c) {
      const int channel = r % 2 == 0 ? (c % 2 == 0 ? 2 : 1) : (c % 2 == 0 ? 1 : 0);
      raw.at<ushort>(r, c) = static_cast<ushort>(bgr.at<cv::Vec3b>(r, c)[channel] * 257);
    }
  return raw;
}

}  // namespace sample_pictures
