#pragma once

// Dense inverse search optical flow between two 8-bit grey images.
//
// Coarse to fine: on every pyramid level from the coarsest to the finest scale, a sparse grid of
// overlapping square patches of I0 is matched into I1 by inverse-compositional Gauss-Newton
// steps, the patch vectors are blended into a dense flow weighted by their photometric error, the
// dense flow is refined variationally and upscaled to start the next finer level.
//
// The flow is CV_32FC2 at the inputs' size: channel 0 the horizontal and channel 1 the vertical
// displacement in pixels, so that pixel (x, y) of I0 matches (x + u, y + v) of I1. A flow
// argument that already is CV_32FC2 of I0's size is read as the incoming flow (a candidate for
// every patch on every level) and then overwritten in place.
//
// One object serves one thread at a time; results do not depend on OpenCV's thread count.

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

namespace cv {
namespace orvOptflow {

class DISOpticalFlow : public DenseOpticalFlow {
 public:
  using DenseOpticalFlow::calc;

  // Mask-guided form: the incoming flow is required (CV_32FC2 of I0's size) and the mask is
  // CV_8UC1 of I0's size. After every level, pixels whose mask byte is zero keep 98 percent of
  // the incoming flow; non-zero pixels keep the computed flow.
  virtual void calc(InputArray I0, InputArray I1, InputOutputArray flow, InputArray mask) = 0;

  virtual int getFinestScale() const = 0;
  virtual void setFinestScale(int val) = 0;
  virtual int getPatchSize() const = 0;
  virtual void setPatchSize(int val) = 0;
  virtual int getPatchStride() const = 0;
  virtual void setPatchStride(int val) = 0;
  virtual int getGradientDescentIterations() const = 0;
  virtual void setGradientDescentIterations(int val) = 0;
  virtual int getVariationalRefinementIterations() const = 0;
  virtual void setVariationalRefinementIterations(int val) = 0;
  virtual float getVariationalRefinementAlpha() const = 0;
  virtual void setVariationalRefinementAlpha(float val) = 0;
  virtual float getVariationalRefinementDelta() const = 0;
  virtual void setVariationalRefinementDelta(float val) = 0;
  virtual float getVariationalRefinementGamma() const = 0;
  virtual void setVariationalRefinementGamma(float val) = 0;
  virtual bool getUseMeanNormalization() const = 0;
  virtual void setUseMeanNormalization(bool val) = 0;
  virtual bool getUseSpatialPropagation() const = 0;
  virtual void setUseSpatialPropagation(bool val) = 0;
};

// Presets: 0 (finest scale 2, stride 4, 12 descent iterations, no refinement), 1 (2, 4, 16, 5)
// and 2 (1, 3, 25, 5); patch size 8 in all. Any other value keeps the defaults (2, 4, 16, 5).
Ptr<DISOpticalFlow> createOptFlow_DIS(int preset = 2);

// The preset the stitcher's flows run on.
constexpr int kDisPreset = 2;

}  // namespace orvOptflow
}  // namespace cv
