#pragma once

// Pyramid patch-match optical flow on the GPU (namespace orv::cuda_opticalflow).
//
// For two 8-bit grey GPU images of one size W by H, calc computes the flow from I0 to I1: at
// half resolution, coarse to fine over a pyramid of factor 0.87; the coarsest level starts from
// a patch search inside the search box of the direction hint; every level refines the flow by
// propagation sweeps with gradient steps on a per-pixel error and 5 by 5 median filters. With a
// motion mask, the incoming flow is the previous frame's: it is offered to the sweeps, and
// pixels that do not move keep 90 % of it at every level and at the end.

#include <vector>

#include <opencv2/core.hpp>

#include "orv_gpu.h"

namespace orv {
namespace cuda_opticalflow {

class OptFlow {
 public:
  // Side of the initial patch search.
  enum DirectionHint {
    DIRECTION_NONE = 0,   // no search: zero initial flow
    DIRECTION_RIGHT = 1,  // dx 0 to 5, dy -1 to 1
    DIRECTION_DOWN = 2,   // dx -1 to 1, dy 0 to 5
    DIRECTION_LEFT = 3,   // dx -5 to 0, dy -1 to 1
    DIRECTION_UP = 4,     // dx -1 to 1, dy -5 to 0
    DIRECTION_ANY = 5,    // dx and dy -5 to 4
  };

  // Builds and uploads the gradient, flow-prior and input blur kernels.
  OptFlow();
  ~OptFlow();

  void setDirectionHint(DirectionHint hint) { directionHint = hint; }
  // 0: four directional sweeps per level; anything else: one parallel X/Y sweep pair.
  void setSweepFlag(int flag) { sweepFlag = flag; }

  // flow (CV_32FC2, W by H) = the flow from I0 to I1 (CV_8UC1 of one size). With an empty
  // motion mask the incoming flow is ignored; with a mask (CV_8UC1, W by H, non-zero = moving)
  // the incoming flow must be the previous frame's flow, CV_32FC2 of W by H.
  void calc(const gpu::GpuMat& I0, const gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& motion);

  // The image itself, then bilinear reductions by the pyramid scale while both sides of the
  // next level stay above the minimum size.
  std::vector<gpu::GpuMat> buildPyramid(const gpu::GpuMat& image);
  // Refines flow at one level (CV_32FC1 images); an empty flow starts from the patch search,
  // which scales I1 in place by the images' intensity ratio.
  void patchMatchXY(gpu::GpuMat& I0, gpu::GpuMat& I1, gpu::GpuMat& flow, const gpu::GpuMat& preFlow);
  // Offsets (x, y, width, height) searched for the hint; any other value: none.
  cv::Rect computeSearchBox(DirectionHint hint);

 private:
  DirectionHint directionHint;
  int sweepFlag;
  int minPyramidSize;
  int maxPyramidLevels;
  float gradEpsilon;  // not read: the kernels hold the finite-difference step
  int medianSize;
  int inputBlurSize;
  float inputBlurSigma;
  int finalBlurSize;     // not read: the flow is not blurred after the final upscaling
  float finalBlurSigma;  // not read
  int gradientBlurSize;
  float gradientBlurSigma;
  int flowBlurSize;
  float flowBlurSigma;
  float pyramidScale;
  float smoothnessCoef;            // not read: the kernels hold the error weights
  float verticalRegularization;    // not read
  float horizontalRegularization;  // not read
  float gradientStepSize;          // not read: the kernels hold the gradient step
  float workingScale;
  int reserved;  // not read
  gpu::GpuMat gradientBlurKernel;
  gpu::GpuMat inputBlurKernel;
  gpu::GpuMat flowBlurKernel;
};

}  // namespace cuda_opticalflow
}  // namespace orv
