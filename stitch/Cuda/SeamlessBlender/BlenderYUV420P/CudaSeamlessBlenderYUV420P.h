#pragma once

// CUDA seamless blender for planar YUV 4:2:0: in = {Y planes, U planes, V planes} of the n
// lenses, out = {Y, U, V}. Flow and the top fixer use the Y planes; the YUV 4:2:0 template
// blender renders the three planes and makes the per-plane logos.

#include "Cuda/SeamlessBlender/BlenderBase/CudaSeamlessBlenderImpl.h"

namespace orv {

class CudaSeamlessBlenderYUV420P : public CudaSeamlessBlenderImpl {
 public:
  CudaSeamlessBlenderYUV420P() = default;
  ~CudaSeamlessBlenderYUV420P() override = default;

  using CudaSeamlessBlenderImpl::setLogoImage;
  void beforeInit() override;
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
