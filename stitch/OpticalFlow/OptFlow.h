#pragma once

// Pyramid patch-match optical flow between two 8-bit grey images of one size.
//
// Works at half resolution on a pyramid of 0.9 steps: the coarsest level starts from an
// exhaustive patch search in a small rectangle; every level then runs two propagation sweeps
// (top-left to bottom-right and back), in which each pixel adopts a neighbour's flow (or the
// previous frame's) where that lowers its error and takes one gradient step, each sweep followed
// by a 5 by 5 median filter. With a motion mask, non-moving pixels are pulled towards the
// previous frame's flow on every level and at the end.
//
// The flow is CV_32FC2 at I0's size, the displacement in pixels from I0 to I1. The object holds
// only its direction hint; calc is reentrant.

#include <vector>

#include <opencv2/core.hpp>

namespace orv {

template <typename T>
const T& clamp(const T& v, const T& lo, const T& hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

class OptFlow {
 public:
  // The side on which the initial search looks for matches.
  enum DirectionHint {
    DIRECTION_NONE = 0,
    DIRECTION_RIGHT = 1,
    DIRECTION_DOWN = 2,
    DIRECTION_LEFT = 3,
    DIRECTION_UP = 4,
    DIRECTION_ANY = 5,
  };

  OptFlow();
  ~OptFlow();

  void setDirectionHint(DirectionHint hint);

  // Flow from I0 to I1 into `flow`. With a non-empty motion mask (CV_8UC1, I0's size), `flow`
  // enters holding the previous frame's flow; with an empty mask its content is ignored.
  void calc(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow, const cv::Mat& motion);

  // Finest level first: the image itself, then 0.9 steps while both sides stay above 24.
  std::vector<cv::Mat> buildPyramid(const cv::Mat& image);

  // One level: creates the initial flow when `flow` is empty, then sweeps. preFlow is the
  // previous frame's flow at this level, or empty.
  void patchMatch(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow, const cv::Mat& preFlow);
  void adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1, cv::Mat& flow,
                         const cv::Mat& preFlow, DirectionHint hint);
  cv::Rect computeSearchBox(DirectionHint hint);
  int computeSearchDistance();
  float computePatchError(const cv::Mat& I0, int x0, int y0, const cv::Mat& I1, int x1, int y1);
  // The patch error from summed-area tables (cv::integral, CV_32F or CV_64F) of two images, the
  // second image's intensities times `scale`: the difference of the two patch sums rather than
  // the sum of the pixel differences, over the same windows (I0's cut at the edge, I1's
  // clamped) and weighted like computePatchError. It never exceeds the direct error of I0 and
  // the scaled I1, and equals it where one image is brighter throughout the patch.
  float computePatchError1(const cv::Mat& sum0, int x0, int y0, const cv::Mat& sum1, int x1,
                           int y1, float scale);
  // Sum of lhs over sum of rhs (float images of one size); prints both sums.
  float computeIntensityRatio(const cv::Mat& lhs, const cv::Mat& rhs);

  void sweepTopLeft(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x, const cv::Mat& I0y,
                    const cv::Mat& I1x, const cv::Mat& I1y, cv::Mat& flow,
                    const cv::Mat& preFlow, const cv::Mat& blurredFlow);
  void sweepBottomRight(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                        const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                        cv::Mat& flow, const cv::Mat& preFlow, const cv::Mat& blurredFlow);
  // Windowed variant of the sweeps: proposals from a 7 by 7 window, no gradient step.
  void sweep(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x, const cv::Mat& I0y,
             const cv::Mat& I1x, const cv::Mat& I1y, cv::Mat& flow, const cv::Mat& preFlow,
             const cv::Mat& blurredFlow);

  float errorFunction(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                      const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                      const cv::Point_<float>& blurredFlow, const cv::Point_<float>& flowDir);
  void proposeFlowUpdate(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                         const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                         cv::Mat& flow, const cv::Mat& blurredFlow, float& currErr, int x, int y,
                         const cv::Point_<float>& flowDir);
  cv::Point_<float> errorGradient(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& I0x,
                                  const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
                                  int x, int y, const cv::Mat& flow, const cv::Mat& blurredFlow,
                                  float currErr);
  // flow = w * flow + (1 - w) * preFlow, w = 1 where motion is non-zero, else 0.1.
  void updateFlowWithMotion(cv::Mat& flow, const cv::Mat& preFlow, const cv::Mat& motion);

  // Bilinear sample of a CV_32FC1 image, position clamped to the image.
  template <typename T>
  void slerpFloat(const cv::Mat& image, float x, float y, T& value);

 private:
  // Weight of a patch error by the displacement's length: the search distance doubles it.
  float displacementWeight(int x0, int y0, int x1, int y1);

  DirectionHint hint_;
};

}  // namespace orv
