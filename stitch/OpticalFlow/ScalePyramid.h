#pragma once
// The image pyramid of the coarse-to-fine flow solvers.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace orv {
namespace inner {

// Finest level first (a header of `image`), then steps of `scale` (bilinear resize, sides
// rounded) while both sides of the next level stay above 24 pixels, at most 1000 levels.
inline std::vector<cv::Mat> scalePyramid(const cv::Mat& image, float scale) {
  constexpr int kMaxLevels = 1000;
  constexpr int kMinSide = 24;  // a level must be larger than this on both sides
  std::vector<cv::Mat> pyramid{image};
  while (static_cast<int>(pyramid.size()) < kMaxLevels) {
    const cv::Mat& last = pyramid.back();
    const cv::Size next(static_cast<int>(last.cols * scale + 0.5f),
                        static_cast<int>(last.rows * scale + 0.5f));
    if (next.height <= kMinSide || next.width <= kMinSide) break;
    cv::Mat level;
    cv::resize(last, level, next, 0, 0, cv::INTER_LINEAR);
    pyramid.push_back(level);
  }
  return pyramid;
}

}  // namespace inner
}  // namespace orv
