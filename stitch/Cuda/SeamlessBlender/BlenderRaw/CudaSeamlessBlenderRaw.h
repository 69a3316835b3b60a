#pragma once

// CUDA seamless blender for 16-bit RGGB Bayer frames: in = {the n GPU raw lens frames
// (CV_16UC1)}, out = {the GPU raw panorama (CV_16UC1)}, exactly one entry each.
//
// Each lens frame is split on the GPU into its green, red and blue planes (orv::cuda_orv_raw,
// hot pixels repaired). Flow and the top fixer see 8-bit guides, the green planes divided by 16
// (12-bit samples fill the guide's range, brighter ones saturate at 255); the maps warped by
// that flow serve all three planes, which the CUDA raw template blender blends one by one and
// re-mosaics into the output. Each call prints "blendImage time:" or "blendFrame time:" with
// its seconds on standard output (and "cudaTopFixer time:" when the top fixer runs).

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"

namespace orv {

class CudaSeamlessBlenderRaw : public CudaSeamlessBlenderImpl {
 public:
  CudaSeamlessBlenderRaw() = default;
  ~CudaSeamlessBlenderRaw() override = default;

  using CudaSeamlessBlenderImpl::blendFrame;
  using CudaSeamlessBlenderImpl::blendImage;
  void beforeInit() override;
  // Still-image flow, without history.
  int blendImage(InputArrayList imageVect_, InputOutputArrayList outImage_) override;
  // The video path: the same steps with the flow driver's per-pair history (the raw frames
  // themselves are no input for the 8-bit flow methods).
  int blendFrame(InputArrayList imageVect_, InputOutputArrayList outImage_) override;

 private:
  int blendRaw(InputArrayList& imageVect_, InputOutputArrayList& outImage_, int mode);
};

}  // namespace orv
