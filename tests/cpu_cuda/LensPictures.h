#pragma once

// The six lens pictures of the built-in rig, rendered once per process from the textured
// synthetic scene, and their forms for every pixel format the blenders take.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SampleMaker.h"
#include "rig_strings.h"

namespace cpu_cuda_test {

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

// The pictures at half the size (area average), for the cases that need not be full size.
inline const std::vector<cv::Mat>& halfPictures() {
  static const std::vector<cv::Mat> pictures = [] {
    std::vector<cv::Mat> out;
    for (const cv::Mat& full : fullPictures()) {
      cv::Mat half;
      cv::resize(full, half, cv::Size(full.cols / 2, full.rows / 2), 0, 0, cv::INTER_AREA);
      out.push_back(half);
    }
    return out;
  }();
  return pictures;
}

// Planar 4:2:0: Y, U and V planes.
struct Planar {
  cv::Mat y, u, v;
};

inline Planar toPlanar(const cv::Mat& bgr) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const int w = bgr.cols, h = bgr.rows;
  const cv::Mat chroma = i420.rowRange(h, h + h / 2);
  return {i420.rowRange(0, h).clone(), cv::Mat(h / 2, w / 2, CV_8UC1, chroma.data).clone(),
          cv::Mat(h / 2, w / 2, CV_8UC1, chroma.data + (w / 2) * (h / 2)).clone()};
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

}  // namespace cpu_cuda_test
