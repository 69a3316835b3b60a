#pragma once

// Dense optical flow between two 8-bit BGRA images, the alpha channel marking where each image
// holds content.

#include <opencv2/core.hpp>

namespace surround360 {
namespace optical_flow {

class OpticalFlowInterface {
 public:
  // Where the matches of I0's pixels in I1 are expected.
  enum DirectionHint {
    DIRECTION_NONE = 0,
    DIRECTION_RIGHT = 1,
    DIRECTION_DOWN = 2,
    DIRECTION_LEFT = 3,
    DIRECTION_UP = 4,
  };

  virtual ~OpticalFlowInterface() {}

  // flow (CV_32FC2, rgba0byte's size): displacement in pixels from each pixel of rgba0byte to its
  // match in rgba1byte. Both images are CV_8UC4 (B, G, R, alpha) of one size. prevFlow is empty,
  // or the previous frame's flow at that size together with the previous frame's two images
  // (prevI0BGRA, prevI1BGRA, same format and size); the new flow then leans on it where the
  // images did not change.
  virtual void computeOpticalFlow(const cv::Mat& rgba0byte, const cv::Mat& rgba1byte,
                                  const cv::Mat& prevFlow, const cv::Mat& prevI0BGRA,
                                  const cv::Mat& prevI1BGRA, cv::Mat& flow,
                                  DirectionHint hint) = 0;
};

}  // namespace optical_flow
}  // namespace surround360
