#pragma once

// Pixel flow: a coarse-to-fine patch-match optical flow for BGRA images.
//
// The images are worked at `downscaleFactor` of their size, in grey, on a pyramid of
// `pyrScaleFactor` steps. Every level, from the coarsest, runs two propagation sweeps over the
// opaque pixels (top-left to bottom-right and back): a pixel adopts its already visited
// neighbour's flow where that lowers its error, then takes one gradient-descent step. The error
// compares image gradients and adds a smoothness term and a small cost per pixel of
// displacement. Each sweep is followed by a 5 by 5 median filter, and the flow of transparent
// pixels is diffused in from their surroundings. With a previous flow, pixels that did not move
// lean towards it on every level.
//
// PixFlow<false, 20> seeds the coarsest level with a small patch search on the side given by the
// direction hint; PixFlow<false, 0> always starts from zero flow. Both are otherwise the same.
// An object serves one call at a time.

#include <vector>

#include <opencv2/core.hpp>

#include "OpticalFlow/optical_flow/OpticalFlowInterface.h"

namespace surround360 {
namespace math_util {

// low if value < low, else high if high < value, else value.
inline int clamp(int value, int low, int high) {
  return value < low ? low : (high < value ? high : value);
}

}  // namespace math_util

namespace optical_flow {

template <bool UseDirectionalRegularization, int MaxPercentage>
class PixFlow : public OpticalFlowInterface {
 public:
  PixFlow(float pyrScaleFactor, float smoothnessCoef, float verticalRegularizationCoef,
          float horizontalRegularizationCoef, float gradientStepSize, float downscaleFactor,
          float directionalRegularizationCoef);
  ~PixFlow() override;

  // Images that are not CV_8UC4 of one size, or a previous flow of another size or type or
  // without previous images of this size, stop the program with the failed condition.
  void computeOpticalFlow(const cv::Mat& rgba0byte, const cv::Mat& rgba1byte,
                          const cv::Mat& prevFlow, const cv::Mat& prevI0BGRA,
                          const cv::Mat& prevI1BGRA, cv::Mat& flow,
                          DirectionHint hint) override;

  // ---- steps of computeOpticalFlow ------------------------------------------------------------

  // Finest level first (a header of `image`), then `pyrScaleFactor` steps while both sides stay
  // above 24 pixels.
  std::vector<cv::Mat> buildPyramid(const cv::Mat& image) const;

  // One pyramid level: creates the flow (zero, or seeded) when it is empty, then sweeps.
  void patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                                      const cv::Mat& alpha1, cv::Mat& flow,
                                      DirectionHint hint) const;

  // Seeds the flow of pixels with alpha0 above 0.9 by a patch search in the hint's box; a
  // displacement must beat 0.8 times the error at zero displacement.
  void adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                         const cv::Mat& alpha1, cv::Mat& flow, DirectionHint hint) const;

  // Error of displacement flowDir at (x, y): gradient mismatch (I0x, I0y at the pixel against
  // I1x, I1y sampled at the matched position), distance to the blurred flow and the
  // regularisation of |u| and |v|. The intensities, alphas and flow are not read.
  float errorFunction(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                      const cv::Mat& alpha1, const cv::Mat& I0x, const cv::Mat& I0y,
                      const cv::Mat& I1x, const cv::Mat& I1y, int x, int y, const cv::Mat& flow,
                      const cv::Mat& blurredFlow, const cv::Point2f& flowDir) const;

  // Adopts flowDir at (x, y) when its error is strictly below currErr (which then becomes it).
  void proposeFlowUpdate(const cv::Mat& alpha0, const cv::Mat& alpha1, const cv::Mat& I0,
                         const cv::Mat& I1, const cv::Mat& I0x, const cv::Mat& I0y,
                         const cv::Mat& I1x, const cv::Mat& I1y, cv::Mat& flow,
                         const cv::Mat& blurredFlow, float& currErr, int x, int y,
                         const cv::Point2f& flowDir) const;

  // Forward differences (step 0.001) of the error around flow(y, x), whose error is currErr.
  cv::Point2f errorGradient(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                            const cv::Mat& alpha1, const cv::Mat& I0x, const cv::Mat& I0y,
                            const cv::Mat& I1x, const cv::Mat& I1y, int x, int y,
                            const cv::Mat& flow, const cv::Mat& blurredFlow,
                            float currErr) const;

  // flow = d * blurred flow + (1 - d) * flow, d = 1 - alpha0 * alpha1.
  void lowAlphaFlowDiffusion(const cv::Mat& alpha0, const cv::Mat& alpha1, cv::Mat& flow) const;

  // flow = w * flow + (1 - w) * prevFlow, w = 10 * motion limited to [0.3, 1].
  void adjustFlowTowardPrevious(const cv::Mat& prevFlow, const cv::Mat& motion,
                                cv::Mat& flow) const;

  // Sum of lhs over sum of rhs, both weighted by lhsAlpha * rhsAlpha (one size).
  float computeIntensityRatio(const cv::Mat& lhs, const cv::Mat& lhsAlpha, const cv::Mat& rhs,
                              const cv::Mat& rhsAlpha) const;

  // Offsets searched for a hint (empty, and an ERROR log line, for a value outside 1 to 4).
  cv::Rect computeSearchBox(DirectionHint hint) const;
  int computeSearchDistance() const;

  // Mean absolute difference of the 5 by 5 patches around (x0, y0) in I0 and (x1, y1) in I1
  // (I0 positions outside I0 skipped, I1 positions clamped), weighted by alpha0 * alpha1, times
  // one plus a fifth per pixel of displacement.
  float computePatchError(const cv::Mat& I0, const cv::Mat& alpha0, int x0, int y0,
                          const cv::Mat& I1, const cv::Mat& alpha1, int x1, int y1) const;

  // Bilinear sample of a float image (CV_32FC1) at (x, y), the position clamped to the image.
  static float getPixBilinear32FExtend(const cv::Mat& image, float x, float y);

 private:
  float pyrScaleFactor;                 // size ratio between successive pyramid levels
  float smoothnessCoef;                 // weight of the distance to the blurred flow
  float verticalRegularizationCoef;     // weight of |v| / level width
  float horizontalRegularizationCoef;   // weight of |u| / level width
  float gradientStepSize;               // factor of the error gradient in the descent step
  float downscaleFactor;                // working resolution relative to the input
  float directionalRegularizationCoef;  // kept; neither instance reads it
  bool usePrevFlowTemporalRegularization;  // the current call has a previous flow
};

extern template class PixFlow<false, 0>;
extern template class PixFlow<false, 20>;

}  // namespace optical_flow
}  // namespace surround360
