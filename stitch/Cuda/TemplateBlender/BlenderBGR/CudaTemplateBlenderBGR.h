#pragma once

// CUDA template blender for BGR (one three-channel plane). Logos: the logo as three-channel BGR
// (read through device views: three-channel images have no textures); every plane shares one 8-bit
// alpha at the logo's size.

#include "Cuda/TemplateBlender/BlenderBase/CudaTemplateBlenderImpl.h"

namespace orv {

class CudaTemplateBlenderBGR : public CudaTemplateBlenderImpl {
 public:
  CudaTemplateBlenderBGR() = default;
  ~CudaTemplateBlenderBGR() override = default;

  using CudaTemplateBlenderImpl::setLogoImage;
  // logo: a host or GPU 8-bit image, BGRA (alpha from the fourth channel), BGR or grey (both
  // opaque). Another channel count is reported with an INFO line and keeps the previous logos.
  void setLogoImage(cv::InputArray logo) override;
};

}  // namespace orv
