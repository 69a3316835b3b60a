#pragma once

// CUDA seamless blender for NV12: in = {Y planes, interleaved UV planes} of the n lenses,
// out = {Y, UV}. Flow and the top fixer use the Y planes; the NV12 template blender renders
// both planes and makes the per-plane logos.

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"

namespace orv {

class CudaSeamlessBlenderNV12 : public CudaSeamlessBlenderImpl {
 public:
  CudaSeamlessBlenderNV12() = default;
  ~CudaSeamlessBlenderNV12() override = default;

  using CudaSeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
