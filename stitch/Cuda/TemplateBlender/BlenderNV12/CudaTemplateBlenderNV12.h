#pragma once

// CUDA template blender for NV12 (planes Y and interleaved UV). Logos: Y, and U and V interleaved
// in one two-channel plane (U first), both at the logo's full size; every plane shares one 8-bit
// alpha at the logo's size.

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"

namespace orv {

class CudaTemplateBlenderNV12 : public CudaTemplateBlenderImpl {
 public:
  CudaTemplateBlenderNV12() = default;
  ~CudaTemplateBlenderNV12() override = default;

  using CudaTemplateBlenderImpl::setLogoImage;
  // logo: a host or GPU 8-bit image, BGRA (alpha from the fourth channel), BGR or grey (both
  // opaque). Another channel count is reported with an INFO line and keeps the previous logos.
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
