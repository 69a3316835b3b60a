#pragma once

// CUDA template blender for planar YUV 4:2:0 (planes Y, U, V). Logos: Y, U and V of the logo, each
// single-channel at the logo's full size; every plane shares one 8-bit alpha at the logo's size.
// The two chroma planes, of one size, are blended together.

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"

namespace orv {

class CudaTemplateBlenderYUV420P : public CudaTemplateBlenderImpl {
 public:
  CudaTemplateBlenderYUV420P() = default;
  ~CudaTemplateBlenderYUV420P() override = default;

  using CudaTemplateBlenderImpl::blendImage;
  using CudaTemplateBlenderImpl::setLogoImage;
  // logo: a host or GPU 8-bit image, BGRA (alpha from the fourth channel), BGR or grey (both
  // opaque). Another channel count is reported with an INFO line and keeps the previous logos.
  void setLogoImage(cv::InputArray logo) override;
  // Three planes Y, U, V: Y as the base blends it, then U and V together in one pass (blendPair).
  // Any other count of planes: as the base.
  int blendImage(InputArrayList in, InputOutputArrayList out) override;
};

}  // namespace orv
