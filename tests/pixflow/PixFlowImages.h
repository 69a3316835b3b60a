#pragma once

// BGRA image pairs with a known flow, for the pixel flow.

#include <memory>

#include <opencv2/imgproc.hpp>

#include "FlowImages.h"
#include "OpticalFlow/OpticalFlow.h"
#include "OpticalFlow/optical_flow/PixFlow.h"

namespace pixflowtest {

using surround360::optical_flow::OpticalFlowInterface;
using Hint = OpticalFlowInterface::DirectionHint;

inline cv::Mat toBGRA(const cv::Mat& grey) {
  cv::Mat bgra;
  cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
  return bgra;
}

// Opaque BGRA pair: pixel (x, y) of I0 matches (x + dx, y + dy) of I1.
inline void shiftedPair(int width, int height, float dx, float dy, cv::Mat& I0, cv::Mat& I1) {
  cv::Mat g0, g1;
  flowtest::shiftedPair(width, height, dx, dy, g0, g1);
  I0 = toBGRA(g0);
  I1 = toBGRA(g1);
}

inline std::unique_ptr<OpticalFlowInterface> make(const char* name) {
  return std::unique_ptr<OpticalFlowInterface>(
      surround360::optical_flow::makeOpticalFlowByName(name));
}

inline cv::Mat flowOf(OpticalFlowInterface& of, const cv::Mat& I0, const cv::Mat& I1,
                      Hint hint = OpticalFlowInterface::DIRECTION_NONE) {
  cv::Mat flow;
  of.computeOpticalFlow(I0, I1, cv::Mat(), cv::Mat(), cv::Mat(), flow, hint);
  return flow;
}

// Mean flow over the interior.
inline cv::Vec2f meanFlow(const cv::Mat& flow, int margin) {
  const cv::Scalar m =
      cv::mean(flow(cv::Rect(margin, margin, flow.cols - 2 * margin, flow.rows - 2 * margin)));
  return cv::Vec2f(static_cast<float>(m[0]), static_cast<float>(m[1]));
}

}  // namespace pixflowtest
